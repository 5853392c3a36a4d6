// ILDA Image Data Transfer Format files (.ild): a sequence of sections, each
// a 32-byte header ("ILDA", format code, frame or palette name, company
// name, record count, frame number, total frames, projector number) and its
// records. Formats 0 and 1 are 3D and 2D points with indexed colours,
// format 2 a palette (red, green, blue per entry), formats 4 and 5 3D and 2D
// points with true colours stored blue, green, red. A header with 0 records
// ends the file. All numbers are big-endian.
//
// This is the codec only: the layout, the header check with its fault
// texts, the point decoder (palette lookup, blanking, Z dropped) and a
// scanner that walks the sections of a file through a FileAccess and tells
// a visitor about every palette and frame. It allocates nothing and knows no
// driver. Any thread may call it; the caller serialises access to a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/IDNFileFormat.h"

namespace ildafile {

using ErrorText = idnfile::ErrorText;

enum : unsigned {
    HEADER_SIZE = 32,
    NAME_SIZE = 8,  // frame (or palette) and company names
    MAX_PALETTE_ENTRIES = 256,
    DEFAULT_PALETTE_ENTRIES = 64,
};

enum : uint8_t {
    FORMAT_3D_INDEXED = 0,
    FORMAT_2D_INDEXED = 1,
    FORMAT_PALETTE = 2,
    FORMAT_3D_TRUE = 4,
    FORMAT_2D_TRUE = 5,
};

// Status byte of a point record.
enum : uint8_t { STATUS_LAST_POINT = 0x80, STATUS_BLANKED = 0x40 };

// Field offsets of the section header.
enum : unsigned {
    HDR_OFS_SIGNATURE = 0,
    HDR_OFS_FORMAT = 7,
    HDR_OFS_NAME = 8,
    HDR_OFS_COMPANY = 16,
    HDR_OFS_RECORDS = 24,
    HDR_OFS_NUMBER = 26,
    HDR_OFS_TOTAL = 28,
    HDR_OFS_PROJECTOR = 30,
};

struct SectionHeader {
    uint8_t format;
    char name[NAME_SIZE + 1];     // trailing blanks and NULs removed
    char company[NAME_SIZE + 1];  // likewise
    uint16_t records;
    uint16_t number;  // frame or palette number
    uint16_t total;   // total frames of the sequence (0 for a palette)
    uint8_t projector;
};

// Bytes per record of a format code; 0 for a code that is not 0, 1, 2, 4, 5.
constexpr unsigned recordSize(uint8_t format) {
    return format == FORMAT_3D_INDEXED   ? 8
           : format == FORMAT_2D_INDEXED ? 6
           : format == FORMAT_PALETTE    ? 3
           : format == FORMAT_3D_TRUE    ? 10
           : format == FORMAT_2D_TRUE    ? 8
                                         : 0;
}
inline bool isPointFormat(uint8_t format) { return format != FORMAT_PALETTE && recordSize(format) != 0; }
inline bool isIndexedFormat(uint8_t format) { return format == FORMAT_3D_INDEXED || format == FORMAT_2D_INDEXED; }

// The 32 header bytes of the section at fp: signature ("Wrong signature at
// byte %lld: ...") and format code ("Unknown format code %u at byte %lld",
// the position of the code).
bool readHeader(const uint8_t* bytes, int64_t fp, SectionHeader* out, ErrorText* err);
// 32 bytes; names are cut at 8 characters and padded with blanks.
void writeHeader(uint8_t* bytes, const SectionHeader& header);

// A palette: count entries of red, green, blue bytes.
struct Palette {
    const uint8_t* rgb;
    unsigned count;
};
// The de facto 64-colour palette of players, for files without one.
Palette defaultPalette();

// A point as a 2D player shows it: the file's X and Y, the status byte, and
// the colour after the palette. Blanked points, and indexed points whose
// index lies beyond the palette, have all colours 0.
struct Point {
    int16_t x, y;
    uint8_t status;
    uint8_t red, green, blue;
    bool blanked() const { return (status & STATUS_BLANKED) != 0; }
    bool lastPoint() const { return (status & STATUS_LAST_POINT) != 0; }
};

// One record of a point format (recordSize(format) bytes).
Point decodePoint(const uint8_t* record, uint8_t format, const Palette& palette);

// The same for a format known at compile time, for loops over a frame's
// records (FORMAT_3D_INDEXED, FORMAT_2D_INDEXED, FORMAT_3D_TRUE, FORMAT_2D_TRUE).
template <uint8_t Format>
inline Point decodePointAs(const uint8_t* r, const Palette& palette) {
    Point p;
    p.x = (int16_t)(r[0] << 8 | r[1]);
    p.y = (int16_t)(r[2] << 8 | r[3]);
    // 3D records carry Z after Y: a 2D player drops it.
    const uint8_t* rest = r + (Format == FORMAT_3D_INDEXED || Format == FORMAT_3D_TRUE ? 6 : 4);
    p.status = rest[0];
    // Without branches: blanked points and indexes beyond the palette mask
    // their colours to 0.
    uint8_t lit = (uint8_t)((rest[0] & STATUS_BLANKED) ? 0 : 0xFF);
    if (Format == FORMAT_3D_INDEXED || Format == FORMAT_2D_INDEXED) {
        static const uint8_t dark[3] = {0, 0, 0};
        unsigned index = rest[1];
        const uint8_t* c = index < palette.count ? palette.rgb + 3 * index : dark;
        p.red = c[0] & lit, p.green = c[1] & lit, p.blue = c[2] & lit;
    } else {
        p.blue = rest[1] & lit, p.green = rest[2] & lit, p.red = rest[3] & lit;
    }
    return p;
}

// ---- walking a file ------------------------------------------------------------

// Told about every section as the scanner reaches it.
class Visitor {
public:
    // A palette section: its first count entries (at most 256) at rgb.
    virtual bool palette(const SectionHeader& header, int64_t fp, const uint8_t* rgb, unsigned count,
                         ErrorText* err) = 0;
    // A frame section whose records start at recordsFP. points is the
    // number of whole records the file holds: less than header.records when
    // the file ends early (the last section then).
    virtual bool frame(const SectionHeader& header, int64_t fp, int64_t recordsFP, unsigned points,
                       ErrorText* err) = 0;

protected:
    ~Visitor() = default;
};

struct ScanResult {
    unsigned sections;     // palettes and frames
    unsigned frames;
    bool endSection;       // ended by a header with 0 records
    int64_t endFP;         // byte after the last section read (the end section included)
    // A frame cut short by the end of the file (its header's position), or
    // a partial section header at the end; -1 when the file is whole.
    int64_t truncatedFP;
    unsigned truncatedPoints;    // whole records of the cut frame
    unsigned truncatedDeclared;  // records its header declares
};

// Walks the sections of a file of length bytes. Refusals (false, err
// naming the byte position): a wrong signature, an unknown format code, a
// palette whose record count runs past the end of the file, a file without
// frames ("No frames: the file ends at byte %lld"), or what the visitor
// refuses. A frame whose records run past the end, or a partial header at
// the end, ends the scan with truncatedFP set: the frame counts with the
// records that are there (a frame with none is left out).
bool scan(idnfile::FileAccess& file, int64_t length, Visitor& visitor, ScanResult* out, ErrorText* err);

}  // namespace ildafile
