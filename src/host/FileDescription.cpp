/*
 * Builds a JSON object describing one show file, for IDN streams and WAV audio in detail and for
 * other files by kind alone. The entry point writes the path and kind, chosen from the first four
 * bytes, then passes the open file and the JSON text to a describer that appends its own members.
 * Each describer appends either a valid description or one fault with its code, and the entry
 * point closes both the file and the object.
 */
#include "host/FileDescription.h"

#include <cstdio>
#include <cstring>

#include "platform/JsonText.h"
#include "platform/fileio.h"
#include "shared/IDNFileFormat.h"
#include "shared/WAVEncoder.h"
#include "shared/WAVFormat.h"

namespace {

// The comma comes first, so another member must already stand in the object; an object's first key
// is therefore written by hand. The name goes out unescaped and has to be a plain literal.
void member(JsonText& t, const char* name) {
    t.add(",\"");
    t.add(name);
    t.add("\":");
}

// Writes the complete verdict, so it may run only once and before any "valid" member. Callers
// return its void result to report and leave in one statement.
void invalid(JsonText& t, int code, const char* fault) {
    member(t, "valid");
    t.add("false");
    member(t, "code");
    t.number(code);
    member(t, "fault");
    t.string(fault);
}

// Walks an IDN stream file with the codec and writes what it holds; a file
// that does not validate gets its fault (code -11 the header, -12 the
// anchor list or a movie).
void describeIDN(JsonText& t, FILE* f) {
    idnfile::StdioFileAccess file(f);
    idnfile::ErrorText err;
    if (fileSeek(f, 0, SEEK_END) != 0) return invalid(t, -10, "cannot seek");
    int64_t length = fileTell(f);
    uint8_t head[idnfile::FILE_HEADER_SIZE] = {};
    // A file shorter than the header is read only as far as it goes; the rest of head stays zero,
    // and readFileHeader gets the true length to judge by.
    size_t n = length < (int64_t)sizeof head ? (size_t)length : sizeof head;
    idnfile::FileHeader header{};
    if (!file.read(0, head, n, &err) || !idnfile::readFileHeader(head, length, &header, &err))
        return invalid(t, -11, err.text);
    // The anchor list grows in its own buffer, since a fault in a later anchor must leave t with
    // the fault members alone and no half-written list.
    JsonText anchors;
    uint64_t total = 0;
    uint32_t duration = 0;
    unsigned count = 0;
    // Anchors form a chain of file offsets in which 0 marks the end, so a first offset of 0 gives
    // a valid file with an empty list.
    for (int64_t fp = header.firstAnchorFP; fp != 0; count++) {
        idnfile::AnchorRecord record;
        idnfile::ErrorText warning;
        idnfile::MovieInfo movie;
        if (!idnfile::loadAnchor(file, fp, &record, &err)) return invalid(t, -12, err.text);
        anchors.add(count ? ",{\"name\":" : "{\"name\":");
        anchors.string(record.name);
        anchors.add(",\"tracks\":[");
        // The comma depends on shown, not i: with service IDs 0 and 5, track 0 is skipped and
        // track 1 is written first, without a comma.
        for (unsigned i = 0, shown = 0; i < record.trackCount; i++) {
            idnfile::TrackEntry tr;
            if (!idnfile::loadTrack(file, fp, i, &tr, &err)) return invalid(t, -12, err.text);
            if (!tr.serviceID) continue;
            anchors.add(shown++ ? ",{\"serviceID\":" : "{\"serviceID\":");
            anchors.number(tr.serviceID);
            member(anchors, "serviceType");
            anchors.number(tr.serviceType);
            member(anchors, "flags");
            anchors.number(tr.flags);
            member(anchors, "name");
            anchors.string(tr.name);
            anchors.add("}");
        }
        anchors.add("]");
        // A file cut short: where it ends and what the anchor claims, before
        // the movie checks fail on the first message that is not there.
        if (record.movieFirstFP && record.movieLastFP + (int64_t)idnfile::MESSAGE_HEADER_SIZE > length) {
            char why[200];
            snprintf(why, sizeof why,
                     "File ends at %lld bytes, inside anchor '%s' whose movie is claimed to run to %lld (%u ms)",
                     (long long)length, record.name, (long long)record.movieLastFP, record.durationMS);
            return invalid(t, -12, why);
        }
        if (!idnfile::loadMovie(file, record, &movie, &err, &warning)) return invalid(t, -12, err.text);
        uint64_t messages = 0;
        if (movie.present) {
            // movieLastFP is the start of the last message, hence the <=. With messages at 100 and
            // 140, each 40 bytes long, both are visited and the walk ends at 180.
            for (int64_t at = movie.firstChannelFP; at <= record.movieLastFP;) {
                uint8_t b[4];
                if (!file.read(at, b, sizeof b, &err)) return invalid(t, -12, err.text);
                idnfile::MessageHeader h = idnfile::readMessageHeader(b);
                // A size below the header's could not hold the message, and a size of 0 would keep
                // the walk at the same offset forever.
                if (h.totalSize < idnfile::MESSAGE_HEADER_SIZE) {
                    err.set("Invalid message size, messageFP=%lld, size=%u", (long long)at, h.totalSize);
                    return invalid(t, -12, err.text);
                }
                if (h.isChannelMessage()) messages++;
                at += h.totalSize;
            }
            // The file's duration is that of its longest movie, whereas the message total is
            // summed over the anchors.
            if (record.durationMS > duration) duration = record.durationMS;
        }
        total += messages;
        member(anchors, "messages");
        anchors.number((long long)messages);
        member(anchors, "durationMS");
        anchors.number(movie.present ? record.durationMS : 0);
        member(anchors, "locators");
        anchors.number(movie.present ? movie.locatorCount : 0);
        anchors.add("}");
        fp = record.nextFP;
    }
    // The released text belongs to this function, which frees it after copying it into t; a null
    // list leaves the array empty.
    char* list = anchors.release();
    member(t, "valid");
    t.add("true");
    member(t, "title");
    t.string(header.title);
    member(t, "creationMS");
    t.number((long long)header.creationMS);
    member(t, "anchors");
    t.add("[");
    if (list) t.add(list);
    t.add("]");
    if (list) MEM_FREE(list);
    member(t, "messages");
    t.number((long long)total);
    member(t, "durationMS");
    t.number(duration);
}

// A WAV file's header, and what each profile and mapping of the reader
// makes of it.
void describeWAV(JsonText& t, FILE* f, const char* path) {
    const size_t kHeadBytes = 65536;  // the header chunks the parser reads
    uint8_t* head = static_cast<uint8_t*>(MEM_MALLOC(kHeadBytes, "wavHead"));
    if (!head) return invalid(t, -1, "out of memory");
    size_t n = fread(head, 1, kHeadBytes, f);
    int64_t length = 0;
    if (fileSeek(f, 0, SEEK_END) == 0) length = fileTell(f);
    wavfile::MemoryStream stream(head, n);
    wavfile::ErrorText err;
    wavfile::Image image{};
    bool parsed = wavfile::parse(stream, path, &image, &err);
    // Freed before the result is tested, so both outcomes release it; stream must not be read
    // after this.
    MEM_FREE(head);
    if (!parsed) return invalid(t, -56, err.text);
    if ((int64_t)image.dataSize > length - image.dataFP) {
        // A data chunk claiming more than the file holds is cut to whole sample blocks: 1003 bytes
        // left with a blockAlign of 4 become 1000.
        uint32_t held = (uint32_t)(length - image.dataFP);
        image.dataSize = held - held % image.blockAlign;  // the reader plays what is there
    }
    uint32_t frames = wavfile::frameCount(image);
    member(t, "valid");
    t.add("true");
    member(t, "format");
    t.string(image.format.formatTag == wavfile::FORMAT_EXTENSIBLE ? "extensible" : "PCM");
    member(t, "bitsPerSample");
    t.number(image.format.bitsPerSample);
    member(t, "channels");
    t.number(image.channels);
    member(t, "samplesPerSec");
    t.number(image.samplesPerSec);
    member(t, "frames");
    t.number(frames);
    member(t, "durationMS");
    t.number((long long)wavfile::durationMS(image));
    member(t, "messages");
    // Rounds up, so a last, partly filled message counts: one frame more than FRAMES_PER_MESSAGE
    // gives 2, and no frames give 0.
    t.number((frames + wavenc::FRAMES_PER_MESSAGE - 1) / wavenc::FRAMES_PER_MESSAGE);
    member(t, "profiles");
    t.add("[");
    size_t rowCount = 0;
    const wavenc::Row* rows = wavenc::rows(&rowCount);
    for (size_t i = 0; i < rowCount; i++) {
        wavenc::Encoder e;
        // Asked with the file's channel count, this tells whether the row can play this file.
        bool plays = wavenc::lookup(rows[i].profile, rows[i].mapping, image.channels, &e);
        // Asked again with the row's own channel count, so that e describes the row's content even
        // where the file does not suit it.
        wavenc::lookup(rows[i].profile, rows[i].mapping, rows[i].channels, &e);
        t.add(i ? ",{\"profile\":" : "{\"profile\":");
        t.string(rows[i].profile);
        member(t, "mapping");
        t.string(rows[i].mapping);
        member(t, "plays");
        t.add(plays ? "true" : "false");
        member(t, "content");
        // The effect kind is tested first and wins whatever the service mode is.
        t.string(e.kind == wavenc::KIND_EFFECT ? "effects" : e.serviceMode == 0x0C ? "audio" : "laser");
        member(t, "channels");
        t.number(rows[i].channels);
        member(t, "exact");
        t.add(rows[i].exact ? "true" : "false");
        t.add("}");
    }
    t.add("]");
}

}  // namespace

// A null path is reported like a file that does not open, as "missing" with an empty name. The
// caller receives the released text buffer.
char* describeShowFile(const char* path) {
    JsonText t;
    t.add("{\"file\":");
    t.string(path ? path : "");
    FILE* f = path ? fileOpen(path, "rb") : nullptr;
    char tag[4] = {};
    size_t n = f ? fread(tag, 1, 4, f) : 0;
    // Reading the tag moved the position, and describeWAV reads its header from wherever the file
    // stands.
    if (f) fileSeek(f, 0, SEEK_SET);
    member(t, "kind");
    if (!f) {
        t.string("missing");
    } else if (n == 4 && !memcmp(tag, "IDN:", 4)) {
        t.string("IDN");
        describeIDN(t, f);
    } else if (n == 4 && !memcmp(tag, "RIFF", 4)) {
        t.string("WAV");
        describeWAV(t, f, path);
    } else if (n == 4 && !memcmp(tag, "ILDA", 4)) {
        t.string("ILDA");
    } else {
        t.string("unknown");
    }
    if (f) fclose(f);
    t.add("}");
    return t.release();
}
