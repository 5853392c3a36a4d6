// The "FileWriter" sink driver: records the graph's streams into files. Each
// module writes one file, named by its "path" setting, in the format its
// style chooses (WriterDriver.cpp keeps the table of module styles; "IDN":
// IDNWriterModule.h, "WAV": WAVWriterModule.h).
//
// The classes sit on the stateful sink layer: every terminal owns a queue, a
// sink thread and an IDN-Stream channel session that turns the terminal's
// due messages into channel open, message and close events for the format
// module. The format modules pace the recording with a writer thread of
// their own, so a writer terminal's sink thread only polls its queue.
#pragma once

#include "shared/StatefulSink.h"

class WriterDriver : public StatefulSinkDriver {
public:
    explicit WriterDriver(IDD_SETUP_PARAM* setup);
    // Styles (exact): see the module table in WriterDriver.cpp. No style: "No
    // style provided"; another: "Unknown style: %s". Manager thread.
    SinkModule* newModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    BasicSinkAdmin* newAdmin(IDD_ENV* env) override;
};

class WriterAdmin : public StatefulSinkAdmin {
public:
    explicit WriterAdmin(WriterDriver* driver) : StatefulSinkAdmin(driver, "WriterAdmin") {}
};

// Who reads and who writes: the path is set by init on the manager's thread
// before any input exists and only read afterwards.
class WriterModule : public StatefulSinkModule {
public:
    WriterModule(WriterDriver* driver, IDD_SETUP_PARAM* setup);
    // The stateful module's init, then "path" (required, not empty). 0 or -1.
    int init(IDD_ENV* env) override;

    // The file to write; null before init.
    const char* path() const { return path_; }

private:
    const char* path_;  // in the parameter map
};

class WriterService : public StatefulSinkService {
public:
    WriterService(WriterModule* module, IDD_SETUP_PARAM* setup);
    // A WriterInput on the terminal.
    BasicSinkInput* newInput(IDD_ENV* env, BasicSinkTerminal* terminal) override;
    using StatefulSinkService::newInput;

    WriterModule* writerModule() const { return static_cast<WriterModule*>(module()); }
};

class WriterTerminal : public StatefulSinkTerminal {
public:
    WriterTerminal(WriterModule* module, WriterAdmin* admin);
    // Sink thread: sleeps at most a millisecond (a yield for 0), so the queue
    // is polled; the format module's writer thread does the pacing.
    void idleWait(IDD_ENV* env, int32_t microseconds) override;
    // Nothing to cut short.
    void cancelWait(IDD_ENV* env) override;

    WriterModule* writerModule() const { return static_cast<WriterModule*>(module()); }
};

class WriterInput : public StatefulSinkInput {
public:
    WriterInput(WriterService* service, BasicSinkTerminal* terminal);
};

extern IDD_SINK_DRIVER fileWriter_driver;
