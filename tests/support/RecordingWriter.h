// A log writer that keeps every line it gets, for tests.
#pragma once

#include <string>
#include <vector>

#include "platform/trace.h"

class RecordingWriter : public LogWriter {
public:
    struct Line {
        uint32_t timeUS;
        uint8_t type;
        std::string text;
    };
    void writeLog(uint32_t timeUS, uint8_t type, const char* text) override {
        LightLockGuard guard(lock_);
        lines.push_back({timeUS, type, text});
    }
    // All lines so far, one per text line; safe while other threads write.
    std::string joined() {
        LightLockGuard guard(lock_);
        std::string s;
        for (const Line& l : lines) s += l.text + "\n";
        return s;
    }
    std::vector<Line> lines;

private:
    LightLock lock_;
};

// Installs a RecordingWriter into an environment for the life of the object.
// Threads started meanwhile (including the profile thread of a first
// transport operation or build) copy the writer into their own environment:
// end them, or set the manager up, before the swap ends.
class WriterSwap {
public:
    WriterSwap(IDD_ENV* env, LogWriter* writer, unsigned level) : env_(env), saved_(env->logWriter), config_(env->config) {
        env->logWriter = writer;
        env->config = (env->config & ~0xFFu) | (level & 0xFFu);
    }
    ~WriterSwap() {
        env_->logWriter = saved_;
        env_->config = config_;
    }

private:
    IDD_ENV* env_;
    LogWriter* saved_;
    unsigned config_;
};
