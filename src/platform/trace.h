// Trace frames, fault texts and log writers.
//
// Every function that can fail opens a TracePrinter named "Class~method" on
// its environment. A failure raises a fault (negative code plus a message
// naming the innermost frames); callers add follow-ups as the code travels
// up, so the text reads from the outermost context to the first cause.
// Frames, codes and texts belong to one environment and thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/LightLock.h"
#include "platform/console.h"
#include "platform/ddenv.h"

// ---- log buffer: the fault text ------------------------------------------

// One heap block: three words, then the zero-terminated text.
struct LOG_BUFFER {
    uint32_t flags;      // 0x80: the last block ends a fault chain
    uint32_t size;       // bytes of text including the terminating zero
    uint32_t insertion;  // where follow-ups are inserted
    char text[1];
};

// Message flags of log_addMessage.
enum : uint32_t {
    LOGMSG_APPEND = 0x0001,
    LOGMSG_INSERT = 0x0004,
    LOGMSG_END_BLOCK = 0x0080,
    LOGMSG_CHAIN_START = 0x1000,
    LOGMSG_RAISE = 0x2000,
};

// Prints a message into area (size bytes, terminator included) or, with a
// null area, only measures it. Returns the length without the terminator.
typedef int (*LOG_PRINT_FUNC)(void* context, char* area, unsigned size);

int log_addMessage(char** out, LOG_BUFFER** buffer, uint32_t flags, LOG_PRINT_FUNC print, void* context);
int log_printMsgAt(char* buffer, unsigned size, const char* format, va_list args);
void log_reset(LOG_BUFFER** buffer);
inline const char* log_getText(const LOG_BUFFER* buffer) { return buffer ? buffer->text : nullptr; }

// Formats one fault message ("{CR(-1)|A~b|C~d} text") and adds it to the
// environment's fault text. Returns the length added (<= 0: nothing added).
// out receives the start of the message in the text.
int log_addFaultMessage(IDD_ENV* env, uint32_t flags, const char* format, va_list args, char** out);

// ---- log writers ---------------------------------------------------------

enum : uint8_t { LOGLINE_INFO = 1, LOGLINE_ERROR = 2, LOGLINE_WARNING = 3 };

class LogWriter {
public:
    virtual void writeLog(uint32_t timeUS, uint8_t type, const char* text) = 0;
    virtual ~LogWriter() {}

    void logMessage(uint32_t timeUS, uint8_t type, char typeChar, const char* ident, const char* frameName,
                    const char* format, va_list args);
    void logInfo(uint32_t timeUS, const char* ident, const char* frameName, const char* format, ...)
        TSR_PRINTF(5, 6);
    void logWarning(uint32_t timeUS, const char* ident, const char* frameName, const char* format, ...)
        TSR_PRINTF(5, 6);
    void logError(uint32_t timeUS, const char* ident, const char* frameName, const char* format, ...)
        TSR_PRINTF(5, 6);
    void logFault(uint32_t timeUS, const char* ident, int faultCode, const LOG_BUFFER* faultText);
    void addMessage(uint32_t timeUS, uint8_t type, LOG_PRINT_FUNC print, void* context);

protected:
    bool discards_ = false;
};

class ConsoleLogWriter : public LogWriter {
public:
    explicit ConsoleLogWriter(bool coloured = true) : coloured_(coloured) {}
    void writeLog(uint32_t timeUS, uint8_t type, const char* text) override;
    void setColoured(bool coloured) { coloured_ = coloured; }

private:
    LightLock lock_;
    bool coloured_;
};

class NOPLogWriter : public LogWriter {
public:
    NOPLogWriter() { discards_ = true; }
    void writeLog(uint32_t, uint8_t, const char*) override {}
};

// ---- identity text of an object in messages -------------------------------

class LogIdent {
public:
    LogIdent() { text_[0] = 0; }
    void setString(const char* format, ...) TSR_PRINTF(2, 3);
    const char* get() const { return text_; }
    operator const char*() const { return text_; }

private:
    char text_[40];
};

// ---- trace printer --------------------------------------------------------

class TracePrinter {
public:
    TracePrinter() : env_(nullptr), frame_{nullptr, nullptr, nullptr} {}
    TracePrinter(IDD_ENV* env, const char* name) : env_(env), frame_{nullptr, nullptr, name} {
        if (env_) env_->funcs->pushTraceFrame(env_, &frame_);
    }
    ~TracePrinter() {
        if (env_) env_->funcs->popTraceFrame(env_, &frame_);
    }
    TracePrinter(const TracePrinter&) = delete;
    TracePrinter& operator=(const TracePrinter&) = delete;

    // For a default-constructed printer: set environment and name and push.
    void attach(IDD_ENV* env, const char* name) {
        env_ = env;
        frame_.name = name;
        if (env_) env_->funcs->pushTraceFrame(env_, &frame_);
    }

    IDD_ENV* env() const { return env_; }
    const char* name() const { return frame_.name; }

    int raiseFault(const char* format, ...) TSR_PRINTF(2, 3);
    int raiseFault(int code, const char* format, ...) TSR_PRINTF(3, 4);
    int addFollowup(const char* format, ...) TSR_PRINTF(2, 3);
    int addFollowup(int code, const char* format, ...) TSR_PRINTF(3, 4);
    int logFatal(const char* format, ...) TSR_PRINTF(2, 3);
    int logError(const char* format, ...) TSR_PRINTF(2, 3);
    int logWarn(const char* format, ...) TSR_PRINTF(2, 3);
    int logInfo(const char* format, ...) TSR_PRINTF(2, 3);
    int logDebug(const char* format, ...) TSR_PRINTF(2, 3);

private:
    int trace(int op, int code, const char* format, va_list args);

    IDD_ENV* env_;
    IDD_ENV_TRACE_FRAME frame_;
};
