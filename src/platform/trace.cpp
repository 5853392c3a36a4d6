/*
 * Turns printf-style messages into a growing fault text or into single log lines. Both paths run a
 * print callback twice, first without memory to learn the length, then into a buffer of that
 * length plus a terminator, and drop the result if the lengths differ. Fault messages are joined
 * in env->faultText by log_addMessage, while log lines pass through LogWriter::addMessage to
 * writeLog; logFault carries a collected fault text over to the log. TracePrinter formats nothing
 * and forwards its arguments to the environment's trace function.
 */
#include "platform/trace.h"

#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "platform/textformat.h"

// ---- log buffer -------------------------------------------------------------

namespace {
// Bytes in front of the text; each allocation is this plus the text size, terminator included.
const size_t kLogHeader = offsetof(LOG_BUFFER, text);
}

int log_printMsgAt(char* buffer, unsigned size, const char* format, va_list args) {
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and the caller can pass the same args
    // again for the second pass.
    va_copy(copy, args);
    int n = buffer ? textFormat(buffer, size, format, copy) : textFormat(nullptr, 0, format, copy);
    va_end(copy);
    return n;
}

void log_reset(LOG_BUFFER** buffer) {
    if (buffer && *buffer) {
        MEM_FREE(*buffer);
        *buffer = nullptr;
    }
}

// Returns the length of the added message, without separators. A message that is empty or fails to
// measure leaves the buffer untouched, but a failure after that, in allocation or printing,
// discards all text collected so far.
int log_addMessage(char** out, LOG_BUFFER** buffer, uint32_t flags, LOG_PRINT_FUNC print, void* context) {
    if (!buffer) return -1;
    int n = print(context, nullptr, 0);
    if (n <= 0) return n;
    LOG_BUFFER* b = *buffer;
    uint32_t at;
    uint32_t newSize;
    bool inserting = false;
    if (!b || b->size == 0) {
        newSize = (uint32_t)n + 1;
        b = static_cast<LOG_BUFFER*>(MEM_REALLOC(b, kLogHeader + newSize, "logBuffer"));
        if (!b) {
            log_reset(buffer);
            return -1;
        }
        b->flags = 0;
        b->insertion = 0;
        at = 0;
    } else if (flags & LOGMSG_APPEND) {
        // One blank line separates blocks, whether the old text or the new message carries the
        // end-of-block flag.
        uint32_t sep = ((b->flags & LOGMSG_END_BLOCK) || (flags & LOGMSG_END_BLOCK)) ? 1 : 0;
        newSize = b->size + (uint32_t)n + 1 + sep;
        LOG_BUFFER* grown = static_cast<LOG_BUFFER*>(MEM_REALLOC(b, kLogHeader + newSize, "logBuffer"));
        if (!grown) {
            log_reset(buffer);
            return -1;
        }
        b = grown;
        // b->size still holds the old size here. Appending "de" to "abc" (size 4) gives newSize 7:
        // the terminator at 3 becomes a newline and the message starts at 4.
        uint32_t end = b->size - 1;  // the old terminator
        b->text[end] = '\n';
        if (sep) {
            b->text[end + 1] = '\n';
            b->flags &= ~(uint32_t)LOGMSG_END_BLOCK;
        }
        at = end + 1 + sep;
        // Later inserts go in front of this message, not in front of the whole text.
        b->insertion = at;
    } else if (flags & LOGMSG_INSERT) {
        // The 3 extra bytes are a newline and two spaces of indent for the text pushed back.
        // Inserting "xy" before "abc" gives "xy", a newline and "  abc", 9 bytes with the
        // terminator.
        newSize = b->size + (uint32_t)n + 3;
        LOG_BUFFER* grown = static_cast<LOG_BUFFER*>(MEM_REALLOC(b, kLogHeader + newSize, "logBuffer"));
        if (!grown) {
            log_reset(buffer);
            return -1;
        }
        // The insertion point stays put, so a further insert lands in front of this one.
        b = grown;
        at = b->insertion;
        inserting = true;
        memmove(b->text + at + n + 3, b->text + at, b->size - at);
    } else {
        // Text exists already and the flags name no place for the message: refused, with the old
        // text kept.
        return -1;
    }
    *buffer = b;
    int written = print(context, b->text + at, (unsigned)n + 1);
    // A different length would leave a gap or a cut message inside the text, so the whole buffer
    // goes.
    if (written != n) {
        log_reset(buffer);
        return -1;
    }
    // Done after printing, because the message's own terminator falls on text[at + n] and would
    // end the text there.
    if (inserting) {
        b->text[at + n] = '\n';
        b->text[at + n + 1] = ' ';
        b->text[at + n + 2] = ' ';
    }
    b->size = newSize;
    if (flags & LOGMSG_END_BLOCK) b->flags |= LOGMSG_END_BLOCK;
    // Points into the buffer, so it holds only until the next message reallocates it or a reset
    // frees it.
    if (out) *out = b->text + at;
    return n;
}

namespace {

// A log message behind a prefix of at most N - 1 characters. skipEmpty: an
// empty message gives no text at all (not even the prefix).
template <unsigned N>
struct PrefixedPrint {
    char prefix[N];
    int prefixLen;
    const char* format;
    // Must point to a va_list that outlives both print passes.
    va_list* args;
    bool skipEmpty;
};

template <unsigned N>
int printPrefixed(void* context, char* area, unsigned size) {
    PrefixedPrint<N>* p = static_cast<PrefixedPrint<N>*>(context);
    // With skipEmpty the message is measured in the writing pass too, so that an empty one never
    // leaves a lone prefix in area.
    if (!area || p->skipEmpty) {
        int n = log_printMsgAt(nullptr, 0, p->format, *p->args);
        if (n < 0 || (n == 0 && p->skipEmpty)) return n;
        if (!area) return p->prefixLen + n;
    }
    // At least the terminator must fit behind the prefix.
    if (size <= (unsigned)p->prefixLen) return -1;
    memcpy(area, p->prefix, (size_t)p->prefixLen);
    int n = log_printMsgAt(area + p->prefixLen, size - (unsigned)p->prefixLen, p->format, *p->args);
    return n < 0 ? n : p->prefixLen + n;
}

typedef PrefixedPrint<160> FaultPrint;
typedef PrefixedPrint<80> LinePrint;

}  // namespace

int log_addFaultMessage(IDD_ENV* env, uint32_t flags, const char* format, va_list args, char** out) {
    FaultPrint f;
    va_list copy;
    va_copy(copy, args);
    f.format = format ? format : "";
    f.args = &copy;
    f.skipEmpty = false;
    // With fault code 7, a chain start without the raise flag and frames a and b, the prefix
    // becomes "{CF(7)|a|b} ". At most three frames are named, starting from traceTop.
    int len = snprintf(f.prefix, sizeof f.prefix, "{%s%s(%d)", (flags & LOGMSG_CHAIN_START) ? "C" : "",
                       (flags & LOGMSG_RAISE) ? "R" : "F", env->faultCode);
    const IDD_ENV_TRACE_FRAME* frame = env->traceTop;
    for (int i = 0; i < 3 && frame && len < (int)sizeof f.prefix; i++, frame = frame->parent)
        len += snprintf(f.prefix + len, sizeof f.prefix - (size_t)len, "|%s", frame->name ? frame->name : "");
    if (len < (int)sizeof f.prefix) len += snprintf(f.prefix + len, sizeof f.prefix - (size_t)len, "} ");
    // snprintf returns the length it wanted, which can exceed the array; only 159 characters are
    // really there.
    if (len >= (int)sizeof f.prefix) len = (int)sizeof f.prefix - 1;
    f.prefixLen = len;
    int n = log_addMessage(out, &env->faultText, flags, printPrefixed<160>, &f);
    va_end(copy);
    return n;
}

// ---- log writers ----------------------------------------------------------

void LogWriter::logMessage(uint32_t timeUS, uint8_t type, char typeChar, const char* ident, const char* frameName,
                           const char* format, va_list args) {
    if (!format || discards_) return;
    LinePrint l;
    va_list copy;
    va_copy(copy, args);
    l.format = format;
    l.args = &copy;
    l.skipEmpty = true;
    if ((unsigned char)typeChar < ' ') typeChar = '?';
    // Seconds wrap at 100 and the fraction is in hundredths: 123456789 us prints as 23.45.
    l.prefixLen = snprintf(l.prefix, sizeof l.prefix, "[%02u.%02u %c%s] ", (timeUS / 1000000u) % 100u,
                           (timeUS % 1000000u) / 10000u, typeChar, (ident && *ident) ? ident : "???");
    if (frameName && *frameName && l.prefixLen < (int)sizeof l.prefix)
        l.prefixLen += snprintf(l.prefix + l.prefixLen, sizeof l.prefix - (size_t)l.prefixLen, "{%.48s} ", frameName);
    if (l.prefixLen >= (int)sizeof l.prefix) l.prefixLen = (int)sizeof l.prefix - 1;
    addMessage(timeUS, type, printPrefixed<80>, &l);
    va_end(copy);
}

void LogWriter::addMessage(uint32_t timeUS, uint8_t type, LOG_PRINT_FUNC print, void* context) {
    if (discards_) return;
    int n = print(context, nullptr, 0);
    if (n <= 0) return;
    char stackBuf[1024];
    char* buf = stackBuf;
    // Up to 1023 characters fit on the stack with their terminator. Either way the text is gone
    // after writeLog returns, so a writer that needs it longer must copy it.
    if ((size_t)n + 1 > sizeof stackBuf) {
        buf = static_cast<char*>(MEM_MALLOC((size_t)n + 1, "logLine"));
        if (!buf) return;
    }
    if (print(context, buf, (unsigned)n + 1) == n) writeLog(timeUS, type, buf);
    if (buf != stackBuf) MEM_FREE(buf);
}

// The blank type character is printed in front of the ident as it is.
#define WRITER_LINE(method, type)                                                                            \
    void LogWriter::method(uint32_t timeUS, const char* ident, const char* frameName, const char* format, ...) { \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        logMessage(timeUS, type, ' ', ident, frameName, format, args);                                       \
        va_end(args);                                                                                        \
    }
WRITER_LINE(logInfo, LOGLINE_INFO)
WRITER_LINE(logWarning, LOGLINE_WARNING)
WRITER_LINE(logError, LOGLINE_ERROR)

void LogWriter::logFault(uint32_t timeUS, const char* ident, int faultCode, const LOG_BUFFER* faultText) {
    // The collected text wins; the bare code is logged only when there is no text, and code 0
    // without text logs nothing.
    if (faultText && faultText->size)
        logError(timeUS, ident, nullptr, "\n%s\n", faultText->text);
    else if (faultCode != 0)
        logError(timeUS, ident, nullptr, "\nNo trace but faultCode: %d\n", faultCode);
}

void ConsoleLogWriter::writeLog(uint32_t, uint8_t type, const char* text) {
    // Held for the whole call, so lines from several threads reach the console one at a time.
    LightLockGuard guard(lock_);
    if (!coloured_) {
        ::logInfo("%s", text);
        return;
    }
    switch (type) {
        case LOGLINE_ERROR:
            logTextError(text);
            break;
        case LOGLINE_WARNING:
            logTextWarning(text);
            break;
        default:
            logTextInfo(text);
            break;
    }
}

// ---- LogIdent ---------------------------------------------------------------

void LogIdent::setString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = textFormat(text_, sizeof text_, format, args);
    va_end(args);
    if (n < 0) {
        text_[0] = 0;
    } else if (n >= 35) {
        // From 35 characters on, the first 35 are kept and the mark ends the text at 39; the fifth
        // byte copied is the terminator.
        memcpy(text_ + 35, "...>", 5);
    }
}

// ---- TracePrinter -------------------------------------------------------------

int TracePrinter::trace(int op, int code, const char* format, va_list args) {
    if (!env_) return -1;
    return env_->funcs->trace(env_, op, code, format, args);
}

// Variadic arguments cannot be passed on directly, so each method wraps them in a va_list for
// trace. Code 0 stands in where the caller gives none.
#define PRINTER_OP(method, op)                              \
    int TracePrinter::method(const char* format, ...) {     \
        va_list args;                                       \
        va_start(args, format);                             \
        int rc = trace(op, 0, format, args);                \
        va_end(args);                                       \
        return rc;                                          \
    }
// An overload chosen by a leading int, which is passed on as the code.
#define PRINTER_CODE_OP(method, op)                                 \
    int TracePrinter::method(int code, const char* format, ...) {   \
        va_list args;                                               \
        va_start(args, format);                                     \
        int rc = trace(op, code, format, args);                     \
        va_end(args);                                               \
        return rc;                                                  \
    }
PRINTER_OP(raiseFault, TRACEOP_RAISE)
PRINTER_CODE_OP(raiseFault, TRACEOP_RAISE_CODE)
PRINTER_OP(addFollowup, TRACEOP_FOLLOWUP)
PRINTER_CODE_OP(addFollowup, TRACEOP_FOLLOWUP_CODE)
PRINTER_OP(logFatal, TRACEOP_FATAL)
PRINTER_OP(logError, TRACEOP_ERROR)
PRINTER_OP(logWarn, TRACEOP_WARN)
PRINTER_OP(logInfo, TRACEOP_INFO)
PRINTER_OP(logDebug, TRACEOP_DEBUG)
