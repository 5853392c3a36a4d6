/*
 * Converts between the 32 header bytes and SectionHeader, decodes point records, and walks a file
 * section by section. scan loads a header into a stack buffer, has readHeader check it, and sizes
 * the records with recordSize. Palettes then reach the visitor as bytes, but frames only as a file
 * position and a point count, so reading point records and choosing the palette for decodePoint is
 * left to the caller.
 */
#include "shared/ILDAFormat.h"

#include <cstring>

#include "platform/byteorder.h"

namespace ildafile {

namespace {

const uint8_t kDefaultPalette[DEFAULT_PALETTE_ENTRIES * 3] = {
    255, 0,   0,   255, 16,  0,   255, 32,  0,   255, 48,  0,   255, 64,  0,   255, 80,  0,   255, 96,  0,
    255, 112, 0,   255, 128, 0,   255, 144, 0,   255, 160, 0,   255, 176, 0,   255, 192, 0,   255, 208, 0,
    255, 224, 0,   255, 240, 0,   255, 255, 0,   224, 255, 0,   192, 255, 0,   160, 255, 0,   128, 255, 0,
    96,  255, 0,   64,  255, 0,   32,  255, 0,   0,   255, 0,   0,   255, 36,  0,   255, 73,  0,   255, 109,
    0,   255, 146, 0,   255, 182, 0,   255, 219, 0,   255, 255, 0,   227, 255, 0,   198, 255, 0,   170, 255,
    0,   142, 255, 0,   113, 255, 0,   85,  255, 0,   56,  255, 0,   28,  255, 0,   0,   255, 32,  0,   255,
    64,  0,   255, 96,  0,   255, 128, 0,   255, 160, 0,   255, 192, 0,   255, 224, 0,   255, 255, 0,   255,
    255, 32,  255, 255, 64,  255, 255, 96,  255, 255, 128, 255, 255, 160, 255, 255, 192, 255, 255, 224, 255,
    255, 255, 255, 255, 224, 224, 255, 192, 192, 255, 160, 160, 255, 128, 128, 255, 96,  96,  255, 64,  64,
    255, 32,  32,
};

// An 8-byte name field: up to the first NUL, trailing blanks removed,
// bytes outside printable ASCII shown as '?'.
void copyName(char* out, const uint8_t* field) {
    // The length test comes before the byte test because a name filling all 8 bytes has no NUL.
    // out needs NAME_SIZE + 1 bytes for the terminator.
    size_t n = 0;
    while (n < NAME_SIZE && field[n]) n++;
    while (n > 0 && field[n - 1] == ' ') n--;
    for (size_t i = 0; i < n; i++) out[i] = field[i] >= 0x20 && field[i] < 0x7F ? (char)field[i] : '?';
    out[n] = 0;
}

// The blanks go in first, so a short or null name is already padded, and a full 8-character name
// gets no terminator. copyName strips the padding again.
void putName(uint8_t* field, const char* name) {
    memset(field, ' ', NAME_SIZE);
    size_t n = name ? strnlen(name, NAME_SIZE) : 0;
    memcpy(field, name, n);
}

}  // namespace

bool readHeader(const uint8_t* b, int64_t fp, SectionHeader* out, ErrorText* err) {
    if (memcmp(b + HDR_OFS_SIGNATURE, "ILDA", 4) != 0)
        return err->set("Wrong signature at byte %lld: %02X %02X %02X %02X, expected \"ILDA\"", (long long)fp, b[0],
                        b[1], b[2], b[3]);
    uint8_t format = b[HDR_OFS_FORMAT];
    // A size of 0 marks an unknown code. Refusing it here also keeps scan from dividing by zero
    // when it counts the points of a cut frame. Both checks precede the first write to out, so a
    // refused header leaves it unchanged.
    if (recordSize(format) == 0)
        return err->set("Unknown format code %u at byte %lld", format, (long long)(fp + HDR_OFS_FORMAT));
    out->format = format;
    copyName(out->name, b + HDR_OFS_NAME);
    copyName(out->company, b + HDR_OFS_COMPANY);
    out->records = getBE16(b + HDR_OFS_RECORDS);
    out->number = getBE16(b + HDR_OFS_NUMBER);
    out->total = getBE16(b + HDR_OFS_TOTAL);
    out->projector = b[HDR_OFS_PROJECTOR];
    return true;
}

void writeHeader(uint8_t* b, const SectionHeader& h) {
    // Bytes 4 to 6 and byte 31 belong to no field and stay zero from this clearing.
    memset(b, 0, HEADER_SIZE);
    memcpy(b + HDR_OFS_SIGNATURE, "ILDA", 4);
    b[HDR_OFS_FORMAT] = h.format;
    putName(b + HDR_OFS_NAME, h.name);
    putName(b + HDR_OFS_COMPANY, h.company);
    putBE16(b + HDR_OFS_RECORDS, h.records);
    putBE16(b + HDR_OFS_NUMBER, h.number);
    putBE16(b + HDR_OFS_TOTAL, h.total);
    b[HDR_OFS_PROJECTOR] = h.projector;
}

// The table has static storage, so the returned pointer stays valid for the whole run.
Palette defaultPalette() { return Palette{kDefaultPalette, DEFAULT_PALETTE_ENTRIES}; }

Point decodePoint(const uint8_t* r, uint8_t format, const Palette& palette) {
    switch (format) {
    case FORMAT_3D_INDEXED: return decodePointAs<FORMAT_3D_INDEXED>(r, palette);
    case FORMAT_2D_INDEXED: return decodePointAs<FORMAT_2D_INDEXED>(r, palette);
    case FORMAT_3D_TRUE: return decodePointAs<FORMAT_3D_TRUE>(r, palette);
    // Any code not listed above is decoded as 2D true colour, so callers must keep palettes and
    // unknown codes out, for example with isPointFormat.
    default: return decodePointAs<FORMAT_2D_TRUE>(r, palette);
    }
}

bool scan(idnfile::FileAccess& file, int64_t length, Visitor& visitor, ScanResult* out, ErrorText* err) {
    *out = ScanResult{0, 0, false, 0, -1, 0, 0};
    // Position of the next header. It moves by whole sections, and an empty file skips the loop
    // and ends in the "No frames" refusal.
    int64_t fp = 0;
    uint8_t head[HEADER_SIZE];
    uint8_t rgb[MAX_PALETTE_ENTRIES * 3];
    while (fp < length) {
        int64_t left = length - fp;
        if (left < (int64_t)HEADER_SIZE) {
            // A partial header: what there is must still be one.
            size_t n = (size_t)left < 4 ? (size_t)left : 4;
            if (!file.read(fp, head, n, err)) return false;
            // Only the bytes present are compared: a tail of "IL" counts as a truncated header,
            // while a tail of zeros is refused.
            if (memcmp(head, "ILDA", n) != 0) {
                // Clears the signature bytes that were not read, since the message prints all
                // four.
                memset(head + n, 0, 4 - n);
                return err->set("Wrong signature at byte %lld: %02X %02X %02X %02X, expected \"ILDA\"",
                                (long long)fp, head[0], head[1], head[2], head[3]);
            }
            out->truncatedFP = fp;
            break;
        }
        if (!file.read(fp, head, HEADER_SIZE, err)) return false;
        SectionHeader h;
        if (!readHeader(head, fp, &h, err)) return false;
        int64_t recordsFP = fp + HEADER_SIZE;
        // This ends the walk for any known format code. The header counts towards endFP but not
        // towards sections, and bytes after it are not looked at.
        if (h.records == 0) {
            out->endSection = true;
            fp = recordsFP;
            break;
        }
        unsigned size = recordSize(h.format);
        int64_t bytes = (int64_t)h.records * size;
        int64_t held = length - recordsFP;
        if (h.format == FORMAT_PALETTE) {
            if (bytes > held)
                return err->set("Record count runs past the end of the file: palette at byte %lld declares %u "
                                "records of %u bytes, %lld bytes follow",
                                (long long)fp, h.records, size, (long long)held);
            // An index is one byte, so entries past 256 are unreachable. With 300 records, 768
            // bytes are read, yet fp later advances by all 900.
            unsigned count = h.records < MAX_PALETTE_ENTRIES ? (unsigned)h.records : (unsigned)MAX_PALETTE_ENTRIES;
            if (!file.read(recordsFP, rgb, (size_t)count * 3, err)) return false;
            // rgb is overwritten by the next palette section, so a visitor that needs the colours
            // later must copy them.
            if (!visitor.palette(h, fp, rgb, count, err)) return false;
            out->sections++;
        } else {
            unsigned points = h.records;
            if (bytes > held) {
                // Only whole records count: 100 declared records of 8 bytes with 500 bytes left
                // give 62 points, and the last 4 bytes are ignored.
                points = (unsigned)(held / size);
                out->truncatedFP = fp;
                out->truncatedPoints = points;
                out->truncatedDeclared = h.records;
            }
            if (points > 0) {
                if (!visitor.frame(h, fp, recordsFP, points, err)) return false;
                out->sections++;
                out->frames++;
            }
            if (bytes > held) {
                // recordsFP + bytes would lie past the end, so endFP becomes the file length
                // instead.
                fp = length;
                break;
            }
        }
        fp = recordsFP + bytes;
    }
    out->endFP = fp;
    // Checked after the walk, so the visitor may already have received palettes from a file that
    // is then refused.
    if (out->frames == 0) return err->set("No frames: the file ends at byte %lld", (long long)fp);
    return true;
}

}  // namespace ildafile
