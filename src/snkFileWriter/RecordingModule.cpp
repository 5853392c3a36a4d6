/*
 * Separates message arrival from file writing with a locked queue and one writer thread. A
 * session's pass stamps a message with its file channel and input queues it; runWriter takes due
 * messages through takeHead and gives them to the derived class's writeMessage. writing_ is the
 * shared switch: a failed write clears it, and queued messages are then discarded. A derived class
 * calls startRecording once its file is ready, and finishRecording while the state that
 * closeRecording needs still exists.
 */
#include "snkFileWriter/RecordingModule.h"

#include <cerrno>

#include "platform/byteorder.h"
#include "platform/wraptime.h"
#include "shared/idnStream.h"

namespace {
constexpr uint32_t kIdleSleepUS = 1000;
}

// ---- module ------------------------------------------------------------------------------------

RecordingModule::RecordingModule(WriterDriver* driver, IDD_SETUP_PARAM* setup)
    : WriterModule(driver, setup),
      file_(nullptr),
      writing_(false),
      channelMask_(0),
      queue_(QUEUE_CAPACITY),
      worstDeviation_(0),
      writer_(logIdent_.get(), "Queue", "RecordingModule~writerThreadMain", "RecordingModule") {}

RecordingModule::~RecordingModule() {
    if (file_) logError("RecordingModule|dtor: Open file");
    if (!queue_.empty()) logError("RecordingModule|dtor: Unfreed queue, count=%u", queue_.count());
}

// Takes over the buffer, which must hold at least a channel message header; pass checks this
// before calling.
void RecordingModule::input(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    uint32_t t = idnTimestamp(buffer->data);
    buffer->timestampUS = t;
    int32_t deviation;
    bool worse = false;
    {
        LightLockGuard hold(queueLock_);
        // Read before enqueue, as the tail may be this very buffer afterwards. With the tail at
        // 5,000,000 and this message at 4,990,000 the deviation is -10,000; with an empty queue it
        // is 0. Only a new worst value is logged, so steady lateness does not flood the log.
        uint32_t newest = queue_.empty() ? t : queue_.tail()->timestampUS;
        queue_.enqueue(env, buffer);
        deviation = timeDiff(t, newest);
        if (deviation < DEVIATION_WARN_US && deviation < worstDeviation_) {
            worstDeviation_ = deviation;
            worse = true;
        }
    }
    if (worse) {
        TracePrinter tp(env, "RecordingModule~input");
        tp.logWarn("%s|input: Deviation %d", logIdent_.get(), (int)deviation);
    }
}

int32_t RecordingModule::worstDeviation() {
    LightLockGuard hold(queueLock_);
    return worstDeviation_;
}

uint32_t RecordingModule::queuedCount() {
    LightLockGuard hold(queueLock_);
    return queue_.count();
}

int RecordingModule::requestFileChannel(IDD_ENV* env) {
    int id = -1;
    {
        LightLockGuard hold(channelLock_);
        // The full mask is ruled out first, because __builtin_ctzll is undefined for 0. The lowest
        // free channel is taken: with channels 0, 1 and 3 in use, the lowest set bit of the
        // inverted mask is 2.
        if (channelMask_ != ~0ull) {
            id = __builtin_ctzll(~channelMask_);
            channelMask_ |= 1ull << id;
        }
    }
    if (id < 0) {
        TracePrinter tp(env, "RecordingModule~requestFileChannel");
        tp.logWarn("%s: ChannelID overrun", logIdent_.get());
    }
    return id;
}

void RecordingModule::releaseFileChannel(IDD_ENV* env, int channelID) {
    TracePrinter tp(env, "RecordingModule~releaseFileChannel");
    // The range check has to come before the shifts, which are undefined for a negative count or
    // one of 64 and more.
    if (channelID < 0 || channelID >= FILE_CHANNEL_COUNT) {
        tp.logError("%s: Invalid, channelID=%d", logIdent_.get(), channelID);
        return;
    }
    bool allocated;
    {
        LightLockGuard hold(channelLock_);
        allocated = (channelMask_ >> channelID) & 1;
        channelMask_ &= ~(1ull << channelID);
    }
    if (!allocated) tp.logError("%s: Not allocated, channelID=%d", logIdent_.get(), channelID);
}

uint64_t RecordingModule::fileChannelMask() {
    LightLockGuard hold(channelLock_);
    return channelMask_;
}

int RecordingModule::startRecording(IDD_ENV* env, TracePrinter& tp) {
    // Set before the thread starts, or runWriter could begin in its discarding branch and lose the
    // first messages.
    writing_.store(true, std::memory_order_relaxed);
    {
        LightLockGuard hold(queueLock_);
        worstDeviation_ = 0;
    }
    return writer_.start(env, tp, writerThreadMain, this);
}

void RecordingModule::finishRecording(IDD_ENV* env, TracePrinter& tp) {
    if (uint64_t open = fileChannelMask())
        tp.logWarn("%s|Finalize: Open file channels, flags=%016llX", logIdent_.get(), (unsigned long long)open);
    // The thread is stopped first, since the steps below use the recording state that it owns
    // while running.
    writer_.stop(env);
    // Faults of the closing steps are this module's; one the caller's
    // environment already holds (a failed creation) stays as it is.
    bool faultBefore = ddenv::getFaultCode(env) != 0;
    if (writing_.load(std::memory_order_relaxed)) {
        while (writing_.load(std::memory_order_relaxed)) {
            // The hold-back is waived here because the whole queue has to go out. A failed write
            // clears writing_, which ends the loop and also skips closeRecording.
            IDD_TAXI_BUFFER* b = takeHead(env, true);
            if (!b) break;
            writeOrDisable(env, b);
        }
        if (writing_.load(std::memory_order_relaxed)) closeRecording(env);
    }
    if (!faultBefore && ddenv::getFaultCode(env) != 0) ddenv::resetFault(env, true);
    discardQueue(env);
    if (file_) {
        // fclose writes out what is still buffered, so its failure can mean lost data and is
        // logged.
        if (fclose(file_) != 0) tp.logError("close() failed, errno=%d", errno);
        file_ = nullptr;
    }
}

void RecordingModule::fini(IDD_ENV* env) {
    WriterModule::fini(env);
    // Terminals finished by the base may have queued their last messages.
    discardQueue(env);
}

// A negative result leaves the buffer with this method, while 0 means writeMessage has already
// freed it. Either one ends writing until startRecording is called again.
void RecordingModule::writeOrDisable(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    int r = writeMessage(env, buffer);
    if (r <= 0) {
        if (r < 0) ddenv::freeTaxiBuffer(env, buffer);
        writing_.store(false, std::memory_order_relaxed);
    }
}

IDD_TAXI_BUFFER* RecordingModule::takeHead(IDD_ENV* env, bool all) {
    LightLockGuard hold(queueLock_);
    IDD_TAXI_BUFFER* head = queue_.head();
    if (!head) return nullptr;
    // A message stays queued until its timestamp is more than HOLD_BACK_US behind the clock. Null
    // therefore means either an empty queue or a head that is not yet due.
    if (!all && timeDiff(ddenv::getClockUS(env), head->timestampUS) <= HOLD_BACK_US) return nullptr;
    queue_.dequeueFirst(head);
    return head;
}

void RecordingModule::discardQueue(IDD_ENV* env) {
    LightLockGuard hold(queueLock_);
    queue_.discard(env);
}

void RecordingModule::writerThreadMain(IDD_ENV* env, int, void* owner) {
    static_cast<RecordingModule*>(owner)->runWriter(env);
}

void RecordingModule::runWriter(IDD_ENV* env) {
    writer_.markRunning();
    while (!writer_.stopRequested()) {
        if (writing_.load(std::memory_order_relaxed)) {
            if (IDD_TAXI_BUFFER* b = takeHead(env, false))
                writeOrDisable(env, b);
            else
                writer_.sleep(kIdleSleepUS);
        } else {
            // After a failure the thread keeps running and empties the queue, so that messages
            // still arriving do not pile up until the stop.
            discardQueue(env);
            writer_.sleep(kIdleSleepUS);
        }
        // A fault left in this thread's environment ends the recording even if writeMessage
        // reported success; the reset keeps it from being seen again in the next round.
        if (ddenv::getFaultCode(env) != 0) {
            writing_.store(false, std::memory_order_relaxed);
            ddenv::resetFault(env, true);
        }
    }
}

// ---- terminal ----------------------------------------------------------------------------------

RecordingTerminal::RecordingTerminal(WriterModule* module, WriterAdmin* admin)
    : WriterTerminal(module, admin), rebaseSet_(false), rebaseOffset_(0) {}

void RecordingTerminal::drainControl(IDD_ENV* env, bool active) {
    // The next message fixes a new offset, so the time base does not carry over a control change.
    rebaseSet_ = false;
    WriterTerminal::drainControl(env, active);
}

void RecordingTerminal::drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (buffer->length >= IDN_CHANNEL_MSG_HEADER_SIZE) {
        uint32_t t = idnTimestamp(buffer->data);
        if (!rebaseSet_) {
            // The first message is moved to the current clock and later ones keep their spacing.
            // With the clock at 10,000,000 and a timestamp of 4,000,000 the offset is 6,000,000,
            // so 4,020,000 becomes 10,020,000. takeHead depends on this, as it compares timestamps
            // with the same clock.
            rebaseOffset_ = timeDiff(ddenv::getClockUS(env), t);
            rebaseSet_ = true;
        }
        t += (uint32_t)rebaseOffset_;
        putBE32(buffer->data + IDN_OFS_TIMESTAMP, t);
        buffer->timestampUS = t;
    }
    WriterTerminal::drainMessage(env, buffer);
}

// ---- session -----------------------------------------------------------------------------------

RecordingSession::RecordingSession(RecordingModule* module) : SinkSession("", module) {}

CONDUIT_HANDLE_* RecordingSession::requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                                  uint8_t) {
    TracePrinter tp(env, "RecordingSession~requestConduit");
    if (!service) {
        tp.logFatal("%s|Attach<%u>: Invalid service", name_, (unsigned)channelID);
        return nullptr;
    }
    int id = recordingModule()->requestFileChannel(env);
    if (id < 0) {
        tp.logFatal("%s|Attach<%u>: Failed to request file channel, service=%s", name_, (unsigned)channelID,
                    serviceOf(service)->parameterMap().getLabel());
        return nullptr;
    }
    // The handle is a file channel number plus CONDUIT_BASE, not the address of an object, and
    // must not be dereferenced; fileChannelOf turns it back.
    return reinterpret_cast<CONDUIT_HANDLE_*>((uintptr_t)id + CONDUIT_BASE);
}

void RecordingSession::releaseConduit(IDD_ENV* env, uint8_t, SERVICE_HANDLE_*, CONDUIT_HANDLE_* conduit, bool) {
    if (conduit) recordingModule()->releaseFileChannel(env, fileChannelOf(conduit));
}

void RecordingSession::pass(IDD_ENV* env, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer, int serviceByte) {
    // The length check guards the header reads here and in input. A message without a conduit has
    // no file channel and is freed.
    if (!conduit || buffer->length < IDN_CHANNEL_MSG_HEADER_SIZE) {
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    uint8_t* m = buffer->data;
    uint16_t contentID = idnContentID(m);
    if (serviceByte >= 0 && idnHasChannelConfig(contentID) && buffer->length >= IDN_CHANNEL_CONFIG_MSG_MIN_SIZE &&
        (m[IDN_OFS_CHNCFG_FLAGS] & IDNFLG_CHNCFG_ROUTING))
        m[IDN_OFS_CHNCFG_SERVICE_ID] = (uint8_t)serviceByte;
    // Sessions may use the same channel number, so the file channel replaces it and keeps their
    // messages apart in one file. All changes must precede input, which gives the buffer away to
    // the writer thread.
    putBE16(m + IDN_OFS_CONTENT_ID, idnWithChannelID(contentID, (unsigned)fileChannelOf(conduit) & 0x3F));
    recordingModule()->input(env, buffer);
}
