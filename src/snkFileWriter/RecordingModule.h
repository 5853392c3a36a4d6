// What the file formats of the writer share: per-terminal timestamp
// rebasing, file channel IDs, the time-ordered queue of all terminals and
// the writer thread that appends a message to the file once it is more than
// 200 ms old. A format module derives from RecordingModule and writes the
// messages (writeMessage), its terminal from RecordingTerminal, its session
// from RecordingSession.
//
//   sink threads:   terminal drainMessage (rebase) -> session -> module input (queue)
//   writer thread:  queue head older than 200 ms -> writeMessage
//   manager thread: init (file opened, thread started), fini (thread stopped,
//                   the rest of the queue written, the file closed)
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/LightLock.h"
#include "shared/MeldQueue.h"
#include "shared/WorkerThread.h"
#include "snkFileWriter/WriterDriver.h"

// Who reads and who writes:
// - The queue and the worst deviation are guarded by the queue lock (sink
//   threads of all terminals enqueue, the writer thread takes the head).
// - The file channel mask is guarded by the file channel lock (sink threads
//   of all terminals).
// - The file, the writing-enabled flag and everything the format module
//   keeps about the recording belong to the writer thread while it runs,
//   and to init and fini on the manager's thread before and after it
//   (WorkerThread's start and stop hand them over).
class RecordingModule : public WriterModule {
public:
    static constexpr int32_t HOLD_BACK_US = 200000;
    static constexpr int32_t DEVIATION_WARN_US = -25000;
    static constexpr uint32_t QUEUE_CAPACITY = 10000;
    static constexpr int FILE_CHANNEL_COUNT = 64;

    RecordingModule(WriterDriver* driver, IDD_SETUP_PARAM* setup);
    ~RecordingModule() override;

    // Sink threads: queues the message by the timestamp in its header; warns
    // "%s|input: Deviation %d" for a message more than 25 ms behind the
    // newest queued one (each time the worst deviation grows).
    virtual void input(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);

    // Sink threads: the lowest free file channel ID, or -1 after the warning
    // "%s: ChannelID overrun".
    int requestFileChannel(IDD_ENV* env);
    // Sink threads: gives the ID back ("%s: Invalid, channelID=%d", "%s: Not
    // allocated, channelID=%d" for IDs that are not handed out).
    void releaseFileChannel(IDD_ENV* env, int channelID);
    uint64_t fileChannelMask();

    // Finishes the terminals (base), then frees what they left queued.
    void fini(IDD_ENV* env) override;

    int32_t worstDeviation();
    // Messages waiting in the queue. Any thread.
    uint32_t queuedCount();
    bool writingEnabled() const { return writing_.load(std::memory_order_relaxed); }

protected:
    // Writer thread, or fini after it ended: appends the message to the file
    // and takes the buffer over. 1 written; 0 failed, the buffer is freed;
    // -1 failed before the buffer was taken over (the caller frees it).
    virtual int writeMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) = 0;
    // fini, once the queue is written, while writing is still enabled:
    // whatever closes the file's content.
    virtual void closeRecording(IDD_ENV* env) = 0;

    // init: enables writing and starts the writer thread. 0 or -1 (fault
    // raised in tp's frame).
    int startRecording(IDD_ENV* env, TracePrinter& tp);
    // fini: warns about open file channels, stops the writer thread, writes
    // the queue and closes the recording while writing is enabled, frees the
    // rest of the queue and closes the file.
    // Logs in tp's frame.
    void finishRecording(IDD_ENV* env, TracePrinter& tp);
    // Writes the message; any failure disables writing for good.
    void writeOrDisable(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);

    FILE* file_;
    // Read by anyone (writingEnabled); written by the writer thread, or by
    // init and fini around it.
    std::atomic<bool> writing_;

private:
    static void writerThreadMain(IDD_ENV* env, int index, void* owner);
    void runWriter(IDD_ENV* env);
    // The head of the queue when older than the hold-back (all: any head);
    // null when there is none.
    IDD_TAXI_BUFFER* takeHead(IDD_ENV* env, bool all);
    void discardQueue(IDD_ENV* env);

    LightLock channelLock_;
    uint64_t channelMask_;
    LightLock queueLock_;
    MeldQueue queue_;
    int32_t worstDeviation_;
    WorkerThread writer_;
};

// Who reads and who writes: the rebase state belongs to the terminal's sink
// thread (drainMessage), and to whoever carries out a state change
// (drainControl), which excludes draining.
class RecordingTerminal : public WriterTerminal {
public:
    RecordingTerminal(WriterModule* module, WriterAdmin* admin);
    // A new run of draining starts a new alignment.
    void drainControl(IDD_ENV* env, bool active) override;
    // Moves the message's timestamp (header and buffer) into the base of the
    // environment clock, aligned so that the run's first message is stamped
    // with the clock at its drain, then the stateful drain.
    void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;

private:
    bool rebaseSet_;
    int32_t rebaseOffset_;
};

// Routes the channels of a terminal to file channel IDs of the module. The
// conduit handle is the file channel ID plus 0x1000 (never null). Sink thread.
class RecordingSession : public SinkSession {
public:
    static constexpr uintptr_t CONDUIT_BASE = 0x1000;

    explicit RecordingSession(RecordingModule* module);
    CONDUIT_HANDLE_* requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                    uint8_t serviceMode) override;
    void releaseConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                        bool abort) override;

    static int fileChannelOf(CONDUIT_HANDLE_* conduit) {
        return (int)(reinterpret_cast<uintptr_t>(conduit) & 0xFF);
    }
    RecordingModule* recordingModule() const { return static_cast<RecordingModule*>(module_); }

protected:
    // Puts the file channel ID into the content ID and hands the buffer to
    // the module's input; serviceByte, when not negative, goes into the
    // service ID byte of a routing configuration first. Without a conduit
    // the buffer is freed.
    void pass(IDD_ENV* env, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer, int serviceByte);
};
