/*
 * Turns an ILDA show into an IDN stream file, and sums a show up as JSON text. Both ways open the
 * show through ShowInput, which fills an Index, and let a Timeline lay the indexed frames out in
 * time. For a conversion, writeMovie takes one Piece after another, builds its channel message and
 * appends it to Output, while Locator collects the file positions that a seek by seconds needs.
 * The anchor goes out twice, first to hold its place and again once the movie's extent is known.
 * The summary takes its figures from the index and the timeline's arithmetic and builds no
 * messages.
 */
#include "srcFileReader/ILDAConvert.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/byteorder.h"
#include "platform/fileio.h"
#include "platform/memsan.h"
#include "shared/ParamValues.h"
#include "shared/ParameterMap.h"
#include "srcFileReader/ReaderFile.h"

namespace ildashow {

namespace {

using namespace idnfile;

constexpr size_t kWriteBuffer = 1 << 20;
// First byte behind the file header, the anchor and its single track entry. It must agree with
// what writeMovie puts out before the first message, since movieFirstFP and movieLength are both
// counted from it.
constexpr int64_t kMovieFP = FILE_HEADER_SIZE + ANCHOR_FIXED_SIZE + TRACK_ENTRY_SIZE;  // one track
constexpr uint32_t kLocatorStepUS = 1000000;

uint64_t wallClockMS() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A number option from min to max; absent leaves out alone.
bool numberOption(ParameterMap& map, const char* name, unsigned long min, unsigned long max, uint32_t* out,
                  ErrorText* err) {
    const char* value = nullptr;
    if (map.getValue(name, value) < 0) return true;
    unsigned long n;
    // The order of the tests matters: a name given without a value is caught before the parse
    // would read it, and n is compared last because only a successful parse sets it.
    if (!value || !readDecimalNumber(value, max, &n) || n < min)
        return err->set("Invalid option <%s=%s>, %lu to %lu", name, value ? value : "", min, max);
    *out = (uint32_t)n;
    return true;
}

// The output file, written in order through a large buffer, with the
// position of the next byte.
class Output {
public:
    ~Output() {
        // The stream is closed before its buffer is freed, because fclose still flushes out of
        // that buffer. After close() file_ is null and only the buffer is left to free.
        if (file_) fclose(file_);
        if (buffer_) MEM_FREE(buffer_);
    }
    bool open(const char* path, ErrorText* err) {
        file_ = fileOpen(path, "wb");
        if (!file_) return err->set("File '%s' open failed, errno=%d", path, errno);
        buffer_ = static_cast<char*>(MEM_MALLOC(kWriteBuffer, "convertBuffer"));
        // setvbuf has to come before the first write. If the block can't be had, the stream keeps
        // the library's own buffer, which costs speed but doesn't fail the conversion.
        if (buffer_) setvbuf(file_, buffer_, _IOFBF, kWriteBuffer);
        return true;
    }
    bool write(const void* bytes, size_t n, ErrorText* err) {
        if (fwrite(bytes, 1, n, file_) != n)
            return err->set("fwrite(%lld, %u) failed, errno=%d", (long long)at_, (unsigned)n, errno);
        // Moves on only after a complete write, so at() is the file position of the next message.
        // The locator entries and the anchor's movie fields are taken from it.
        at_ += (int64_t)n;
        return true;
    }
    // Rewrites bytes at fp (before the end) and returns to the end.
    bool rewrite(int64_t fp, const void* bytes, size_t n, ErrorText* err) {
        if (fileSeek(file_, fp, SEEK_SET) != 0) return err->set("fseek(%lld) failed, errno=%d", (long long)fp, errno);
        if (fwrite(bytes, 1, n, file_) != n)
            return err->set("fwrite(%lld, %u) failed, errno=%d", (long long)fp, (unsigned)n, errno);
        // at_ itself stays as it is, because the bytes replaced lie before it and the file doesn't
        // grow. Without this seek the next write() would land behind the rewritten bytes.
        if (fileSeek(file_, at_, SEEK_SET) != 0) return err->set("fseek(%lld) failed, errno=%d", (long long)at_, errno);
        return true;
    }
    bool close(ErrorText* err) {
        // file_ is cleared first so that the destructor doesn't close the stream a second time.
        // The result of fclose counts, as buffered bytes may reach the disk only here and a full
        // disk then shows up here.
        FILE* f = file_;
        file_ = nullptr;
        if (fclose(f) != 0) return err->set("fclose() failed, errno=%d", errno);
        return true;
    }
    int64_t at() const { return at_; }

private:
    FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    int64_t at_ = 0;
};

// The locator entries of a movie: entry 0 the first channel message, entry
// k the last one at or before second k.
class Locator {
public:
    ~Locator() {
        if (entries_) MEM_FREE(entries_);
    }
    // Takes each message in file order, before it is written. With messages at 0, 0.4, 1.0 and 2.5
    // seconds, the first becomes entry 0 and the third, exactly on second 1, becomes entry 1. The
    // fourth is already past second 2, so entry 2 is the third message again.
    bool note(int64_t fp, int64_t timeUS, ErrorText* err) {
        if (count_ == 0) {
            nextUS_ = kLocatorStepUS;
            return add(fp, err);
        }
        // One entry for each whole second passed over, so a long gap repeats the same position and
        // an entry's index stays equal to its second.
        while (timeUS > nextUS_) {
            if (!add(lastFP_, err)) return false;
            nextUS_ += kLocatorStepUS;
        }
        if (timeUS == nextUS_) {
            if (!add(fp, err)) return false;
            nextUS_ += kLocatorStepUS;
        }
        lastFP_ = fp;
        return true;
    }
    // Locator messages at the end of out, chained; *firstFP their start.
    bool write(Output& out, int64_t* firstFP, ErrorText* err) {
        *firstFP = count_ ? out.at() : 0;
        uint8_t head[LOCATOR_FIXED_SIZE], entry[LOCATOR_ENTRY_SIZE];
        for (size_t done = 0; done < count_;) {
            size_t n = count_ - done < (size_t)LOCATOR_MAX_ENTRIES ? count_ - done : (size_t)LOCATOR_MAX_ENTRIES;
            // The chain pointer is worked out before the message is written: the present end plus
            // this message's own size is where the next one will start. With one entry more than
            // fits, the first message is full and points to a second, which holds one entry and
            // ends the chain with 0.
            int64_t next = done + n < count_ ? out.at() + locatorSize((unsigned)n) : 0;
            writeLocatorHeader(head, (unsigned)n, next);
            if (!out.write(head, sizeof head, err)) return false;
            for (size_t i = 0; i < n; i++) {
                putBE64(entry, (uint64_t)entries_[done + i]);
                if (!out.write(entry, sizeof entry, err)) return false;
            }
            done += n;
        }
        return true;
    }

private:
    bool add(int64_t fp, ErrorText* err) {
        if (count_ == room_) {
            size_t grown = room_ ? room_ * 2 : 256;
            // The result goes into p first: after a failure entries_ still holds the old block,
            // which the destructor frees. The first call grows from null to 256 entries, later
            // ones double the room.
            void* p = MEM_REALLOC(entries_, grown * sizeof(int64_t), "Locator");
            if (!p) return err->set("Locator realloc(%u) failed", (unsigned)(grown * sizeof(int64_t)));
            entries_ = static_cast<int64_t*>(p);
            room_ = grown;
        }
        entries_[count_++] = fp;
        return true;
    }

    int64_t* entries_ = nullptr;
    size_t count_ = 0, room_ = 0;
    int64_t nextUS_ = 0, lastFP_ = 0;
};

// The show read once from start to end: mapped where the platform can,
// else through the reader's buffered file.
class ShowInput {
public:
    ~ShowInput() {
        fileUnmap(mapped_, length_);
        if (file_) fclose(file_);
        window.release();
        buffered_.close();
    }
    // Opens the file and its index; false with the fault text naming it.
    bool open(const char* path, Index& index, ErrorText* err) {
        file_ = fileOpen(path, "rb");
        if (!file_) return err->set("File '%s' open failed, errno=%d", path, errno);
        if (fileSeek(file_, 0, SEEK_END) != 0 || (length_ = fileTell(file_)) < 0)
            return err->set("%s: fseek(end) failed, errno=%d", path, errno);
        // file_ stays open whichever way the show is read, because isOpenAs compares the output
        // path against it. The buffered way opens the path a second time for itself.
        mapped_ = fileMapRead(file_, length_);
        if (mapped_) {
            window.attachMapped(mapped_, length_);
        } else {
            if (!buffered_.open(path)) return err->set("File '%s' open failed, errno=%d", path, errno);
            window.attach(&buffered_, length_);
        }
        // A text of its own, since the index's message becomes an argument of the one formatted
        // into err.
        ErrorText cause;
        if (!index.load(window, length_, &cause)) return err->set("%s: %s", path, cause.text);
        return true;
    }
    int64_t length() const { return length_; }
    bool isOpenAs(const char* path) const { return fileIsOpenAs(file_, path); }
    RecordWindow window;

private:
    FILE* file_ = nullptr;
    int64_t length_ = 0;
    const uint8_t* mapped_ = nullptr;
    ReaderFile buffered_;
};

bool writeMovie(RecordWindow& in, const Index& index, const ConvertOptions& options, Output& out, ConvertResult* result,
                ErrorText* err) {
    uint8_t head[FILE_HEADER_SIZE];
    writeFileHeader(head, options.title[0] ? options.title : nullptr, wallClockMS(), FILE_HEADER_SIZE);
    uint8_t anchor[ANCHOR_FIXED_SIZE + TRACK_ENTRY_SIZE];
    AnchorRecord a{};
    a.trackCount = 1;
    snprintf(a.name, sizeof a.name, "ILDA");
    writeAnchor(anchor, a);
    TrackEntry track{SERVICE_ID, SERVICE_TYPE, 0, "laser"};
    writeTrack(anchor + ANCHOR_FIXED_SIZE, track);
    // The movie fields are still zero here. Writing the anchor now reserves its bytes, so that the
    // first message lands at kMovieFP.
    if (!out.write(head, sizeof head, err) || !out.write(anchor, sizeof anchor, err)) return false;

    Timeline timeline;
    // Projector -1 takes the frames of all projectors.
    timeline.setup(&index, -1, options.settings);
    timeline.position(0);
    Locator locator;
    Piece piece;
    uint8_t message[MAX_MESSAGE_SIZE];
    int64_t lastFP = 0;
    uint32_t lastSize = 0;
    while (timeline.next(&piece)) {
        if (!buildMessage(in, index, piece, 0, SERVICE_ID, message, err)) return false;
        // Noted before the write, while at() is still the start of this message; lastFP is taken
        // here for the same reason.
        if (!locator.note(out.at(), piece.timeUS, err)) return false;
        lastFP = out.at();
        lastSize = messageSize(piece);
        if (!out.write(message, lastSize, err)) return false;
        result->messages++;
        result->points += piece.count;
        // A frame may be spread over several pieces and is counted with the one that reaches its
        // last point. For 1000 points cut into 600 and 400, the second piece gives 600 + 400 =
        // 1000.
        if (piece.first + piece.count == index.frame(piece.frame).points) result->frames++;
        result->durationUS = piece.timeUS + piece.durationUS;
    }
    int64_t locatorFP;
    if (!locator.write(out, &locatorFP, err)) return false;
    // The movie fields, now that they are known.
    a.movieFirstFP = kMovieFP;
    a.movieLastFP = lastFP;
    a.movieLength = lastFP + lastSize - kMovieFP;
    a.movieLocatorFP = locatorFP;
    // From the first to the last message's timestamp, upward to whole ms.
    uint64_t lastStampUS = (uint64_t)(piece.timeUS > 0 ? piece.timeUS : 0);
    // 33333 us gives (33333 + 999) / 1000 = 34 ms. A movie whose last stamp is 0 is entered as 1
    // ms.
    uint64_t ms = (lastStampUS + 999) / 1000;
    a.durationMS = (uint32_t)(ms ? ms : 1);
    writeAnchor(anchor, a);
    // Just the fixed part is replaced; the track entry behind it hasn't changed since the first
    // write.
    if (!out.rewrite(FILE_HEADER_SIZE, anchor, ANCHOR_FIXED_SIZE, err)) return false;
    result->bytes = out.at();
    return true;
}

void appendJSONText(std::string& s, const char* text) {
    s += '"';
    for (const char* p = text; *p; p++) {
        // Unsigned, because a plain char may be negative from 0x80 up: it would then pass the test
        // for control characters and print with more than four hex digits.
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            s += '\\';
            s += (char)c;
        } else if (c < 0x20 || c >= 0x7F) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            s += u;
        } else {
            s += (char)c;
        }
    }
    s += '"';
}

void appendNames(std::string& s, const char (*names)[ildafile::NAME_SIZE + 1], unsigned n) {
    s += '[';
    for (unsigned i = 0; i < n; i++) {
        if (i) s += ',';
        appendJSONText(s, names[i]);
    }
    s += ']';
}

}  // namespace

bool parseOptions(const char* text, bool converting, ConvertOptions* out, ErrorText* err) {
    *out = ConvertOptions{};
    IDD_SETUP_PARAM setup{};
    setup.name = "options";
    setup.paramText = text ? text : "";
    // paramLength has 16 bits with a sign, so the count stops at 32767, the largest value it can
    // hold.
    setup.paramLength = (int16_t)strnlen(setup.paramText, 0x7FFF);
    ParameterMap map(&setup);
    if (map.getErrorMessage()) return err->set("Options - %s", map.getErrorMessage());
    if (!numberOption(map, "pointRate", MIN_POINT_RATE, MAX_POINT_RATE, &out->settings.pointRate, err)) return false;
    if (converting) {
        if (!numberOption(map, "repeat", 1, MAX_REPEAT, &out->settings.repeat, err)) return false;
        const char* title = nullptr;
        if (map.getValue("title", title) >= 0 && title) snprintf(out->title, sizeof out->title, "%s", title);
    }
    // Has to follow the lookups above, since a name counts as claimed by being asked for. When
    // describing, "repeat" and "title" are not asked for and so are reported as unknown.
    if (const char* unknown = map.getFirstUnclaimed()) return err->set("Unknown option: %s", unknown);
    return true;
}

bool convert(const char* inPath, const char* outPath, const ConvertOptions& options, ConvertResult* result,
             ErrorText* err) {
    *result = ConvertResult{};
    if (!inPath || !outPath) return err->set("No file");
    ShowInput in;
    Index index;
    if (!in.open(inPath, index, err)) return false;
    // Writing would cut the show short under its own reader.
    if (strcmp(inPath, outPath) == 0 || in.isOpenAs(outPath))
        return err->set("%s: the output would replace the show it is made from", outPath);
    Output out;
    // Opening for writing empties a file that already exists. It therefore waits until the show
    // has been indexed and the two paths compared, and a show that can't be read leaves an earlier
    // output untouched.
    if (!out.open(outPath, err)) return false;
    bool ok = writeMovie(in.window, index, options, out, result, err) && out.close(err);
    if (!ok) remove(outPath);
    return ok;
}

char* describe(const char* path, const ConvertOptions& options, ErrorText* err) {
    if (!path) return err->set("No file"), nullptr;
    Index index;
    int64_t length = 0;
    {
        ShowInput in;
        if (!in.open(path, index, err)) return nullptr;
        length = in.length();
    }
    const Summary& s = index.summary();
    const ildafile::ScanResult& scan = index.scanResult();
    Timeline timeline;
    timeline.setup(&index, -1, options.settings);
    // Holds just fixed text and numbers; text of open length, such as the path, is appended to j
    // directly.
    char n[160];
    std::string j = "{\"file\":";
    appendJSONText(j, path);
    snprintf(n, sizeof n, ",\"bytes\":%lld,\"formats\":[", (long long)length);
    j += n;
    bool first = true;
    for (unsigned f = 0; f < 8; f++) {
        // One bit for each format number: 0x21 has bits 0 and 5 set and is listed as 0,5.
        if (!(s.formats & (1u << f))) continue;
        j += first ? "" : ",";
        j += (char)('0' + f);
        first = false;
    }
    snprintf(n, sizeof n, "],\"frames\":%u,\"points\":{\"total\":%llu,\"min\":%u,\"max\":%u},\"projectors\":[",
             scan.frames, (unsigned long long)s.points, s.minPoints, s.maxPoints);
    j += n;
    first = true;
    for (unsigned p = 0; p < 256; p++) {
        // A set of 256 bits, eight to the byte: projector 10 is bit 2 of byte 1.
        if (!(s.projectors[p / 8] & (1u << (p % 8)))) continue;
        snprintf(n, sizeof n, "%s%u", first ? "" : ",", p);
        j += n;
        first = false;
    }
    // No indexed frames is tested first, because the count of default palettes is then 0 as well
    // and would answer "file". With 10 indexed frames, 4 of them on the default palette, the
    // answer is "file and default".
    const char* palette = s.indexedFrames == 0                        ? "none"
                          : s.defaultPaletteFrames == 0               ? "file"
                          : s.defaultPaletteFrames == s.indexedFrames ? "default"
                                                                      : "file and default";
    snprintf(n, sizeof n, "],\"palette\":\"%s\",\"palettes\":%u,\"frameNames\":", palette, s.palettes);
    j += n;
    appendNames(j, s.frameName, s.frameNames);
    j += ",\"companyNames\":";
    appendNames(j, s.companyName, s.companyNames);
    int64_t durationUS = timeline.pointsTimeUS(timeline.passPoints());
    snprintf(n, sizeof n, ",\"moreNames\":%s,\"pointRate\":%u,\"repeat\":%u,\"durationSeconds\":%.6f,\"endSection\":%s",
             s.moreFrameNames || s.moreCompanyNames ? "true" : "false", options.settings.pointRate,
             options.settings.repeat, (double)durationUS / 1e6, scan.endSection ? "true" : "false");
    j += n;
    // 0 is a valid position, so a negative one stands for a show that isn't cut short.
    if (scan.truncatedFP >= 0)
        snprintf(n, sizeof n, ",\"truncated\":{\"at\":%lld,\"points\":%u,\"declared\":%u}}",
                 (long long)scan.truncatedFP, scan.truncatedPoints, scan.truncatedDeclared);
    else
        snprintf(n, sizeof n, ",\"truncated\":null}");
    j += n;
    char* text = static_cast<char*>(MEM_MALLOC(j.size() + 1, "showSummary"));
    if (!text) return err->set("Summary allocation failed"), nullptr;
    memcpy(text, j.c_str(), j.size() + 1);
    return text;
}

}  // namespace ildashow
