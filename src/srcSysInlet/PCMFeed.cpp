/*
 * Turns a capture device into timed audio messages for one sink input. start opens the device
 * before the base starts the tap thread, whose loop runs runTap: it fills samples_, then, inside
 * the state semaphore, requests a wanted input and sends the block, and last moves the stream time
 * on. Transition steps leave their wishes in inputWanted_ and targetState_, which the tap thread
 * acts on at its next block. stop ends the thread before it closes the device, and fini frees the
 * back end.
 */
#include "srcSysInlet/PCMFeed.h"

#include <cstring>

#include "platform/console.h"
#include "platform/memsan.h"

namespace {
constexpr uint32_t kReportIntervalUS = 1000000;
// With kStatePollUS this bounds the wait in attachSinkInput: 100 sleeps of 100 µs, 10 ms in all or
// the length of two blocks.
constexpr int kStateTries = 100;
constexpr uint32_t kStatePollUS = 100;
}  // namespace

// clockDomain_ is bound to domainTime_, so domainTime_ must stay declared ahead of it in the
// class: members are built in declaration order.
PCMFeed::PCMFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup)
    : SysInletFeed(driver, setup), clockDomain_(domainTime_), allocReport_(kReportIntervalUS), samples_() {
    logIdent_.setString("PCMFeed<%s>", drvtree::identName(setup));
    // The platform back end's identity: "ALSAFeed<name>" on Linux.
    logIdent_.setString("%sFeed<%s>", audioCaptureBackendName(), drvtree::identName(setup));
}

PCMFeed::~PCMFeed() {
    if (capture_) logError("PCMFeed|dtor: Capture device not released");
    if (sinkInput_) logError("PCMFeed|dtor: Unreleased sink input %p", (void*)sinkInput_);
}

int PCMFeed::init(IDD_ENV* env) {
    if (SysInletFeed::init(env) < 0) return -1;
    TracePrinter tp(env, "PCMFeed~init");
    const char* value = nullptr;
    // This keeps the map's pointer, not a copy, so the string has to stay valid for as long as the
    // device may be opened.
    if (map_.getValue("device", value) > 0) device_ = value;
    if (domainTime_.init(env) < 0) return tp.raiseFault("Domain time init failed");
    domainReady_ = true;
    capture_ = newAudioCapture();
    if (!capture_) return tp.raiseFault("new(AudioCapture) failed");
    return capture_->load(env);
}

void PCMFeed::fini(IDD_ENV* env) {
    SysInletFeed::fini(env);
    if (domainReady_) domainTime_.fini(env);
    domainReady_ = false;
    // close is called here whatever captureOpen_ says, so after a stop the back end gets it a
    // second time.
    if (capture_) {
        capture_->close(env);
        capture_->unload();
        MEM_DELETE(capture_);
        capture_ = nullptr;
    }
}

int PCMFeed::start(IDD_ENV* env) {
    TracePrinter tp(env, "PCMFeed~start");
    if (initPCM_capture(env) < 0) return tp.addFollowup("%s: Capture device not usable", logIdent_.get());
    return SysInletFeed::start(env);
}

void PCMFeed::stop(IDD_ENV* env) {
    SysInletFeed::stop(env);
    // The transition to offline has let go of the input; this covers a
    // change that could not complete.
    if (sinkInput_) releaseSinkInput(env);
    finiPCM(env);
}

int PCMFeed::initPCM_capture(IDD_ENV* env) {
    if (!capture_) return -1;
    if (captureOpen_) return 0;
    // Half a message is 120 frames or 2.5 ms, so each block read spans two device periods.
    if (capture_->open(env, logIdent_.get(), device_, pcmcapture::CHANNELS, RATE, FRAMES_PER_MESSAGE / 2) < 0)
        return -1;
    captureOpen_ = true;
    return 0;
}

void PCMFeed::finiPCM(IDD_ENV* env) {
    if (capture_ && captureOpen_) capture_->close(env);
    captureOpen_ = false;
}

void PCMFeed::tapMain(IDD_ENV* env) {
    // Returning before the thread runs makes the start fail.
    if (capture_->enterThread(env) < 0) return;
    // The clock is read only this once. From here the time grows by 5000 µs per block, and it is
    // set before the thread reports itself running.
    uint32_t now = ddenv::getClockUS(env);
    streamTimeUS_.store(now, std::memory_order_release);
    domainTime_.updateDomainTimeUS(env, now);
    markThreadRunning();
    tapLoop(env);
    capture_->leaveThread(env);
}

long PCMFeed::readSamples(IDD_ENV* env) {
    long got = capture_->read(env, samples_, FRAMES_PER_MESSAGE);
    // A short read is dropped whole: after 100 of 240 frames all 960 bytes are cleared, so no part
    // of an older block is sent.
    if (got != (long)FRAMES_PER_MESSAGE) memset(samples_, 0, sizeof samples_);
    return got;
}

void PCMFeed::runTap(IDD_ENV* env) {
    long got = readSamples(env);
    // A device that fails returns at once: the block of silence still takes
    // its 5 ms, so the stream keeps its pace.
    if (got < 0 && got != AudioCapture::READ_OVERRUN) tapThread().sleep(MESSAGE_DURATION_US);
    // Attaching comes first so that the block just read can already go to the new input.
    withStableState(env, [&](uint16_t) {
        if (inputWanted_) attachSinkInput(env);
        passSamples(env);
    });
    // The clock follows every captured block, passed or not, so that it
    // stays with the device while the transport is idle.
    uint32_t next = streamTimeUS_.load(std::memory_order_relaxed) + MESSAGE_DURATION_US;
    // Only this thread writes the value, so its own load can be relaxed; the release store pairs
    // with the acquire in streamTimeUS(). The 32-bit time wraps after about 71.6 minutes.
    streamTimeUS_.store(next, std::memory_order_release);
    domainTime_.updateDomainTimeUS(env, next);
}

bool PCMFeed::passSamples(IDD_ENV* env) {
    if (!sinkInput_) return false;
    // UINT32_MAX forces a configuration. After one the count restarts at 0; 50 plain messages
    // bring it to 250000, which is not yet above the limit, the 51st to 255000, so the 52nd
    // message carries the next.
    const bool config = sinceConfigUS_ > kConfigIntervalUS;
    const unsigned size = pcmcapture::messageSize(FRAMES_PER_MESSAGE, config);
    TaxiSource::AllocStep failed;
    IDD_TAXI_BUFFER* b = taxiSource().allocBuffer(env, (unsigned short)size, &failed);
    uint32_t now = ddenv::getClockUS(env);
    uint32_t events = 0;
    // The block is lost, but runTap still moves the time on, so later audio keeps its place.
    // sinceConfigUS_ is untouched, so a configuration that was due goes with the next message.
    if (!b) {
        TracePrinter tp(env, "PCMFeed~passSamples");
        if (!allocReport_.count(now, &events)) return false;
        if (failed == TaxiSource::ALLOC_BUFFER)
            tp.logError("allocTaxiBuffer(message, %u) failed, count=%u", size, events);
        else
            tp.logError("TaxiSource increment failed, count=%u", events);
        return false;
    }
    b->arrivalUS = now;
    const uint32_t t = streamTimeUS_.load(std::memory_order_relaxed);
    pcmcapture::writeMessage(b->data, t, config, MESSAGE_DURATION_US, samples_, FRAMES_PER_MESSAGE);
    b->length = (uint16_t)size;
    b->timestampUS = t;
    processMessage(env, b);
    sinceConfigUS_ = config ? 0 : sinceConfigUS_ + MESSAGE_DURATION_US;
    return true;
}

void PCMFeed::processMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (sinkInput_)
        idd::process(sinkInput_, env, buffer);
    else
        ddenv::freeTaxiBuffer(env, buffer);
}

void PCMFeed::attachSinkInput(IDD_ENV* env) {
    // Cleared before the attempt: a failed request is not repeated at every block but waits for
    // the next change from offline.
    inputWanted_ = false;
    if (sinkInput_) return;
    SourceJack* jack = nullptr;
    {
        // The lock covers only the choice of the jack. The use taken here outlasts it and is given
        // back below on failure, otherwise by releaseSinkInput.
        RWLockShared hold(driver()->graphLock());
        SourceTrunk* trunk = firstTrunk();
        SourceJack* first = trunk ? trunk->firstJack() : nullptr;
        if (first && first->patch() && first->takeUse()) jack = first;
    }
    if (!jack) return;
    IDD_INPUT* in = idd::requestInput(jack->patch(), env, clockDomain(), 0);
    if (!in) {
        jack->giveUse();
        return;
    }
    sinkInput_ = in;
    inputJack_ = jack;
    sinceConfigUS_ = UINT32_MAX;
    uint32_t now = ddenv::getClockUS(env);
    for (int tries = 0; tries < kStateTries; tries++) {
        if (idd::changeState(in, env, now, targetState_) != STREAM_STATE_TRANSITION) return;
        sleepUS(kStatePollUS);
    }
    TracePrinter tp(env, "PCMFeed~attachSinkInput");
    tp.logError("%s|Attach: Sink input state change timeout, input=%s", logIdent_.get(), idd::diagString(in));
}

void PCMFeed::releaseSinkInput(IDD_ENV* env) {
    if (sinkInput_) idd::abandon(sinkInput_, env);
    sinkInput_ = nullptr;
    if (inputJack_) inputJack_->giveUse();
    inputJack_ = nullptr;
}

bool PCMFeed::beginTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t, uint16_t toState) {
    // All three active states ask the sink for RUNNING, so a change from PAUSE to RUNNING keeps
    // the input it has.
    if (toState == STREAM_STATE_PRELOAD || toState == STREAM_STATE_PAUSE || toState == STREAM_STATE_RUNNING) {
        targetState_ = STREAM_STATE_RUNNING;
        if (fromState == STREAM_STATE_OFFLINE || fromState == STREAM_STATE_NONE) {
            if (sinkInput_) {
                TracePrinter tp(env, "PCMFeed~beginTransition_sync");
                tp.logError("%s|Transition OFFLINE->RUNNING with valid sink input", logIdent_.get());
            } else {
                inputWanted_ = true;
            }
            sinceConfigUS_ = UINT32_MAX;
        }
        return true;
    }
    releaseSinkInput(env);
    inputWanted_ = false;
    targetState_ = STREAM_STATE_OFFLINE;
    return toState == STREAM_STATE_OFFLINE;
}

bool PCMFeed::passTransition_sync(IDD_ENV* env, uint16_t, uint32_t timeUS, uint16_t) {
    // Without an input there is nothing to wait for; one still wanted is brought to targetState_
    // by attachSinkInput itself.
    if (!sinkInput_) return true;
    return idd::changeState(sinkInput_, env, timeUS, targetState_) != STREAM_STATE_TRANSITION;
}

void PCMFeed::finishTransition_sync(IDD_ENV*, uint16_t, uint32_t, uint16_t) {}
