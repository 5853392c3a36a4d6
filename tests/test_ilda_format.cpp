// The ILDA codec byte by byte: section headers, point records of every
// format with palettes and blanking, the scanner's walk over whole,
// truncated and refused files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/ILDAFormat.h"
#include "support/ILDAFile.h"

using ildagen::Bytes;
using ildagen::Pt;

namespace {

// What one scan reported, kept for comparison after the scan is over. Positions are byte offsets
// from the start of the file; fault holds the error text, which the tests look at when ok is
// false.
struct Seen {
    struct Frame {
        ildafile::SectionHeader h;
        int64_t fp, recordsFP;
        unsigned points;
    };
    struct Palette {
        int64_t fp;
        std::vector<uint8_t> rgb;
    };
    std::vector<Frame> frames;
    std::vector<Palette> palettes;
    ildafile::ScanResult result;
    bool ok;
    std::string fault;
};

class Recorder : public ildafile::Visitor {
public:
    explicit Recorder(Seen& s) : s_(s) {}
    bool palette(const ildafile::SectionHeader&, int64_t fp, const uint8_t* rgb, unsigned count,
                 ildafile::ErrorText*) override {
        // The colours are copied out, three bytes an entry, so that the record does not depend on
        // how long the scanner keeps its buffer.
        s_.palettes.push_back({fp, std::vector<uint8_t>(rgb, rgb + 3 * count)});
        return true;
    }
    bool frame(const ildafile::SectionHeader& h, int64_t fp, int64_t recordsFP, unsigned points,
               ildafile::ErrorText*) override {
        s_.frames.push_back({h, fp, recordsFP, points});
        // Returning true lets the walk go on to the next section.
        return true;
    }

private:
    Seen& s_;
};

Seen scan(const Bytes& b) {
    Seen s;
    // The file is the byte vector itself, read through the same access interface as a real one.
    // The recorder refers to the local result, so neither may outlive this function.
    idnfile::MemoryFileAccess f(b.data(), b.size());
    Recorder r(s);
    ildafile::ErrorText err;
    s.ok = ildafile::scan(f, (int64_t)b.size(), r, &s.result, &err);
    s.fault = err.text;
    return s;
}

}  // namespace

TEST(ILDAFormat, HeaderFieldsAndNames) {
    // The 16-bit fields have two different bytes each, so a wrong byte order shows: 513 is 0x0201
    // and would read as 258 when swapped.
    Bytes b = ildagen::header(5, "ab  cd", "Comp\0\0\0\0", 513, 0x1234, 0x0102, 200);
    // The company name starts at byte 16, so byte 20 is the one right after the four letters of
    // Comp.
    b[16 + 4] = 0;  // a NUL ends the company name
    ildafile::SectionHeader h;
    ildafile::ErrorText err;
    ASSERT_TRUE(ildafile::readHeader(b.data(), 0, &h, &err)) << err.text;
    EXPECT_EQ(h.format, 5);
    EXPECT_STREQ(h.name, "ab  cd") << "inner blanks kept, trailing ones dropped";
    EXPECT_STREQ(h.company, "Comp");
    EXPECT_EQ(h.records, 513);
    EXPECT_EQ(h.number, 0x1234);
    EXPECT_EQ(h.total, 0x0102);
    EXPECT_EQ(h.projector, 200);

    uint8_t out[32];
    ildafile::writeHeader(out, h);
    Bytes again(out, out + 32);
    // The comparison is with a freshly generated header, without the NUL planted above: the writer
    // pads the names as the generator does.
    EXPECT_EQ(again, ildagen::header(5, "ab  cd", "Comp", 513, 0x1234, 0x0102, 200));
}

TEST(ILDAFormat, HeaderRefusalsNameTheBytePosition) {
    struct Case {
        Bytes bytes;
        int64_t fp;
        // Positions count from the start of the file, not of the header: the format code is byte 7
        // of its section, so a header at 64 reports byte 71. A wrong signature is reported at the
        // section's first byte, together with all four bytes found.
        std::string fault;
    } cases[] = {
        {[] { Bytes b = ildagen::header(0, "", "", 1, 0, 0, 0); b[3] = 'X'; return b; }(), 96,
         "Wrong signature at byte 96: 49 4C 44 58, expected \"ILDA\""},
        {ildagen::header(3, "", "", 1, 0, 0, 0), 64, "Unknown format code 3 at byte 71"},
        {ildagen::header(6, "", "", 1, 0, 0, 0), 0, "Unknown format code 6 at byte 7"},
    };
    for (const Case& c : cases) {
        ildafile::SectionHeader h;
        ildafile::ErrorText err;
        EXPECT_FALSE(ildafile::readHeader(c.bytes.data(), c.fp, &h, &err));
        EXPECT_EQ(std::string(err.text), c.fault);
    }
    for (unsigned f : {0u, 1u, 2u, 4u, 5u}) EXPECT_NE(ildafile::recordSize((uint8_t)f), 0u) << f;
    EXPECT_EQ(ildafile::recordSize(0), 8u);
    EXPECT_EQ(ildafile::recordSize(1), 6u);
    EXPECT_EQ(ildafile::recordSize(2), 3u);
    EXPECT_EQ(ildafile::recordSize(4), 10u);
    EXPECT_EQ(ildafile::recordSize(5), 8u);
    // A size of 0 marks an unknown format, so callers can test for it before dividing or stepping
    // by it.
    EXPECT_EQ(ildafile::recordSize(3), 0u);
}

TEST(ILDAFormat, PointsOfEveryFormatThroughPalettesAndBlanking) {
    // The same three colours in two shapes: the list is for the generator's own idea of the
    // result, the flat bytes are for the decoder. The palette struct only points to the bytes, so
    // they have to stay alive with it.
    std::vector<std::array<uint8_t, 3>> pal = {{1, 2, 3}, {40, 50, 60}, {200, 100, 0}};
    uint8_t rgb[] = {1, 2, 3, 40, 50, 60, 200, 100, 0};
    ildafile::Palette filePalette{rgb, 3};
    std::vector<Pt> pts = {
        {-32768, 32767, 1234, false, false, 1, 10, 20, 30},
        {100, -200, -1, true, false, 2, 99, 98, 97},       // blanked: dark whatever the colour
        {7, 8, 9, false, true, 2, 255, 0, 128},            // the last-point bit is no blanking
        {0, 0, 0, false, false, 3, 1, 1, 1},               // beyond a palette of 3: dark
        {-1, 1, 0, false, false, 63, 5, 6, 7},             // the default palette's last entry
        {5, 5, 5, false, false, 64, 5, 6, 7},              // beyond the default palette
    };
    for (uint8_t format : {0, 1, 4, 5}) {
        // The last argument keeps the generator from setting a last-point bit of its own, so the
        // flag decoded below is the one given in the list.
        Bytes section = ildagen::frame(format, pts, 0, 0, "f", false);
        unsigned size = ildafile::recordSize(format);
        // Six points make 32 + 6 * 6 = 68 bytes in format 1 and 32 + 6 * 10 = 92 in format 4. A
        // wrong size would shift each record read below.
        ASSERT_EQ(section.size(), 32 + pts.size() * size);
        for (bool usePalette : {false, true}) {
            // The index limit depends on the palette: index 3 is dark with the file's three
            // colours but lit with the default 64. Formats 4 and 5 must come out the same with
            // either.
            ildafile::Palette p = usePalette ? filePalette : ildafile::defaultPalette();
            for (size_t i = 0; i < pts.size(); i++) {
                ildafile::Point got = ildafile::decodePoint(section.data() + 32 + i * size, format, p);
                ildagen::Shown want = ildagen::shown(format, pts[i], usePalette ? &pal : nullptr);
                EXPECT_EQ(got.x, want.x) << (int)format << " point " << i;
                EXPECT_EQ(got.y, want.y) << (int)format << " point " << i;
                EXPECT_EQ(got.red, want.r) << (int)format << " point " << i;
                EXPECT_EQ(got.green, want.g) << (int)format << " point " << i;
                EXPECT_EQ(got.blue, want.b) << (int)format << " point " << i;
                EXPECT_EQ(got.blanked(), pts[i].blanked);
                EXPECT_EQ(got.lastPoint(), pts[i].last);
            }
        }
    }
    // True colour is stored blue, green, red.
    uint8_t record[8] = {0, 1, 0, 2, 0x00, 0x11, 0x22, 0x33};
    ildafile::Point p = ildafile::decodePoint(record, 5, ildafile::defaultPalette());
    EXPECT_EQ(p.blue, 0x11);
    EXPECT_EQ(p.green, 0x22);
    EXPECT_EQ(p.red, 0x33);
    ildafile::Palette d = ildafile::defaultPalette();
    ASSERT_EQ(d.count, 64u);
    EXPECT_EQ(Bytes(d.rgb, d.rgb + 3), (Bytes{255, 0, 0}));
    // Entry 56 starts at byte 3 * 56 = 168 and is white.
    EXPECT_EQ(Bytes(d.rgb + 3 * 56, d.rgb + 3 * 57), (Bytes{255, 255, 255}));
}

TEST(ILDAFormat, ScanWalksPalettesFramesAndProjectors) {
    Bytes file = ildagen::join({
        ildagen::frame(1, ildagen::figure(3, 1), 0, 0),
        ildagen::palette({{9, 8, 7}, {6, 5, 4}}),
        ildagen::frame(0, ildagen::figure(5, 2), 3, 1),
        ildagen::frame(4, ildagen::figure(1, 3), 255, 2),
        ildagen::frame(5, ildagen::figure(2, 4), 0, 3),
        ildagen::endSection(),
        Bytes{1, 2, 3},  // after the end section: not read
    });
    Seen s = scan(file);
    ASSERT_TRUE(s.ok) << s.fault;
    ASSERT_EQ(s.frames.size(), 4u);
    ASSERT_EQ(s.palettes.size(), 1u);
    // The first frame takes 32 + 3 * 6 = 50 bytes, so the palette starts at 50.
    EXPECT_EQ(s.palettes[0].fp, 32 + 3 * 6);
    EXPECT_EQ(s.palettes[0].rgb, (std::vector<uint8_t>{9, 8, 7, 6, 5, 4}));
    int64_t fp = 0;
    unsigned formats[] = {1, 0, 4, 5}, counts[] = {3, 5, 1, 2}, projectors[] = {0, 3, 255, 0};
    for (size_t i = 0; i < 4; i++) {
        // Steps over the palette between the first two frames, 32 + 2 * 3 = 38 bytes. The frames
        // thus start at 0, 88, 160 and 202.
        if (i == 1) fp += 32 + 2 * 3;
        EXPECT_EQ(s.frames[i].fp, fp) << i;
        EXPECT_EQ(s.frames[i].recordsFP, fp + 32) << i;
        EXPECT_EQ(s.frames[i].points, counts[i]) << i;
        EXPECT_EQ(s.frames[i].h.format, formats[i]) << i;
        EXPECT_EQ(s.frames[i].h.projector, projectors[i]) << i;
        EXPECT_EQ(s.frames[i].h.number, i) << i;
        fp += 32 + counts[i] * ildafile::recordSize((uint8_t)formats[i]);
    }
    EXPECT_TRUE(s.result.endSection);
    // The end lies behind the 32 bytes of the end section: 250 + 32 = 282. The file has 285 bytes,
    // so the three stray ones are not counted.
    EXPECT_EQ(s.result.endFP, fp + 32);
    EXPECT_EQ(s.result.truncatedFP, -1);
    EXPECT_EQ(s.result.frames, 4u);

    // Without an end section the file ends with its last frame.
    Bytes open = ildagen::frame(5, ildagen::figure(4, 5));
    Seen o = scan(open);
    ASSERT_TRUE(o.ok) << o.fault;
    EXPECT_FALSE(o.result.endSection);
    EXPECT_EQ(o.result.endFP, (int64_t)open.size());
    EXPECT_EQ(o.result.truncatedFP, -1);
}

TEST(ILDAFormat, AFrameCutShortCountsWhatIsThere) {
    // 32 + 2 * 8 = 48 bytes, which is where the cut section starts in each case.
    Bytes whole = ildagen::frame(5, ildagen::figure(2, 1));
    Bytes cut = ildagen::frame(1, ildagen::figure(10, 2));
    size_t wholeSize = whole.size();
    struct Case {
        size_t keep;  // bytes of the cut section kept
        size_t frames;
        int64_t truncatedFP;
        unsigned points;
    } cases[] = {
        {32 + 6 * 7 + 3, 2, (int64_t)wholeSize, 7},  // seven whole records and half of one
        {32 + 5, 1, (int64_t)wholeSize, 0},          // the header and no whole record: left out
        {20, 1, (int64_t)wholeSize, 0},              // a partial header
    };
    for (const Case& c : cases) {
        Bytes file = whole;
        file.insert(file.end(), cut.begin(), cut.begin() + (long)c.keep);
        Seen s = scan(file);
        // A frame cut short is no fault: the scan succeeds and reports the spot in its result.
        ASSERT_TRUE(s.ok) << s.fault;
        EXPECT_EQ(s.frames.size(), c.frames) << c.keep;
        EXPECT_EQ(s.result.truncatedFP, c.truncatedFP) << c.keep;
        EXPECT_EQ(s.result.truncatedPoints, c.points) << c.keep;
        if (c.frames == 2) {
            EXPECT_EQ(s.frames[1].points, c.points);
            // The header still declares 10 points, which lets a caller say 7 of 10.
            EXPECT_EQ(s.result.truncatedDeclared, 10u);
        }
    }
}

TEST(ILDAFormat, RefusedFilesNameWhatAndWhere) {
    Bytes good = ildagen::frame(1, ildagen::figure(2, 1));  // 44 bytes
    Bytes badSig = ildagen::frame(1, ildagen::figure(2, 1));
    badSig[0] = 'X';
    // Only three bytes of a header are left, and they already differ from the signature. The fault
    // shows the absent fourth byte as 00. A partial header that agrees so far counts as cut short
    // instead.
    Bytes partialBad = good;
    partialBad.insert(partialBad.end(), {'I', 'L', 'X'});
    Bytes longPalette = ildagen::palette({{1, 2, 3}, {4, 5, 6}});
    // One byte off the end leaves 5 of the 6 colour bytes. A palette, unlike a frame, is refused
    // when incomplete, because later frames would take wrong colours from it.
    longPalette.resize(longPalette.size() - 1);
    Bytes three = ildagen::frame(1, ildagen::figure(3, 1));
    struct Case {
        Bytes file;
        std::string fault;
    } cases[] = {
        {ildagen::join({good, badSig}), "Wrong signature at byte 44: 58 4C 44 41, expected \"ILDA\""},
        {ildagen::join({good, ildagen::header(3, "", "", 1, 0, 0, 0), Bytes(8)}), "Unknown format code 3 at byte 51"},
        {partialBad, "Wrong signature at byte 44: 49 4C 58 00, expected \"ILDA\""},
        {ildagen::join({good, longPalette}),
         "Record count runs past the end of the file: palette at byte 44 declares 2 records of 3 bytes, 5 bytes follow"},
        {Bytes(), "No frames: the file ends at byte 0"},
        {ildagen::join({ildagen::palette({{1, 2, 3}}), ildagen::endSection(), good}),
         "No frames: the file ends at byte 67"},
        {Bytes(three.begin(), three.begin() + 33), "No frames: the file ends at byte 33"},
    };
    for (const Case& c : cases) {
        Seen s = scan(c.file);
        EXPECT_FALSE(s.ok) << c.fault;
        EXPECT_EQ(s.fault, c.fault);
    }
}

TEST(ILDAFormat, APaletteOfMoreThan256EntriesKeepsTheFirst256) {
    std::vector<std::array<uint8_t, 3>> colours(300);
    // The second byte is 0 up to entry 255 and 1 from there on, so entries 0 and 256 differ
    // although their first bytes are equal.
    for (size_t i = 0; i < colours.size(); i++) colours[i] = {(uint8_t)i, (uint8_t)(i >> 8), 7};
    Bytes file = ildagen::join({ildagen::palette(colours), ildagen::frame(0, ildagen::figure(1, 1))});
    Seen s = scan(file);
    ASSERT_TRUE(s.ok) << s.fault;
    ASSERT_EQ(s.palettes.size(), 1u);
    EXPECT_EQ(s.palettes[0].rgb.size(), 256u * 3);
    // The next section is found from the declared 300 entries, 32 + 900 = 932, not from the 256
    // that were kept.
    EXPECT_EQ(s.frames[0].fp, 32 + 300 * 3) << "the whole palette is skipped";
}
