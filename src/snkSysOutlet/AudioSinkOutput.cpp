/*
 * Connects the sink thread to an output thread in two ways: a queue of sample buffers and a slot
 * for one command at a time. Each queued buffer carries a raised linger count on its origin input,
 * which whoever dequeues the buffer has to lower again. A command moves the slot from none to its
 * code, the output thread marks it done, and the waiting issuer sets it back to none. fini empties
 * the queue as its consumer, so the output thread must no longer be dequeuing then.
 */
#include "snkSysOutlet/AudioSinkOutput.h"

#include <cstdio>
#include <cstring>

#include "platform/threads.h"
#include "platform/trace.h"

namespace {
constexpr uint32_t kThreadPollUS = 200;
constexpr uint32_t kCommandWaitUS = 1000000;
}  // namespace

AudioSinkOutput::AudioSinkOutput(ParameterMap& map)
    : map_(map),
      commandCode_(CMD_NONE),
      commandWake_(0),
      queue_(16, 1024),
      queuedFrames_(0),
      outputThread_(logIdent_, "Output", "AudioSinkOutput~thread", "AudioSinkOutput") {
    logIdent_[0] = 0;
}

AudioSinkOutput::~AudioSinkOutput() {}

void AudioSinkOutput::setLogIdent(const char* format, const char* name) {
    char text[128];
    snprintf(text, sizeof text, format, name);
    // 35 characters, the 4 of the ending and the terminator make 40 bytes, exactly the size of
    // logIdent_. The ending keeps the closing bracket that the cut removes.
    if (strlen(text) >= 35) memcpy(text + 35, "...>", 5);
    snprintf(logIdent_, sizeof logIdent_, "%s", text);
}

AudioSinkOutput* AudioSinkOutput::created(IDD_ENV* env, AudioSinkOutput* output) {
    if (!output) TracePrinter(env, "newPlatformSinkOutput").raiseFault("new(AudioSinkOutput) failed");
    return output;
}

void AudioSinkOutput::readDevice() {
    const char* value = nullptr;
    // Only the pointer is kept, so the map's text must stay valid while device_ is in use. Without
    // a value the default stays.
    if (map_.getValue("device", value) > 0) device_ = value;
}

void AudioSinkOutput::fini(IDD_ENV* env) {
    TracePrinter tp(env, "AudioSinkOutput~fini");
    bool logged = false;
    while (IDD_TAXI_BUFFER* buffer = dequeueTaxi()) {
        if (!logged) {
            tp.logError("%s: Unreleased queue taxi buffer(s)", logIdent_);
            logged = true;
        }
        // Undoes the count that pushBuffer raised, before the buffer with its link to the input is
        // given up.
        if (BasicSinkInput* origin = BasicSinkInput::fromHolderLink(buffer)) origin->decLinger();
        ddenv::freeTaxiBuffer(env, buffer);
    }
    // Each dequeue subtracts what pushBuffer added, so an empty queue should leave 0; anything
    // else means holderWord2 changed while a buffer was queued.
    uint32_t frames = queuedFrames_.load(std::memory_order_acquire);
    if (frames != 0) tp.logError("%s: Taxi queue sample count %d", logIdent_, (int)frames);
}

void AudioSinkOutput::attach(IDD_ENV* env) { threadCommand(env, CMD_ATTACH); }

void AudioSinkOutput::detach(IDD_ENV* env, bool abort) { threadCommand(env, abort ? CMD_DETACH_ABORT : CMD_DETACH); }

void AudioSinkOutput::checkLinger(IDD_ENV*) {}

void AudioSinkOutput::abortLinger(IDD_ENV* env, BasicSinkInput*) {
    TracePrinter tp(env, "AudioSinkOutput~abortLinger");
    tp.logInfo("%s|Abort", logIdent_);
    threadCommand(env, CMD_ABORT);
}

void AudioSinkOutput::threadCommissioned(IDD_ENV*) {}

void AudioSinkOutput::pushSkipped(IDD_ENV*, uint32_t) {}

void AudioSinkOutput::pushBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    BasicSinkInput* origin = BasicSinkInput::fromHolderLink(buffer);
    if (!origin) {
        TracePrinter tp(env, "AudioSinkOutput~pushBuffer");
        tp.logError("%s: Buffer has no origin sink input", logIdent_);
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    // Count and linger are raised before the enqueue because the output thread may take the buffer
    // at once. Raised later, the input could be let go too early and the unsigned frame count
    // could wrap below 0.
    origin->incLinger();
    uint32_t frames = (uint32_t)buffer->holderWord2;
    queuedFrames_.fetch_add(frames, std::memory_order_acq_rel);
    // A refused buffer is dropped, and both raises are taken back.
    if (!queue_.enqueue(buffer)) {
        queuedFrames_.fetch_sub(frames, std::memory_order_acq_rel);
        origin->decLinger();
        ddenv::freeTaxiBuffer(env, buffer);
    }
}

IDD_TAXI_BUFFER* AudioSinkOutput::dequeueTaxi() {
    IDD_TAXI_BUFFER* buffer = queue_.dequeue();
    // Uses the raw holderWord2, as pushBuffer does, and not the bounded framesOf, so that both
    // sides of the sum match.
    if (buffer) queuedFrames_.fetch_sub((uint32_t)buffer->holderWord2, std::memory_order_acq_rel);
    return buffer;
}

// ---- buffers and the held input ------------------------------------------------------------

uint32_t AudioSinkOutput::framesOf(const IDD_TAXI_BUFFER* buffer) {
    uint32_t frames = (uint32_t)buffer->holderWord2;
    // With layout 2, 400 bytes have room for 100 frames, so a stated count of 120 yields 100. An
    // incomplete last frame is rounded away.
    uint32_t room = buffer->length / frameBytesOf((unsigned)buffer->holderWord1);
    return frames < room ? frames : room;
}

void AudioSinkOutput::releaseHeld() {
    if (!held_) return;
    held_->decLinger();
    held_ = nullptr;
}

void AudioSinkOutput::switchHeld(IDD_ENV* env, const char* frame, BasicSinkInput* origin) {
    if (held_) {
        TracePrinter tp(env, frame);
        tp.logError("%s: Sink input mismatch during streaming was %p, now %p", logIdent_, (void*)held_,
                    (void*)origin);
        releaseHeld();
    }
    // The caller must already have raised origin's count, since releaseHeld will lower it later.
    held_ = origin;
}

// ---- command handshake ------------------------------------------------------------------

int AudioSinkOutput::threadCommand(IDD_ENV* env, uint32_t code) {
    uint32_t idle = CMD_NONE;
    // Claims the slot only when it is empty, so a second issuer gets the fault and cannot
    // overwrite a pending command.
    if (!commandCode_.compare_exchange_strong(idle, code, std::memory_order_acq_rel)) {
        TracePrinter tp(env, "AudioSinkOutput~threadCommand");
        return tp.raiseFault("%s: Command in use", logIdent_);
    }
    // Clears the wake left by the previous command; otherwise the futex wait below would return at
    // once each time.
    commandWake_.store(0, std::memory_order_release);
    threadCommissioned(env);
    while (commandCode_.load(std::memory_order_acquire) != CMD_DONE) {
        // Checked on every pass, and a sleep lasts at most one second, so the issuer also gets
        // away when the thread ends without answering. The result is 0 in that case too.
        if (!outputThread_.running()) break;  // nobody left to carry it out
        futexWaitFor(&commandWake_, 0, kCommandWaitUS);
    }
    commandCode_.store(CMD_NONE, std::memory_order_release);
    return 0;
}

uint32_t AudioSinkOutput::getCommandCode() const {
    uint32_t code = commandCode_.load(std::memory_order_acquire);
    // Done reads as none, so the output thread does not run a command again before the issuer has
    // cleared the slot.
    return code == CMD_DONE ? CMD_NONE : code;
}

void AudioSinkOutput::setCommandDone() {
    // The code is stored before the wake, so a woken issuer finds the command done. Changing the
    // word from 0 to 1 also makes a wait that is just beginning return at once.
    commandCode_.store(CMD_DONE, std::memory_order_release);
    int32_t idle = 0;
    if (commandWake_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) futexWakeAll(&commandWake_);
}

// ---- output thread ---------------------------------------------------------------------------

int AudioSinkOutput::start(IDD_ENV* env) {
    TracePrinter tp(env, "AudioSinkOutput~start");
    // threadEntry gets this object as its argument and calls its runOutput, so the object must
    // outlive the thread.
    return outputThread_.start(env, tp, threadEntry, this);
}

void AudioSinkOutput::stop(IDD_ENV* env) { outputThread_.stop(env, nullptr, kThreadPollUS); }

void AudioSinkOutput::threadEntry(IDD_ENV* env, int index, void* argument) {
    static_cast<AudioSinkOutput*>(argument)->runOutput(env, index);
}
