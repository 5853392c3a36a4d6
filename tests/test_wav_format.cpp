// The RIFF/WAVE codec byte by byte, the encoder table, the sample
// converters and the effect decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "shared/WAVEncoder.h"
#include "shared/WAVFormat.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The buffer is sized for the longer extensible header and then cut to the length that
// writeHeader() returns, so the result ends exactly where the first frame would begin. dataSize is
// only a number inside the header here; no frame bytes are appended.
Bytes header(uint16_t channels, uint32_t rate, uint32_t dataSize, bool extensible) {
    Bytes b(wavfile::EXTENSIBLE_HEADER_SIZE);
    b.resize(wavfile::writeHeader(b.data(), channels, rate, dataSize, extensible));
    return b;
}

// The outcome of one parser run. The log keeps its lines in the order the parser reported them,
// because the tests address them by index.
struct Parsed {
    bool ok;
    wavfile::Image image;
    std::string fault;
    std::vector<std::string> log;
};

// The lambda captures nothing and so converts to a plain function pointer; the Parsed object
// reaches it through the context argument and is cast back inside. Log lines and the error text
// are copied into strings, so the result does not depend on the local stream or error buffer.
Parsed parse(const Bytes& b) {
    Parsed p;
    wavfile::MemoryStream s(b.data(), b.size());
    wavfile::ErrorText err;
    p.ok = wavfile::parse(s, "f.wav", &p.image, &err,
                          [](void* c, const char* line) { static_cast<Parsed*>(c)->log.push_back(line); }, &p);
    p.fault = err.text;
    return p;
}

// Builds tag, little-endian size and body. The size field holds the body length without padding,
// while an odd body gets one zero byte behind it, as RIFF aligns chunks to even offsets: a 5-byte
// body gives 8 + 5 + 1 = 14 bytes with size 5.
Bytes chunk(const char* tag, const Bytes& body) {
    Bytes c(tag, tag + 4);
    c.resize(8);
    putLE32(c.data() + 4, (uint32_t)body.size());
    c.insert(c.end(), body.begin(), body.end());
    if (body.size() & 1) c.push_back(0);
    return c;
}

// fmt body offset within a canonical header.
constexpr unsigned kFmt = wavfile::RIFF_HEADER_SIZE + wavfile::CHUNK_HEADER_SIZE;

}  // namespace

// The expected numbers follow from 8 channels of 2 bytes: 16 bytes per frame, 16 * 48000 = 768000
// bytes per second, and 7680 / 16 = 480 frames, which last 10 ms.
TEST(WAVFormat, CanonicalAndExtensibleHeadersParse) {
    for (bool extensible : {false, true}) {
        Bytes b = header(8, 48000, 8 * 2 * 480, extensible);
        Parsed p = parse(b);
        ASSERT_TRUE(p.ok) << p.fault;
        EXPECT_EQ(p.image.channels, 8u);
        EXPECT_EQ(p.image.blockAlign, 16u);
        // The data position is the byte after the data chunk header, which is the end of this
        // buffer: parsing succeeds although the 7680 announced bytes do not follow.
        EXPECT_EQ(p.image.dataFP, (int64_t)b.size());
        EXPECT_EQ(wavfile::frameCount(p.image), 480u);
        EXPECT_EQ(wavfile::durationMS(p.image), 10u);
        ASSERT_EQ(p.log.size(), 3u);
        EXPECT_EQ(p.log[0], extensible ? "RIFF/WAVE(fmt): chunk=40, fmt=0xFFFE, channels=8, samplesPerSec=48000"
                                       : "RIFF/WAVE(fmt): chunk=16, fmt=0x0001, channels=8, samplesPerSec=48000");
        EXPECT_EQ(p.log[1], "RIFF/WAVE(fmt): avgBytesPerSec=768000, align=16, bitsPerSample=16");
        EXPECT_EQ(p.log[2], "RIFF/WAVE(data): size=7680, duration=0:00.010");
    }
}

TEST(WAVFormat, OtherChunksAreSkippedWithTheirPadding) {
    Bytes b = header(2, 48000, 4 * 2880000, false);  // 60 s
    // The last 8 bytes of a header are the data chunk's tag and size. They are cut off and put
    // back behind the LIST chunk, so the parser has to step over LIST to find them.
    Bytes data(b.end() - 8, b.end());
    b.resize(b.size() - 8);
    Bytes list = chunk("LIST", Bytes(5, 'x'));  // odd size: one pad byte
    b.insert(b.end(), list.begin(), list.end());
    b.insert(b.end(), data.begin(), data.end());
    Parsed p = parse(b);
    ASSERT_TRUE(p.ok) << p.fault;
    // This holds only if the pad byte was skipped as well. Without that step the parser would look
    // for the next tag one byte too early.
    EXPECT_EQ(p.image.dataFP, (int64_t)b.size());
    EXPECT_EQ(p.log[2], "RIFF/WAVE: Ignored chunk, id='LIST', size=5");
    EXPECT_EQ(p.log[3], "RIFF/WAVE(data): size=11520000, duration=1:00.000");
}

TEST(WAVFormat, FaultsNameTheFileAndTheCause) {
    // Each edit damages one aspect of a valid header. Where a change upsets several fields, the
    // expected text also fixes the order of the checks: 44100 no longer fits the stored byte rate
    // either, yet the frequency is what gets reported. With zero channels the alignment is set to
    // zero too, so the product agrees and the header must still be refused.
    struct Case {
        const char* what;
        void (*edit)(Bytes& b);
        const char* fault;
    } cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, "f.wav is no RIFF file"},
        {"not RIFF", [](Bytes& b) { b[0] = 'X'; }, "f.wav is no RIFF file"},
        {"not WAVE", [](Bytes& b) { b[11] = 'X'; }, "f.wav is no WAVE-RIFF file"},
        {"small fmt", [](Bytes& b) { putLE32(b.data() + 16, 14); }, "f.wav - invalid format sub chunk size 14"},
        {"float", [](Bytes& b) { putLE16(b.data() + kFmt, 3); }, "f.wav - unsupported format tag 0003"},
        {"44.1 kHz", [](Bytes& b) { putLE32(b.data() + kFmt + 4, 44100); }, "f.wav - unsupported frequency 44100"},
        {"8 bits", [](Bytes& b) { putLE16(b.data() + kFmt + 14, 8); }, "f.wav - unsupported bits per sample 8"},
        {"align", [](Bytes& b) { putLE16(b.data() + kFmt + 12, 6); }, "f.wav - block alignment mismatch"},
        {"no channels", [](Bytes& b) { putLE16(b.data() + kFmt + 2, 0), putLE16(b.data() + kFmt + 12, 0); },
         "f.wav - block alignment mismatch"},
        {"rate", [](Bytes& b) { putLE32(b.data() + kFmt + 8, 1); }, "f.wav - Average bytes per second mismatch"},
        {"truncated fmt", [](Bytes& b) { b.resize(30); }, "fread failed"},
        {"no data", [](Bytes& b) { b.resize(36); }, "f.wav - data section expected"},
        {"data first", [](Bytes& b) { b.erase(b.begin() + 12, b.begin() + 36); }, "f.wav - No format tag"},
        {"chunks only", [](Bytes& b) { memcpy(b.data() + 12, "junk", 4), b.resize(36); }, "f.wav - No format tag"},
    };
    for (const Case& c : cases) {
        // A fresh 44-byte stereo header for every case, so no edit carries over. The fmt size is
        // at offset 16, its body fills 20 to 35 and the data chunk starts at 36, which is why
        // cutting at 30 breaks the fmt body and cutting at 36 removes just the data chunk.
        Bytes b = header(2, 48000, 0, false);
        c.edit(b);
        Parsed p = parse(b);
        EXPECT_FALSE(p.ok) << c.what;
        EXPECT_EQ(p.fault, c.fault) << c.what;
    }
}

TEST(WAVFormat, ExtensibleFormatChecks) {
    // As a compile-time constant it can be used in the lambdas below without a capture, which they
    // need to convert to plain function pointers.
    constexpr unsigned cb = kFmt + wavfile::FMT_OFS_CB_SIZE;
    // In the short chunk case the size field says 18 and the buffer ends there, but cbSize still
    // reads 22, more than the chunk can hold. The GUID case changes the first byte only; that
    // field is little-endian, so it shows up as 00000003.
    struct Case {
        const char* what;
        void (*edit)(Bytes& b);
        const char* fault;
    } cases[] = {
        {"cbSize", [](Bytes& b) { putLE16(b.data() + cb, 10); }, "f.wav - Extensible cbSize=10"},
        {"short chunk", [](Bytes& b) { putLE32(b.data() + 16, 18), b.resize(kFmt + 18); }, "f.wav - Extensible cbSize=22"},
        {"valid bits", [](Bytes& b) { putLE16(b.data() + cb + 2, 12); }, "f.wav - unsupported validBitsPerSample=12"},
        {"GUID", [](Bytes& b) { b[kFmt + wavfile::FMT_OFS_SUB_FORMAT] = 3; },
         "f.wav - Extensible GUID mismatch 00000003-0000-0010-8000-00aa00389b71"},
    };
    for (const Case& c : cases) {
        Bytes b = header(8, 48000, 0, true);
        c.edit(b);
        Parsed p = parse(b);
        EXPECT_FALSE(p.ok) << c.what;
        EXPECT_EQ(p.fault, c.fault) << c.what;
    }
}

TEST(WAVEncoder, ProfilesAndMappingsChooseTheLayout) {
    // The rows show that names match without regard to case, that "audio:continuous" is accepted
    // like "audio", and that the channel count decides too: the head mapping takes 5 channels but
    // not 4. sampleBytes is the output per frame, for example two 16-bit values and three
    // intensities, 2 * 2 + 3 = 7.
    struct Case {
        const char* profile;
        const char* mapping;
        unsigned channels;
        bool ok;
        uint8_t serviceMode, chunkType, words, sampleBytes;
    } cases[] = {
        {"", "", 2, true, 0x0C, 0x20, 1, 4},
        {"Audio", "PHONIC", 2, true, 0x0C, 0x20, 1, 4},
        {"audio:continuous", "phonic", 2, true, 0x0C, 0x20, 1, 4},
        {"audio", "", 3, false, 0, 0, 0, 0},
        {"audio", "ZELT-head", 2, false, 0, 0, 0, 0},
        {"lasershow", "zelt-head", 5, true, 0x01, 0x01, 4, 7},
        {"lasershow", "ZELT-projector", 8, true, 0x01, 0x01, 4, 7},
        {"lasershow", "ZELT-head", 4, false, 0, 0, 0, 0},
        {"lasershow", "ZELT-audio", 8, true, 0x0C, 0x20, 1, 4},
        {"lasershow", "ZELT-audio", 7, false, 0, 0, 0, 0},
        {"lasershow", "ZELT-efx", 8, true, 0x03, 0x10, 0, 0},
        {"lasershow", "", 8, false, 0, 0, 0, 0},
        {"r7test", "anything", 8, true, 0x01, 0x01, 5, 9},
        {"r7test", "", 7, false, 0, 0, 0, 0},
        {"movie", "", 2, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        wavenc::Encoder e;
        bool ok = wavenc::lookup(c.profile, c.mapping, c.channels, &e);
        EXPECT_EQ(ok, c.ok) << c.profile << "/" << c.mapping << "/" << c.channels;
        // The encoder is read only after a successful lookup. A result that differs from the table
        // has already been reported above.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(e.serviceMode, c.serviceMode) << c.profile << "/" << c.mapping;
        EXPECT_EQ(e.chunkType, c.chunkType) << c.profile << "/" << c.mapping;
        EXPECT_EQ(e.wordCount, c.words) << c.profile << "/" << c.mapping;
        EXPECT_EQ(e.sampleBytes, c.sampleBytes) << c.profile << "/" << c.mapping;
        // There are two descriptors to a word, so the last one of 4 words has index 7. With no
        // words the index would be -1, hence the condition.
        if (c.words) {
            EXPECT_EQ(e.descriptors[2 * c.words - 1], 0u) << "descriptor list ends with a void";
        }
    }
}

TEST(WAVEncoder, ConvertersPickTheirChannels) {
    // Two 8-channel frames; sample c of frame f is (f + 1) * 0x100 + c, the
    // colour channels of frame 1 at the folding edges.
    std::vector<int16_t> s(16);
    for (unsigned f = 0; f < 2; f++)
        for (unsigned c = 1; c <= 8; c++) s[f * 8 + c - 1] = (int16_t)((f + 1) * 0x100 + c);
    // Channels 3 to 5 of frame 1 become the extremes and -1, which must give intensities 255, 0
    // and 255. In frame 0 the same channels hold 0x0103 to 0x0105, and 259 / 128 gives 2.
    s[8 + 2] = -32768, s[8 + 3] = -1, s[8 + 4] = 32767;
    Bytes frames(32);
    for (size_t i = 0; i < s.size(); i++) putLE16(frames.data() + 2 * i, (uint16_t)s[i]);
    // Room for the largest result below: two frames of 9 bytes from copyR7Test.
    uint8_t out[18];

    wavenc::copyStereo(frames.data(), 16, 2, out);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x01, 0x01, 0x01, 0x02, 0x02, 0x01, 0x02, 0x02}));
    wavenc::copyZELT_audio(frames.data(), 16, 2, out);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x01, 0x07, 0x01, 0x08, 0x02, 0x07, 0x02, 0x08}));
    wavenc::copyZELT_head(frames.data(), 16, 2, out);
    EXPECT_EQ(Bytes(out, out + 14), (Bytes{0x01, 0x01, 0x01, 0x02, 2, 2, 2, 0x02, 0x01, 0x02, 0x02, 255, 0, 255}));
    wavenc::copyR7Test(frames.data(), 16, 2, out);
    EXPECT_EQ(Bytes(out, out + 18),
              (Bytes{0x01, 0x01, 0x01, 0x02, 0x01, 0x07, 2, 2, 2, 0x02, 0x01, 0x02, 0x02, 0x02, 0x07, 255, 0, 255}));

    // Negative samples are folded by -(s + 1) before the division by 128, so -128 still gives 0
    // and -129 is the first negative value to give 1.
    EXPECT_EQ(wavenc::intensity(0), 0);
    EXPECT_EQ(wavenc::intensity(-1), 0);
    EXPECT_EQ(wavenc::intensity(127), 0);
    EXPECT_EQ(wavenc::intensity(128), 1);
    EXPECT_EQ(wavenc::intensity(-129), 1);
    EXPECT_EQ(wavenc::intensity(32767), 255);
    EXPECT_EQ(wavenc::intensity(-32768), 255);
}

TEST(WAVEncoder, ConvertersMatchTheSampleRuleForEveryLayoutAndLength) {
    // Pseudo-random samples with the edge values mixed in; every frame size
    // from 2 to 10 channels and every count up to a message and a bit, so
    // that the wide loops, their tails and their last frame are all seen.
    // The output sits between guard bytes that must stay untouched.
    const int16_t edges[] = {0, -1, 1, 127, 128, -128, -129, 32767, -32768, 255, 256, -256};
    // The fixed seed makes every run test the same samples, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped before the remainders are taken.
        return seed >> 8;
    };
    // The expected intensity is computed here without calling the library. Adding 1 before
    // negating matters for -32768: plain negation gives 32768 / 128 = 256, which would wrap to 0
    // in a byte.
    auto level = [](int16_t s) { return (uint8_t)((s < 0 ? -(s + 1) : s) / 128); };
    for (unsigned channels = 2; channels <= 10; channels++) {
        for (unsigned count = 0; count <= 200; count++) {
            unsigned align = 2 * channels;
            std::vector<int16_t> s(count * channels);
            // About a quarter of the samples are edge values. The 12 must stay equal to the number
            // of entries in edges.
            for (int16_t& v : s) v = next() % 4 == 0 ? edges[next() % 12] : (int16_t)next();
            Bytes frames(s.size() * 2);
            for (size_t i = 0; i < s.size(); i++) putLE16(frames.data() + 2 * i, (uint16_t)s[i]);
            // A converter's output per frame: samples big-endian (false) or as
            // intensities (true), by channel (from 0).
            struct Conv {
                wavenc::Converter fn;
                unsigned minChannels;
                std::vector<std::pair<unsigned, bool>> fields;
            };
            const Conv convs[] = {
                {wavenc::copyStereo, 2, {{0, false}, {1, false}}},
                {wavenc::copyZELT_head, 5, {{0, false}, {1, false}, {2, true}, {3, true}, {4, true}}},
                {wavenc::copyZELT_audio, 8, {{6, false}, {7, false}}},
                {wavenc::copyR7Test, 8, {{0, false}, {1, false}, {6, false}, {2, true}, {3, true}, {4, true}}},
            };
            for (const Conv& c : convs) {
                // minChannels is one more than the highest channel index a converter reads, so
                // smaller frames would make it read outside its frame.
                if (channels < c.minChannels) continue;
                // The expectation includes 16 guard bytes on both sides. With count 0 it consists
                // of guards alone, so a converter that writes anything then fails.
                Bytes want(16, 0xA5);
                for (unsigned f = 0; f < count; f++) {
                    for (const auto& field : c.fields) {
                        int16_t v = s[f * channels + field.first];
                        if (field.second)
                            want.push_back(level(v));
                        else
                            want.insert(want.end(), {(uint8_t)((uint16_t)v >> 8), (uint8_t)v});
                    }
                }
                want.insert(want.end(), 16, 0xA5);
                // Starting out filled with the guard value, got shows a write on either side of
                // the output as a difference.
                Bytes got(want.size(), 0xA5);
                // The frames fill their block exactly, so that the address
                // sanitizer sees any read beyond them.
                c.fn(frames.data(), align, count, got.data() + 16);
                ASSERT_EQ(got, want) << "channels " << channels << ", count " << count << ", "
                                     << c.fields.size() << " fields";
            }
        }
    }
}

namespace {
// Runs the decoder over symbols; bytes as numbers, frame ends as -2.
std::vector<int> decode(const std::vector<uint16_t>& symbols, uint8_t* state) {
    std::vector<int> out;
    for (uint16_t v : symbols) {
        // The state lives with the caller, so one signal can be fed in several calls. Frame ends
        // are recorded as -2, which no byte value can equal.
        int r = wavenc::effectStep(state, v);
        if (r == wavenc::EFFECT_FRAME_END)
            out.push_back(-2);
        else if (r != wavenc::EFFECT_NONE)
            out.push_back(r);
    }
    return out;
}
}  // namespace

TEST(WAVEncoder, EffectDecoderFollowsTheSerialSignal) {
    // The same state runs through all the calls below, so each one starts where the previous one
    // stopped.
    uint8_t d = wavenc::EFFECT_SEARCHING;
    // Three zeros do not synchronise; the start is ignored, and a non-zero
    // symbol while searching starts the count again.
    EXPECT_TRUE(decode({0, 0, 0, 0x00FF, 0x0101}, &d).empty());
    EXPECT_EQ(d, wavenc::EFFECT_SEARCHING);
    // Four zeros synchronise; 0x00FF starts a frame; 0x0100+b are bytes
    // (zeros between them are allowed up to three); the fourth zero ends it.
    EXPECT_EQ(decode({0, 0, 0, 0, 0, 0x00FF, 0x0141, 0, 0, 0, 0x01FF, 0x0100, 0, 0, 0, 0}, &d),
              (std::vector<int>{0x41, 0xFF, 0x00, -2}));
    // Idle means still synchronised: the next call may start a frame at once, without four more
    // zeros.
    EXPECT_EQ(d, wavenc::EFFECT_IDLE);
    // 0x01FF starts a frame too; an empty frame ends after four zeros.
    EXPECT_EQ(decode({0x01FF, 0, 0, 0, 0}, &d), (std::vector<int>{-2}));
    // A symbol out of place loses synchronisation.
    EXPECT_EQ(decode({0x00FF, 0x0105, 0x0042}, &d), (std::vector<int>{5}));
    // The byte 5 was already delivered, but the broken frame yields no frame end.
    EXPECT_EQ(d, wavenc::EFFECT_SEARCHING);
    // Set by hand, so that the next symbol is judged in the synchronised state and not merely
    // ignored while searching.
    d = wavenc::EFFECT_IDLE;
    EXPECT_TRUE(decode({0x0105}, &d).empty()) << "a byte without a frame start";
    EXPECT_EQ(d, wavenc::EFFECT_SEARCHING);
}
