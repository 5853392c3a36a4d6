// The IDN stream file codec, byte by byte: records written and read back,
// every check with its text, and the loader steps over files in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "shared/IDNFileFormat.h"

using namespace idnfile;
typedef std::vector<uint8_t> Bytes;

namespace {

// Stands in for a file on disk. The bytes are public so that tests can damage a record in place
// and then let the loader read it.
class MemoryFile : public FileAccess {
public:
    Bytes bytes;
    int64_t fileLength() const override { return (int64_t)bytes.size(); }
    // The sign is checked before the cast, since a negative position would turn into a huge
    // unsigned one. A read has to fit completely: in a file of 476 bytes, 16 bytes at 460 succeed
    // and 16 at 464 fail.
    bool read(int64_t fp, void* out, size_t n, ErrorText* err) override {
        if (fp < 0 || (uint64_t)fp + n > bytes.size()) return err->set("short read");
        memcpy(out, bytes.data() + fp, n);
        return true;
    }
    // Returns the position where the block starts, which the records then use as file pointer.
    // Growing may move the storage, so pointers taken from bytes.data() earlier are no longer
    // valid.
    int64_t append(const Bytes& b) {
        int64_t at = (int64_t)bytes.size();
        bytes.insert(bytes.end(), b.begin(), b.end());
        return at;
    }
};

// The size must be at least 8, because the size, content ID and timestamp are written without a
// check. The rest is filler that the loader steps over by means of the size.
Bytes channelMessage(uint32_t timestamp, uint16_t size = 20) {
    Bytes m(size, 0x5A);
    putBE16(m.data(), size);
    putBE16(m.data() + 2, 0x8001);
    putBE32(m.data() + 4, timestamp);
    return m;
}

Bytes beacon(uint16_t contentID) {
    Bytes b(BEACON_SIZE);
    uint8_t filler[BEACON_FILLER_SIZE];
    // A fixed pattern (3, 10, 17, ...) makes the beacon and its CRC the same in every run.
    for (unsigned i = 0; i < sizeof filler; i++) filler[i] = (uint8_t)(i * 7 + 3);
    writeBeacon(b.data(), contentID, filler);
    return b;
}

// Two entries give 16 + 2 * 8 = 32 bytes, with the entries at offsets 16 and 24. An empty list
// gives the bare header, and next = 0 ends the chain.
Bytes locator(const std::vector<int64_t>& entries, int64_t next) {
    Bytes b(locatorSize((unsigned)entries.size()));
    writeLocatorHeader(b.data(), (unsigned)entries.size(), next);
    for (size_t i = 0; i < entries.size(); i++) putBE64(b.data() + LOCATOR_FIXED_SIZE + 8 * i, (uint64_t)entries[i]);
    return b;
}

AnchorRecord anchorRecord(const char* name, unsigned tracks) {
    // Zeroes every file pointer and length, which describes an anchor without a movie; tests then
    // set just the fields they need.
    AnchorRecord a{};
    snprintf(a.name, sizeof a.name, "%s", name);
    a.trackCount = tracks;
    return a;
}

// A file with one anchor: start beacon, three channel messages, closing
// beacon, one locator message.
struct OneAnchorFile {
    // Tests that change anchor must call rewrite() to bring the change into the bytes; anything
    // else can be patched in file directly.
    MemoryFile file;
    AnchorRecord anchor;
    int64_t anchorFP, firstChannelFP, locatorFP;
    // The expected fault texts depend on this layout: header at 0, anchor at 128 (128 bytes plus
    // 64 for its track), start beacon at 320, channel messages of 20 bytes at 352, 372 and 392,
    // closing beacon at 412, locator at 444, end at 476. Inserting or resizing a block shifts the
    // numbers in those texts.
    OneAnchorFile() {
        file.bytes.resize(FILE_HEADER_SIZE);
        anchor = anchorRecord("show", 1);
        // Only reserves the space. The anchor's fields point to blocks that are appended later, so
        // its contents are written last, by rewrite().
        anchorFP = file.append(Bytes(anchorSize(1)));
        anchor.movieFirstFP = file.append(beacon(CONTENTID_START_BEACON));
        firstChannelFP = file.append(channelMessage(1000));
        file.append(channelMessage(500000));
        file.append(channelMessage(1200000));
        anchor.movieLastFP = file.append(beacon(CONTENTID_CLOSE_BEACON));
        // Has to be taken before the locator is appended: the movie runs from the start beacon to
        // the end of the closing beacon, 444 - 320 = 124 bytes.
        anchor.movieLength = (int64_t)file.bytes.size() - anchor.movieFirstFP;
        // The entries point to the first and the third channel message, 352 and 392. The first
        // entry must match the first channel message, or the loader refuses the table.
        locatorFP = file.append(locator({firstChannelFP, firstChannelFP + 40}, 0));
        anchor.movieLocatorFP = locatorFP;
        anchor.durationMS = 1200;
        rewrite();
    }
    // Writes the file header, the anchor and its one track in place, without changing the file's
    // length. Bytes patched by hand in these areas are lost.
    void rewrite() {
        writeFileHeader(file.bytes.data(), "title", 1700000000123ull, anchorFP);
        writeAnchor(file.bytes.data() + anchorFP, anchor);
        TrackEntry t{1, 0x80, 0, "laser"};
        writeTrack(file.bytes.data() + anchorFP + ANCHOR_FIXED_SIZE, t);
    }
};

}  // namespace

TEST(IdnFileFormat, FileHeaderBytesAndRoundTrip) {
    uint8_t b[FILE_HEADER_SIZE];
    // The title is longer than its field, and the two numbers have eight different bytes each, so
    // a swapped or shifted byte shows.
    writeFileHeader(b, "A title that is far longer than the sixty bytes that the header holds for it", 0x0102030405060708ull,
                    0x1122334455667788ll);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x49, 0x44, 0x4E, 0x3A}));
    // The title field spans bytes 4 to 63 and the delimiter follows directly.
    EXPECT_NE(b[63], 0) << "a 60-byte title has no terminator";
    EXPECT_EQ(b[64], 0x1A);
    EXPECT_EQ(b[65], 0x1A);
    EXPECT_EQ(b[66], 0x01);
    EXPECT_EQ(b[67], 0x01);
    EXPECT_EQ(getBE64(b + 72), 0x0102030405060708ull);
    EXPECT_EQ(getBE64(b + 96), 0x1122334455667788ull);
    for (unsigned i : {68u, 80u, 95u, 104u, 127u}) EXPECT_EQ(b[i], 0) << "reserved byte " << i;
    FileHeader h;
    ErrorText err;
    ASSERT_TRUE(readFileHeader(b, 4096, &h, &err)) << err.text;
    // The reader has to add the terminator that the file lacks; otherwise the string would run on
    // past 60 characters.
    EXPECT_EQ(std::string(h.title).size(), 60u);
    EXPECT_EQ(h.creationMS, 0x0102030405060708ull);
    EXPECT_EQ(h.firstAnchorFP, 0x1122334455667788ll);
}

// Each case changes one byte of a valid header, or only the length passed in. The cases that store
// 'I' at offset 0 change nothing, because that byte is 0x49 already. A length of 79 is refused
// before the format is looked at, 127 only after it, which is why just the latter text names
// format and version.
TEST(IdnFileFormat, FileHeaderChecksNameTheirCause) {
    struct Case {
        int64_t length;
        unsigned offset;
        uint8_t value;
        const char* text;
    } cases[] = {
        {79, 0, 'I', "Invalid file length, 79"},
        {4096, 3, ';', "File signature mismatch, 49 44 4E 3B"},
        {4096, 65, 0x1B, "Title delimiter mismatch, 1A 1B"},
        {4096, 66, 0x02, "Unknown file structure, format=0x02, version=0x01"},
        {4096, 67, 0x00, "Unknown file structure, format=0x01, version=0x00"},
        {127, 0, 'I', "Invalid file length: 127, format=0x01, version=0x01"},
    };
    for (const Case& c : cases) {
        uint8_t b[FILE_HEADER_SIZE];
        writeFileHeader(b, "t", 0, 0);
        b[c.offset] = c.value;
        FileHeader h;
        ErrorText err;
        EXPECT_FALSE(readFileHeader(b, c.length, &h, &err));
        EXPECT_STREQ(err.text, c.text);
    }
}

TEST(IdnFileFormat, AnchorAndTrackBytes) {
    // The name has exactly 20 characters and fills bytes 4 to 23, up to the next anchor's pointer
    // at 24, so it is stored without a terminator.
    AnchorRecord a = anchorRecord("a-stream-name-of-20c", 2);
    a.nextFP = 0x1000;
    a.durationMS = 0xA0B0C0D0;
    a.movieFirstFP = 0x200;
    a.movieLastFP = 0x300;
    a.movieLength = 0x120;
    a.movieLocatorFP = 0x400;
    uint8_t b[ANCHOR_FIXED_SIZE + 2 * TRACK_ENTRY_SIZE];
    writeAnchor(b, a);
    // 128 fixed bytes and two tracks of 64 bytes each.
    EXPECT_EQ(getBE16(b), 256);
    EXPECT_EQ(getBE16(b + 2), 0x3880);
    EXPECT_EQ(std::string((const char*)b + 4, 20), "a-stream-name-of-20c");
    EXPECT_EQ(getBE64(b + 24), 0x1000u);
    EXPECT_EQ(getBE32(b + 48), 0xA0B0C0D0u);
    EXPECT_EQ(getBE64(b + 96), 0x200u);
    EXPECT_EQ(getBE64(b + 104), 0x300u);
    EXPECT_EQ(getBE64(b + 112), 0x120u);
    EXPECT_EQ(getBE64(b + 120), 0x400u);
    AnchorRecord r;
    ErrorText err;
    // The second argument is the anchor's position in the file; it turns up in the fault text
    // further down.
    ASSERT_TRUE(readAnchor(b, 128, &r, &err)) << err.text;
    EXPECT_STREQ(r.name, "a-stream-name-of-20c");
    EXPECT_EQ(r.trackCount, 2u);
    EXPECT_EQ(r.movieLocatorFP, 0x400);

    TrackEntry t{7, 0x84, 0x03, "audio"};
    writeTrack(b + ANCHOR_FIXED_SIZE, t);
    // The name starts at the fifth byte of the entry, after service ID, service type, the third
    // value and a zero byte.
    EXPECT_EQ(Bytes(b + 128, b + 137), (Bytes{7, 0x84, 0x03, 0, 'a', 'u', 'd', 'i', 'o'}));
    TrackEntry back;
    readTrack(b + ANCHOR_FIXED_SIZE, &back);
    EXPECT_EQ(back.serviceID, 7);
    EXPECT_EQ(back.serviceType, 0x84);
    EXPECT_STREQ(back.name, "audio");

    putBE16(b, 200);  // 72 bytes of tracks
    // 200 - 128 = 72 is no multiple of the 64 bytes of a track.
    EXPECT_FALSE(readAnchor(b, 128, &r, &err));
    EXPECT_STREQ(err.text, "Anchor a-stream-name-of-20c: Invalid track payload, length=72");
    // The wrong size of 200 is still in place, yet the fault names the content ID: that one is
    // checked first.
    putBE16(b + 2, 0x3884);
    EXPECT_FALSE(readAnchor(b, 128, &r, &err));
    EXPECT_STREQ(err.text, "Invalid anchor message at 128, contentID=0x3884");
}

// With movieFirstFP at 0 the other movie fields must be 0 as well. Each is set alone and cleared
// again, so that every fault text belongs to one field.
TEST(IdnFileFormat, MovieFieldChecks) {
    AnchorRecord a = anchorRecord("s", 0);
    ErrorText err;
    EXPECT_TRUE(checkNoMovie(a, &err));
    a.movieLastFP = 5;
    EXPECT_FALSE(checkNoMovie(a, &err));
    EXPECT_STREQ(err.text, "Anchor s: Invalid movie end, movieFirstFP=0, movieLastFP=5");
    a.movieLastFP = 0;
    a.movieLength = 6;
    EXPECT_FALSE(checkNoMovie(a, &err));
    EXPECT_STREQ(err.text, "Anchor s: Invalid movie length, movieFirstFP=0, movieLength=6");
    a.movieLength = 0;
    a.movieLocatorFP = 7;
    EXPECT_FALSE(checkNoMovie(a, &err));
    EXPECT_STREQ(err.text, "Anchor s: Invalid movie locator, movieStartFP=0, movieLocatorFP=7");

    a.movieFirstFP = 100;
    a.movieLastFP = 200;
    a.movieLength = 120;
    // The length has to equal the distance to the last message plus that message's size: 200 - 100
    // + 20 = 120. A last size of 21 gives 121 and is refused.
    EXPECT_TRUE(checkMovieLength(a, 20, &err));
    EXPECT_FALSE(checkMovieLength(a, 21, &err));
    EXPECT_STREQ(err.text, "Anchor s: Invalid movie length, 120 != 121, movieFirstFP=100, movieLastFP=200, lastSize=21");
}

TEST(IdnFileFormat, LocatorAndBeaconBytes) {
    Bytes l = locator({0x0102030405060708ll, 9}, 0x7777);
    EXPECT_EQ(l.size(), 32u);
    EXPECT_EQ(Bytes(l.begin(), l.begin() + 8), (Bytes{0, 32, 0x38, 0x84, 0, 0, 0, 0}));
    EXPECT_EQ(getBE64(l.data() + 8), 0x7777u);
    EXPECT_EQ(getBE64(l.data() + 16), 0x0102030405060708u);
    LocatorHeader h;
    ErrorText err;
    ASSERT_TRUE(readLocatorHeader(l.data(), 64, &h, &err));
    EXPECT_EQ(h.entryCount, 2u);
    EXPECT_EQ(h.nextFP, 0x7777);
    // 16 + 8 * 8189 = 65528; one more entry would make 65536, which the 16-bit size field cannot
    // hold.
    EXPECT_EQ(locatorSize(LOCATOR_MAX_ENTRIES), 65528u) << "the largest table that fits one message";
    // Leaves 30 - 16 = 14 bytes for entries of 8 bytes each.
    putBE16(l.data(), 30);
    EXPECT_FALSE(readLocatorHeader(l.data(), 64, &h, &err));
    EXPECT_STREQ(err.text, "Invalid locator message payload, locatorFP=64, size=001E");
    // Smaller than the 16-byte header itself, which gives a fault of its own.
    putBE16(l.data(), 12);
    EXPECT_FALSE(readLocatorHeader(l.data(), 64, &h, &err));
    EXPECT_STREQ(err.text, "Invalid locator message, size=000C");
    // The size of 12 is still wrong here, so this also shows that the content ID is checked before
    // the size.
    putBE16(l.data() + 2, 0x3880);
    EXPECT_FALSE(readLocatorHeader(l.data(), 64, &h, &err));
    EXPECT_STREQ(err.text, "Invalid locator message, contentID=3880");

    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16Arc(check, sizeof check), 0xBB3D) << "the CRC-16/ARC check value";
    Bytes b = beacon(CONTENTID_START_BEACON);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0, 32, 0x38, 0x15, 0x38, 0x15}));
    // The CRC is stored at offset 6 and covers only the 24 filler bytes behind it.
    EXPECT_EQ(getBE16(b.data() + 6), crc16Arc(b.data() + 8, 24));
    EXPECT_TRUE(checkBeacon(b.data(), 32, 500, &err)) << err.text;
    // One flipped bit in the filler is enough to break the CRC.
    b[20] ^= 1;
    EXPECT_FALSE(checkBeacon(b.data(), 32, 500, &err));
    EXPECT_NE(std::string(err.text).find("Beacon CRC mismatch at 500"), std::string::npos) << err.text;
    b = beacon(CONTENTID_CLOSE_BEACON);
    // A beacon carries its content ID twice, at offsets 2 and 4. The second now reads 0x3815 and
    // no longer matches the first, 0x3817.
    b[5] = 0x15;
    EXPECT_FALSE(checkBeacon(b.data(), 32, 9, &err));
    EXPECT_STREQ(err.text, "Invalid beacon at 9, contentID=0x3817, size=32");
}

// Follows the order a reader needs: the header gives the first anchor's position, the anchor gives
// the movie and its locators, and loadMovie gives the entry count that the table for
// loadLocatorTable must have.
TEST(IdnFileFormat, LoaderWalksAnchorMovieAndLocators) {
    OneAnchorFile f;
    ErrorText err, warning;
    FileHeader h;
    ASSERT_TRUE(readFileHeader(f.file.bytes.data(), (int64_t)f.file.bytes.size(), &h, &err)) << err.text;
    EXPECT_STREQ(h.title, "title");
    AnchorRecord a;
    ASSERT_TRUE(loadAnchor(f.file, h.firstAnchorFP, &a, &err)) << err.text;
    TrackEntry t;
    ASSERT_TRUE(loadTrack(f.file, h.firstAnchorFP, 0, &t, &err));
    EXPECT_STREQ(t.name, "laser");
    MovieInfo m;
    ASSERT_TRUE(loadMovie(f.file, a, &m, &err, &warning)) << err.text;
    EXPECT_TRUE(m.present);
    EXPECT_EQ(m.firstChannelFP, f.firstChannelFP) << "past the start beacon";
    EXPECT_EQ(m.firstTimestamp, 1000u);
    // The last message is the closing beacon, not the last channel message of 20 bytes.
    EXPECT_EQ(m.lastSize, 32u);
    ASSERT_EQ(m.locatorCount, 2u);
    // The caller provides the table. The assertion on locatorCount just before guarantees that two
    // elements are enough.
    int64_t table[2];
    ASSERT_TRUE(loadLocatorTable(f.file, a, m, table, &err)) << err.text;
    EXPECT_EQ(table[1], f.firstChannelFP + 40);
}

TEST(IdnFileFormat, LoaderRefusesBrokenStructures) {
    struct Case {
        const char* what;
        // Damages a fresh file, either by patching bytes or by changing the anchor and calling
        // rewrite(). A lambda without captures fits this function pointer.
        void (*breakIt)(OneAnchorFile& f);
        // The numbers follow from the file's layout. The overlapping locator at 460 lies inside
        // the one from 444 to 476, the overlapping anchor at 192 inside the one from 128 to 320,
        // and 1000 tracks make an anchor of 128 + 1000 * 64 = 64128 bytes.
        const char* text;
    } cases[] = {
        {"bad start beacon", [](OneAnchorFile& f) { f.file.bytes[f.anchor.movieFirstFP + 12] ^= 0xFF; },
         "Beacon CRC mismatch at 320"},
        {"zero-sized message", [](OneAnchorFile& f) { putBE16(f.file.bytes.data() + f.anchor.movieFirstFP, 0); },
         "Invalid message size, messageFP=320, size=0"},
        {"movie length", [](OneAnchorFile& f) { f.anchor.movieLength++; f.rewrite(); },
         "Anchor show: Invalid movie length, 125 != 124"},
        {"locator start", [](OneAnchorFile& f) { putBE64(f.file.bytes.data() + f.locatorFP + 16, 999); },
         "Anchor show: Movie start mismatch, locator[0]=999, firstChannelMessageFP=352"},
        {"locator beyond movie", [](OneAnchorFile& f) { putBE64(f.file.bytes.data() + f.locatorFP + 24, 1 << 20); },
         "Anchor show: Invalid locator entry 1"},
        {"empty locator",
         [](OneAnchorFile& f) {
             // Cutting the file at the locator and appending the empty one puts it at the same
             // position, so the anchor's pointer stays right and only the missing entries are at
             // fault.
             f.file.bytes.resize(f.locatorFP);
             f.file.append(locator({}, 0));
         },
         "Anchor show: Empty locator table"},
        {"locator chain loop", [](OneAnchorFile& f) { putBE64(f.file.bytes.data() + f.locatorFP + 8, (uint64_t)f.locatorFP); },
         "Invalid locator message chain"},
        {"locator cut", [](OneAnchorFile& f) { f.file.bytes.resize(f.file.bytes.size() - 4); },
         "Failed to read locator message header, locatorFP=444"},
        {"movie end beyond the file", [](OneAnchorFile& f) { f.anchor.movieLastFP = 1 << 20; f.rewrite(); },
         "Failed to read channel message header at 1048576"},
        {"locators that overlap", [](OneAnchorFile& f) { putBE64(f.file.bytes.data() + f.locatorFP + 8, (uint64_t)f.locatorFP + 16); },
         "Invalid locator message chain, locatorFP=444 -> 460"},
        {"locator larger than the file", [](OneAnchorFile& f) { putBE16(f.file.bytes.data() + f.locatorFP, 16 + 8 * 8189); },
         "Failed to read locator message header, locatorFP=444, beyond the end of the file (size 65528, length 476)"},
        {"anchor larger than the file", [](OneAnchorFile& f) { f.anchor.trackCount = 1000; f.rewrite(); },
         "anchor show with its tracks beyond the end of the file (totalSize 64128, length 476)"},
        {"anchors that overlap", [](OneAnchorFile& f) { f.anchor.nextFP = f.anchorFP + 64; f.rewrite(); },
         "Anchor show: Invalid next anchor, fp=128 -> 192"},
    };
    for (const Case& c : cases) {
        OneAnchorFile f;
        c.breakIt(f);
        ErrorText err, warning;
        AnchorRecord a;
        MovieInfo m;
        // The chain stops at the first step that fails, so err keeps that step's text. The table
        // is loaded only after a success, because its size comes from m.
        bool ok = loadAnchor(f.file, f.anchorFP, &a, &err) && loadMovie(f.file, a, &m, &err, &warning);
        if (ok) {
            std::vector<int64_t> table(m.locatorCount);
            ok = loadLocatorTable(f.file, a, m, table.data(), &err);
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(std::string(err.text).find(c.text), std::string::npos) << c.what << ": " << err.text;
    }
}

// An anchor that names itself, 128 -> 128, is refused. As the next anchor must lie further on, a
// walk along the chain always comes to an end.
TEST(IdnFileFormat, AnchorChainLeadsForwardOnly) {
    OneAnchorFile f;
    f.anchor.nextFP = f.anchorFP;
    f.rewrite();
    AnchorRecord a;
    ErrorText err;
    EXPECT_FALSE(loadAnchor(f.file, f.anchorFP, &a, &err));
    EXPECT_STREQ(err.text, "Anchor show: Invalid next anchor, fp=128 -> 128");
    EXPECT_FALSE(loadAnchor(f.file, 100000, &a, &err));
    EXPECT_STREQ(err.text, "Failed to read anchor message at 100000, beyond the end of the file (length 476)");
}

// A movie without channel messages is no fault: loading succeeds, present stays false and the
// reason goes into the warning instead of err.
TEST(IdnFileFormat, MovieWithOnlyABeaconIsIgnored) {
    MemoryFile file;
    file.bytes.resize(FILE_HEADER_SIZE);
    AnchorRecord a = anchorRecord("quiet", 0);
    int64_t anchorFP = file.append(Bytes(anchorSize(0)));
    // First and last message are the same beacon, so the length is 0 plus the beacon's own size.
    a.movieFirstFP = a.movieLastFP = file.append(beacon(CONTENTID_START_BEACON));
    a.movieLength = BEACON_SIZE;
    // The file header stays zeroed, since the anchor record is handed to loadMovie directly.
    writeAnchor(file.bytes.data() + anchorFP, a);
    ErrorText err, warning;
    MovieInfo m;
    ASSERT_TRUE(loadMovie(file, a, &m, &err, &warning)) << err.text;
    EXPECT_FALSE(m.present);
    EXPECT_STREQ(warning.text, "Anchor quiet: Ignored, movie has no channel message");
}
