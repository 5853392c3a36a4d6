/*
 * Formats text by walking the format string, copying plain characters and handing each conversion
 * to snprintf with an argument fetched from the list. Output carries the position through both
 * paths and keeps counting after the buffer is full, which is how the length of the whole text is
 * returned. Pointers are first turned into text and then printed as a string.
 */
#include "platform/textformat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// The C runtime writes %p as zero-padded hex without a prefix. Each
// conversion is written here one at a time through snprintf, %p in the
// GNU form.

namespace {

// length counts the characters of the whole text, so it can pass size. Once it has, at() gives
// null and room() gives 0, and snprintf then only measures.
struct Output {
    char* buffer;
    size_t size;
    size_t length;
    char* at() { return buffer && length < size ? buffer + length : nullptr; }
    size_t room() const { return buffer && length < size ? size - length : 0; }
    void put(char c) {
        // One byte is kept back for the terminating zero.
        if (buffer && length + 1 < size) buffer[length] = c;
        length++;
    }
};

// Passes the '*' values ahead of the argument, as snprintf expects them. T must be the promoted
// type the conversion names.
template <class T>
int writeOne(Output* out, const char* conversion, const int* stars, int starCount, T value) {
    int n;
    if (starCount == 0)
        n = snprintf(out->at(), out->room(), conversion, value);
    else if (starCount == 1)
        n = snprintf(out->at(), out->room(), conversion, stars[0], value);
    else
        n = snprintf(out->at(), out->room(), conversion, stars[0], stars[1], value);
    // snprintf returns the untruncated length. With size 8, "ab%d" and 123456, only "12345" fits
    // after "ab", yet length becomes 8.
    if (n > 0) out->length += (size_t)n;
    return n;
}

}  // namespace

int textFormat(char* buffer, size_t size, const char* format, va_list args) {
    Output out{buffer, size, 0};
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.put('%');
            p += 2;
            continue;
        }
        // One conversion: %[flags][width][.precision][length]type.
        char conversion[32];
        size_t n = 0;
        int stars[2];
        int starCount = 0;
        conversion[n++] = *p++;
        while (*p && strchr("-+ #0123456789.*hljztL", *p)) {
            if (*p == '*') {
                if (starCount == 2) return -1;
                // Width and precision must be taken from the list here, before the value, because
                // that is the order they were passed in.
                stars[starCount++] = va_arg(args, int);
            }
            // Leaves room for the type letter and the zero: the last accepted character makes n
            // 30, so those two land at 30 and 31.
            if (n + 2 >= sizeof conversion) return -1;
            conversion[n++] = *p++;
        }
        char type = *p++;
        if (!type) return -1;
        conversion[n++] = type;
        conversion[n] = 0;
        // Skips flags, width and precision, so "%-8llu" leaves "llu" for the length tests.
        const char* lengthAt = conversion + 1 + strspn(conversion + 1, "-+ #0123456789.*");
        // long is 32 bits on Windows, while size_t and ptrdiff_t are 64 bits in a 64-bit program,
        // so z, t and j are read as long long.
        bool longLong = strstr(lengthAt, "ll") || strchr(lengthAt, 'j') || strchr(lengthAt, 'z') ||
                        strchr(lengthAt, 't');
        bool isLong = !longLong && strchr(lengthAt, 'l');
        int rc;
        switch (type) {
        case 'd':
        case 'i':
            rc = longLong ? writeOne(&out, conversion, stars, starCount, va_arg(args, long long))
                 : isLong ? writeOne(&out, conversion, stars, starCount, va_arg(args, long))
                          : writeOne(&out, conversion, stars, starCount, va_arg(args, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            rc = longLong ? writeOne(&out, conversion, stars, starCount, va_arg(args, unsigned long long))
                 : isLong ? writeOne(&out, conversion, stars, starCount, va_arg(args, unsigned long))
                          : writeOne(&out, conversion, stars, starCount, va_arg(args, unsigned));
            break;
        case 'c':
            rc = writeOne(&out, conversion, stars, starCount, va_arg(args, int));
            break;
        case 's':
            rc = writeOne(&out, conversion, stars, starCount, va_arg(args, const char*));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            rc = strchr(lengthAt, 'L') ? writeOne(&out, conversion, stars, starCount, va_arg(args, long double))
                                       : writeOne(&out, conversion, stars, starCount, va_arg(args, double));
            break;
        case 'p': {
            void* pointer = va_arg(args, void*);
            char text[24];
            if (pointer)
                snprintf(text, sizeof text, "0x%llx", (unsigned long long)(uintptr_t)pointer);
            else
                snprintf(text, sizeof text, "(nil)");
            // Replacing the letter keeps flags and width: "%12p" becomes "%12s" and pads the
            // finished text.
            conversion[n - 1] = 's';
            rc = writeOne(&out, conversion, stars, starCount, static_cast<const char*>(text));
            break;
        }
        // The type of an unknown conversion's argument is unknown too, so the list could not be
        // read any further.
        default:
            return -1;
        }
        if (rc < 0) return rc;
    }
    // Ends the text at its length or, when it was cut, in the last byte of the buffer.
    if (buffer && size) buffer[out.length < size ? out.length : size - 1] = 0;
    return (int)out.length;
}
