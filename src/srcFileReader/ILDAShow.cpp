/*
 * Turns a scanned show file into timed channel messages. Index::load runs the format scanner,
 * which calls back into the private palette() and frame() to fill growing arrays; Timeline then
 * walks those arrays and cuts frames into pieces, and buildMessage turns one piece into bytes,
 * fetching its records through a RecordWindow. The order is load, setup, position, then next until
 * it answers false. Timeline keeps a pointer to the Index, so a new load or a clear calls for a
 * new setup. A Piece holds only positions, so the same Index must still be loaded when its message
 * is built.
 */
#include "srcFileReader/ILDAShow.h"

#include <cstring>

#include "platform/byteorder.h"
#include "platform/memsan.h"
#include "shared/idnStream.h"

namespace ildashow {

// Must agree with the bytes writeSamples lays down for each point: X, Y, red, green, blue. A
// change to one needs the same change to the other and to SAMPLE_SIZE.
const uint16_t DESCRIPTORS[2 * DESCRIPTOR_WORDS] = {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000};

namespace {

// Grows an accounted array to hold at least need elements.
template <typename T>
bool reserve(T*& array, size_t& room, size_t need, const char* tag) {
    if (need <= room) return true;
    // Doubles from 64 until need fits: an empty array asked for 768 bytes goes 64, 128, 256, 512,
    // 1024.
    size_t grown = room ? room * 2 : 64;
    while (grown < need) grown *= 2;
    void* p = MEM_REALLOC(array, grown * sizeof(T), tag);
    // On failure array and room keep their old values, so the elements already held stay usable
    // and clear() can still free them.
    if (!p) return false;
    array = static_cast<T*>(p);
    room = grown;
    return true;
}

// The samples of count records of a format.
template <uint8_t Format>
void writeSamples(const uint8_t* r, uint32_t count, const ildafile::Palette& palette, uint8_t* p) {
    // The format is a template argument, so the choice of decoder falls once per message and not
    // once per point. Input advances by the format's record size, output by 7 bytes whatever the
    // format.
    constexpr unsigned size = ildafile::recordSize(Format);
    for (uint32_t i = 0; i < count; i++, r += size, p += SAMPLE_SIZE) {
        ildafile::Point pt = ildafile::decodePointAs<Format>(r, palette);
        memcpy(p, r, 4);  // X and Y: 16-bit big-endian in the record and in the sample
        p[4] = pt.red;
        p[5] = pt.green;
        p[6] = pt.blue;
    }
}

}  // namespace

// ---- index ---------------------------------------------------------------------------------

Index::~Index() { clear(); }

void Index::clear() {
    if (frames_) MEM_FREE(frames_);
    if (palettes_) MEM_FREE(palettes_);
    if (rgb_) MEM_FREE(rgb_);
    frames_ = nullptr;
    palettes_ = nullptr;
    rgb_ = nullptr;
    // The room counters go to zero together with the pointers; otherwise reserve() would take a
    // freed array for one with space left.
    frameCount_ = frameRoom_ = paletteCount_ = paletteRoom_ = rgbSize_ = rgbRoom_ = 0;
    summary_ = Summary{};
    scan_ = ildafile::ScanResult{};
}

bool Index::load(RecordWindow& file, int64_t length, ErrorText* err) {
    clear();
    // Starts at the top so that the first frame's point count replaces it in frame().
    summary_.minPoints = UINT32_MAX;
    if (!ildafile::scan(file, length, *this, &scan_, err)) {
        // A scan can fail after some sections were already delivered, so the entries gathered up
        // to then are dropped.
        clear();
        return false;
    }
    return true;
}

ildafile::Palette Index::palette(int32_t id) const {
    // Covers -1, the mark for a frame without a file palette, and also an id past the end.
    if (id < 0 || (size_t)id >= paletteCount_) return ildafile::defaultPalette();
    return ildafile::Palette{rgb_ + palettes_[id].offset, palettes_[id].count};
}

bool Index::palette(const ildafile::SectionHeader&, int64_t fp, const uint8_t* rgb, unsigned count, ErrorText* err) {
    // Both arrays get their room before anything is written, so a failed allocation leaves
    // palettes_ and rgb_ in step.
    if (!reserve(palettes_, paletteRoom_, paletteCount_ + 1, "ildaPalettes") ||
        !reserve(rgb_, rgbRoom_, rgbSize_ + 3 * count, "ildaColours"))
        return err->set("Palette at byte %lld: allocation failed", (long long)fp);
    memcpy(rgb_ + rgbSize_, rgb, 3 * count);
    // Stores an offset and not a pointer, because a later reserve() may move rgb_. After a first
    // palette of 256 colours the next one starts at offset 768.
    palettes_[paletteCount_++] = PaletteRef{(uint32_t)rgbSize_, (uint16_t)count};
    rgbSize_ += 3 * count;
    summary_.formats |= 1u << ildafile::FORMAT_PALETTE;
    summary_.palettes++;
    return true;
}

bool Index::frame(const ildafile::SectionHeader& h, int64_t fp, int64_t recordsFP, unsigned points, ErrorText* err) {
    if (!reserve(frames_, frameRoom_, frameCount_ + 1, "ildaFrames"))
        return err->set("Frame at byte %lld: allocation failed", (long long)fp);
    // Indexed colours come from the last palette before the frame.
    int32_t palette = ildafile::isIndexedFormat(h.format) ? (int32_t)paletteCount_ - 1 : -1;
    // With two palettes read so far an indexed frame gets palette 1; before the first palette the
    // subtraction gives -1, which Index::palette answers with the default.
    frames_[frameCount_++] = Frame{recordsFP, points, h.number, h.format, h.projector, palette};
    Summary& s = summary_;
    s.formats |= 1u << h.format;
    s.points += points;
    if (points < s.minPoints) s.minPoints = points;
    if (points > s.maxPoints) s.maxPoints = points;
    // Projector 10 sets bit 2 of byte 1.
    s.projectors[h.projector / 8] |= (uint8_t)(1u << (h.projector % 8));
    if (ildafile::isIndexedFormat(h.format)) {
        s.indexedFrames++;
        if (palette < 0) s.defaultPaletteFrames++;
    }
    noteName(h.name, false);
    noteName(h.company, true);
    return true;
}

void Index::noteName(const char* name, bool company) {
    if (!name[0]) return;
    unsigned& n = company ? summary_.companyNames : summary_.frameNames;
    char(*names)[ildafile::NAME_SIZE + 1] = company ? summary_.companyName : summary_.frameName;
    for (unsigned i = 0; i < n; i++)
        if (strcmp(names[i], name) == 0) return;
    // Reached only by a name not yet in the list, so a repeat of a listed name doesn't raise the
    // "more" flag when the list is full.
    if (n == SUMMARY_NAMES) {
        (company ? summary_.moreCompanyNames : summary_.moreFrameNames) = true;
        return;
    }
    // Copies the whole fixed-size field, so name must point to a buffer of NAME_SIZE + 1 bytes,
    // not just to a short string.
    memcpy(names[n++], name, ildafile::NAME_SIZE + 1);
}

// ---- timeline ------------------------------------------------------------------------------

bool Timeline::matches(size_t i) const { return projector_ < 0 || index_->frame(i).projector == projector_; }

// The frame count stands for "none". With five frames of which 1 and 3 match, the one after 3 is 1
// when wrapping and 5 otherwise; a single matching frame wraps to itself.
size_t Timeline::nextFrame(size_t i, bool wrap) const {
    size_t n = index_->frameCount();
    for (size_t k = i + 1; k < n; k++)
        if (matches(k)) return k;
    return wrap && frames_ ? firstFrame_ : n;
}

void Timeline::setup(const Index* index, int projector, const Settings& settings) {
    index_ = index;
    projector_ = projector;
    settings_ = settings;
    // The rate is a divisor in pointsTimeUS, so zero can't be let through. A repeat of zero would
    // never equal the count that next() raises before comparing.
    if (settings_.pointRate == 0) settings_.pointRate = DEFAULT_POINT_RATE;
    if (settings_.repeat == 0) settings_.repeat = 1;
    frames_ = 0;
    passPoints_ = 0;
    // Stays at the frame count when no frame matches, which lets the loops starting from
    // firstFrame_ end at once.
    firstFrame_ = index->frameCount();
    for (size_t i = 0; i < index->frameCount(); i++) {
        if (!matches(i)) continue;
        if (frames_++ == 0) firstFrame_ = i;
        passPoints_ += (uint64_t)index->frame(i).points * settings_.repeat;
    }
    // Setup alone yields no pieces; position() has to follow.
    more_ = false;
}

// Finds the target by point number. The first estimate rounds down and can be one short: at 30000
// points per second, target 33 gives 0, but point 1 is shown at 33 microseconds, so the loops
// below correct it. Stream time then counts from the target itself, not from the start of the
// frame found.
void Timeline::position(int64_t targetUS) {
    more_ = false;
    played_ = 0;
    point_ = 0;
    shown_ = 0;
    configSent_ = false;
    if (frames_ == 0) return;
    if (targetUS < 0) targetUS = 0;
    baseUS_ = targetUS;
    // The point shown at the target: the last whose time is at or before it.
    uint64_t p = (uint64_t)targetUS * settings_.pointRate / 1000000u;
    while (pointsTimeUS(p + 1) <= targetUS) p++;
    while (p > 0 && pointsTimeUS(p) > targetUS) p--;
    // Looping folds the point into one pass: with 800 points per pass, point 1000 becomes 200.
    if (p >= passPoints_) {
        if (!settings_.loop) return;
        p %= passPoints_;
    }
    for (size_t i = firstFrame_; i < index_->frameCount(); i = nextFrame(i, false)) {
        uint64_t span = (uint64_t)index_->frame(i).points * settings_.repeat;
        if (p < span) {
            frame_ = i;
            // A 300-point frame shown twice spans 600 points, so point 450 lands in its second
            // showing and shown_ becomes 1. point_ stays 0, so that showing starts from its first
            // point.
            shown_ = (uint32_t)(p / index_->frame(i).points);
            more_ = true;
            return;
        }
        p -= span;
    }
}

bool Timeline::next(Piece* out) {
    if (!more_) return false;
    const Frame& f = index_->frame(frame_);
    uint32_t count = f.points - point_;
    if (count > MOST_POINTS_PER_MESSAGE) count = MOST_POINTS_PER_MESSAGE;
    // Taken before played_ grows. Durations are differences of running times, so rounding doesn't
    // pile up: at 30000 points per second, three pieces of 200 points starting at time 0 last
    // 6666, 6667 and 6667 microseconds.
    int64_t start = timeUS();
    int64_t end = baseUS_ + pointsTimeUS(played_ + count);
    out->frame = frame_;
    out->first = point_;
    out->count = count;
    out->timeUS = start;
    out->durationUS = (uint32_t)(end - start);
    // The comparison is strict: a piece exactly 250000 microseconds after the last configuration
    // goes without one.
    out->config = !configSent_ || start - configUS_ > (int64_t)CONFIG_INTERVAL_US;
    if (out->config) {
        configSent_ = true;
        configUS_ = start;
    }
    played_ += count;
    point_ += count;
    // A piece never crosses a frame's end: 500 points give pieces of 200, 200 and 100.
    if (point_ == f.points) {
        point_ = 0;
        if (++shown_ == settings_.repeat) {
            shown_ = 0;
            frame_ = nextFrame(frame_, settings_.loop);
            if (frame_ >= index_->frameCount()) more_ = false;
        }
    }
    // Known only after the step forward. A looping timeline finds a next frame each time, so none
    // of its pieces is marked last.
    out->last = !more_;
    return true;
}

// ---- reading ------------------------------------------------------------------------------

RecordWindow::~RecordWindow() { release(); }

void RecordWindow::attach(idnfile::FileAccess* file, int64_t length) {
    file_ = file;
    mapped_ = nullptr;
    length_ = length;
    // Empties the window but keeps its buffer; otherwise bytes of the previous file could answer a
    // read of the new one.
    start_ = end_ = 0;
}

void RecordWindow::attachMapped(const uint8_t* bytes, int64_t length) {
    file_ = nullptr;
    mapped_ = bytes;
    length_ = length;
    start_ = end_ = 0;
}

bool RecordWindow::reserve() {
    // Does nothing when a buffer exists. view() calls this as well, so reserving early only moves
    // the allocation away from the first read.
    if (!bytes_ && !mapped_) bytes_ = static_cast<uint8_t*>(MEM_MALLOC(kSize, "ildaRecords"));
    return bytes_ || mapped_;
}

void RecordWindow::release() {
    if (bytes_) MEM_FREE(bytes_);
    bytes_ = nullptr;
    start_ = end_ = 0;
}

const uint8_t* RecordWindow::view(int64_t fp, size_t n, ErrorText* err) {
    if (mapped_) {
        // Compares against the remaining length instead of adding fp and n, which could overflow.
        if (fp < 0 || fp > length_ || (int64_t)n > length_ - fp)
            return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n), nullptr;
        return mapped_ + fp;
    }
    if (!file_) return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n), nullptr;
    // The whole range has to lie in the window; otherwise it is refilled starting at fp, so a step
    // backwards costs a new read.
    if (fp < start_ || fp + (int64_t)n > end_) {
        if (n > kSize) return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n), nullptr;
        if (!reserve()) return err->set("Record buffer allocation failed"), nullptr;
        int64_t want = length_ - fp < (int64_t)kSize ? length_ - fp : (int64_t)kSize;
        // Near the end the window shrinks to what is left, but not below the request, so a read
        // past the end reaches the file as asked and isn't silently shortened.
        if (want < (int64_t)n) want = (int64_t)n;
        // Marked empty before the read, since a failed read may have overwritten part of the
        // buffer.
        start_ = end_ = 0;
        if (!file_->read(fp, bytes_, (size_t)want, err)) return nullptr;
        start_ = fp;
        end_ = fp + want;
    }
    return bytes_ + (fp - start_);
}

bool RecordWindow::read(int64_t fp, void* out, size_t n, ErrorText* err) {
    // Requests larger than the window go straight to the file and leave the window's content as it
    // was.
    if (n > kSize && !mapped_)
        return file_ ? file_->read(fp, out, n, err) : err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n);
    const uint8_t* bytes = view(fp, n, err);
    if (!bytes) return false;
    memcpy(out, bytes, n);
    return true;
}

// ---- messages ------------------------------------------------------------------------------

unsigned messageSize(const Piece& piece) {
    // 200 points with the routing take 8 + 4 + 16 + 4 + 1400 = 1432 bytes. A closing piece without
    // routing needs only the configuration header, not the descriptors.
    unsigned config = piece.config ? IDN_CHANNEL_CONFIG_HEADER_SIZE + 4u * DESCRIPTOR_WORDS
                                   : (piece.last ? IDN_CHANNEL_CONFIG_HEADER_SIZE : 0u);
    return IDN_CHANNEL_MSG_HEADER_SIZE + config + IDN_SAMPLE_CHUNK_HEADER_SIZE + piece.count * SAMPLE_SIZE;
}

bool buildMessage(RecordWindow& file, const Index& index, const Piece& piece, uint8_t channelID, uint8_t serviceID,
                  uint8_t* m, ErrorText* err) {
    const Frame& f = index.frame(piece.frame);
    unsigned recordSize = ildafile::recordSize(f.format);
    const uint8_t* records =
        file.view(f.recordsFP + (int64_t)piece.first * recordSize, (size_t)piece.count * recordSize, err);
    // The records are fetched before the first byte is written, so a failed read leaves the output
    // untouched.
    if (!records) return false;
    unsigned size = messageSize(piece);
    bool configHeader = piece.config || piece.last;
    uint16_t contentID =
        (uint16_t)(IDNFLG_CONTENTID_CHANNELMSG | (configHeader ? IDNFLG_CONTENTID_CONFIG : 0) |
                   ((unsigned)channelID << IDNSHIFT_CONTENTID_CHANNELID) | IDNVAL_CHUNKTYPE_LASER_WAVE);
    // The header carries the low 32 bits of the stream time, which wrap after about 71.6 minutes.
    idnPutMessageHeader(m, (uint16_t)size, contentID, (uint32_t)piece.timeUS);
    uint8_t* p = m + IDN_CHANNEL_MSG_HEADER_SIZE;
    if (configHeader) {
        // Both flags are set when one piece carries the routing and ends the show. A close without
        // routing announces zero descriptor words.
        uint8_t flags = (uint8_t)((piece.config ? IDNFLG_CHNCFG_ROUTING : 0) | (piece.last ? IDNFLG_CHNCFG_CLOSE : 0));
        idnWriteChannelConfig(m, IDNHDR_CHANNEL_CONFIG{(uint8_t)(piece.config ? (unsigned)DESCRIPTOR_WORDS : 0u), flags,
                                                       serviceID, SERVICE_MODE});
        p += IDN_CHANNEL_CONFIG_HEADER_SIZE;
        if (piece.config) {
            for (unsigned i = 0; i < 2 * DESCRIPTOR_WORDS; i++, p += 2) putBE16(p, DESCRIPTORS[i]);
        }
    }
    // The duration has 24 bits; 200 points at 1000 per second last 200000 microseconds and fit
    // well.
    putBE32(p, piece.durationUS & 0x00FFFFFFu);  // chunk flags 0, duration
    p += IDN_SAMPLE_CHUNK_HEADER_SIZE;
    ildafile::Palette palette = index.palette(f.palette);
    switch (f.format) {
    case ildafile::FORMAT_3D_INDEXED:
        writeSamples<ildafile::FORMAT_3D_INDEXED>(records, piece.count, palette, p);
        break;
    case ildafile::FORMAT_2D_INDEXED:
        writeSamples<ildafile::FORMAT_2D_INDEXED>(records, piece.count, palette, p);
        break;
    case ildafile::FORMAT_3D_TRUE: writeSamples<ildafile::FORMAT_3D_TRUE>(records, piece.count, palette, p); break;
    // Whatever has no case of its own is decoded as 2D true colour, so a new format needs its own
    // case here.
    default: writeSamples<ildafile::FORMAT_2D_TRUE>(records, piece.count, palette, p); break;
    }
    return true;
}

}  // namespace ildashow
