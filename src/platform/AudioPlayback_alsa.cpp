// ALSA playback. The library is not linked against ALSA: "libasound.so.2" is
// opened when a device is opened and its functions are resolved by name, so
// the library loads and runs on machines without it (AlsaLibrary.h).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/AlsaLibrary.h"
#include "platform/AudioPlayback.h"
#include "platform/console.h"
#include "platform/memsan.h"
#include "platform/trace.h"

namespace {

using namespace alsa;

typedef alsa::Funcs AlsaFuncs;

// Frames of the silence buffer; 4 bytes per frame covers two channels.
constexpr unsigned kSilenceFrames = 2048;
// Zero bytes are silence in signed 16-bit samples. With one channel a full piece of 2048 frames
// uses only the first half of the buffer.
const uint8_t kSilence[kSilenceFrames * 4] = {};

// Period asked for (µs) and the least latency accepted (µs).
constexpr uint64_t kPeriodUS = 2000;
constexpr uint64_t kMinLatencyUS = 12000;

class ALSAPlayback : public AudioPlayback {
public:
    ALSAPlayback() {}
    ~ALSAPlayback() override;

    int open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate) override;
    void close(IDD_ENV* env) override;
    int start(IDD_ENV* env) override;
    int reset(IDD_ENV* env) override;
    long write(IDD_ENV* env, const void* frames, uint32_t count) override;
    int writeSilence(IDD_ENV* env, uint64_t count) override;
    // pcm_ is tested first because the table holds null pointers before open and after close.
    // After an underrun the state is XRUN, so the answer is false.
    bool isRunning() override { return pcm_ && alsa_.pcm_state(pcm_) == SND_PCM_STATE_RUNNING; }
    void logStatus(IDD_ENV* env) override;
    uint64_t periodFrames() const override { return periodSize_; }
    uint64_t latencyFrames() const override { return latency_; }
    unsigned rate() const override { return rate_; }

private:
    int loadLibrary(TracePrinter& tp);
    int initPCM(IDD_ENV* env);
    int measureLatency(IDD_ENV* env);
    // Needs an open device; callers test pcm_ first or run inside open.
    int state() { return alsa_.pcm_state(pcm_); }
    const char* err(int rc) { return alsa_.strerror(rc); }
    // The result is in microseconds, which the log splits into milliseconds and three decimals:
    // 576 frames at 48000 give 12000, printed as 12.000ms.
    uint32_t framesToMS1000(uint64_t frames) const { return (uint32_t)(frames * 1000000 / rate_); }

    const char* ident_ = "";
    const char* device_ = "default";
    unsigned channels_ = 2;
    unsigned rate_ = 48000;
    void* library_ = nullptr;
    AlsaFuncs alsa_{};
    snd_pcm_t* pcm_ = nullptr;
    // Sizes as granted by the device, in frames, which may differ from those asked for. close
    // leaves them and latency_ at their last values.
    uint64_t periodSize_ = 0;
    uint64_t periodCount_ = 0;
    uint64_t bufferSize_ = 0;
    // Chosen by measureLatency and used by start as the length of the silence written ahead of the
    // first real frames.
    uint64_t latency_ = 0;
};

ALSAPlayback::~ALSAPlayback() {
    if (pcm_ || library_) logError("ALSAPlayback|dtor: Device still open");
}

int ALSAPlayback::loadLibrary(TracePrinter& tp) {
    return alsa::loadLibrary(tp, alsa::PLAYBACK, &alsa_, &library_);
}

int ALSAPlayback::open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate) {
    TracePrinter tp(env, "ALSAPlayback~open");
    ident_ = ident ? ident : "";
    device_ = device && *device ? device : "default";
    channels_ = channels;
    rate_ = rate;
    // kSilence has room for two channels per frame; with more, writeSilence would read past its
    // end.
    if (channels_ < 1 || channels_ > 2) return tp.raiseFault("Unsupported channel count %u", channels_);
    if (!library_ && loadLibrary(tp) < 0) return -1;
    // The order matters: measureLatency plays silence on the device that initPCM has configured
    // and uses the sizes it stored. If either fails, close gives back the device and the table, so
    // a later open starts afresh.
    if (initPCM(env) < 0 || measureLatency(env) < 0) {
        tp.addFollowup("%s: Playback device not usable", ident_);
        close(env);
        return -1;
    }
    return 0;
}

void ALSAPlayback::close(IDD_ENV*) {
    if (pcm_) {
        alsa_.pcm_close(pcm_);
        pcm_ = nullptr;
    }
    // libasound stays mapped (AlsaLibrary.h): the handle is dropped, not closed.
    library_ = nullptr;
    // The device is closed above, while the table still holds pcm_close. The next open resolves
    // the functions again.
    alsa_ = AlsaFuncs{};
}

int ALSAPlayback::initPCM(IDD_ENV* env) {
    TracePrinter tp(env, "ALSAPlayback~initPCM_playback");
    int rc = alsa_.pcm_open(&pcm_, device_, SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
        pcm_ = nullptr;
        return tp.raiseFault("snd_pcm_open(%s) failed, rc=%d(%s)", device_, rc, err(rc));
    }

    snd_pcm_uframes_t asked = (snd_pcm_uframes_t)(rate_ * kPeriodUS / 1000000);
    HwRequest request{ident_, device_, "%s|HW: Default values, cfgDeviceName=%s\n%.*s", channels_, rate_, asked, true,
                      false};
    HwGranted granted{};
    if (configureHardware(alsa_, pcm_, tp, request, &granted) < 0) return -1;
    periodSize_ = granted.period;
    periodCount_ = granted.periods;
    bufferSize_ = granted.buffer;
    tp.logDebug("%s|Param: chn=%u, rate=%u, prdSize=%u->%u, prdCnt=%u, bufSize=%u", ident_, channels_, rate_,
                (unsigned)asked, (unsigned)granted.period, granted.periods, (unsigned)granted.buffer);

    // The parameter record is sized by the library; this runs on the
    // creating thread, never on a playing one.
    snd_pcm_sw_params_t* sw = static_cast<snd_pcm_sw_params_t*>(MEM_CALLOC(1, alsa_.sw_params_sizeof(), "swParams"));
    if (!sw) return tp.raiseFault("Parameter allocation failed");
    int result = -1;
    do {
        // The device never starts by itself: start explicitly after the prefill.
        if ((rc = alsa_.sw_params_current(pcm_, sw)) < 0) {
            tp.raiseFault("snd_pcm_sw_params_current() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        snd_pcm_uframes_t boundary = 0;
        if ((rc = alsa_.sw_params_get_boundary(sw, &boundary)) < 0) {
            tp.raiseFault("snd_pcm_sw_params_get_boundary() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        if ((rc = alsa_.sw_params_set_start_threshold(pcm_, sw, boundary)) < 0) {
            tp.raiseFault("snd_pcm_sw_params_set_start_threshold() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        if ((rc = alsa_.sw_params(pcm_, sw)) < 0) {
            tp.raiseFault("snd_pcm_sw_params() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        result = 0;
    } while (false);
    MEM_FREE(sw);
    return result;
}

// Queues silence, starts the device and polls until the fill level first changes. The size of that
// first step and the delay beyond the buffer show how far ahead the device works, and latency_ is
// derived from them. On success the device is left in SETUP, the state start requires.
int ALSAPlayback::measureLatency(IDD_ENV* env) {
    TracePrinter tp(env, "ALSAPlayback~measureLatency");
    int st = state();
    if (st != SND_PCM_STATE_PREPARED)
        return tp.raiseFault("Test, before write: Not in state SND_PCM_STATE_PREPARED, state=%d", st);
    // Up to ten periods fill the whole buffer; beyond ten, half of the rest is added. Twenty
    // periods of 96 frames give 15 periods, so 1440 of 1920 frames are queued.
    uint64_t periods = periodCount_ > 10 ? 10 + (periodCount_ - 10) / 2 : periodCount_;
    uint64_t testFrames = periods * periodSize_;
    // A device that has not started takes nothing out of its buffer, so a longer test could not be
    // written in full.
    if (testFrames > bufferSize_) testFrames = bufferSize_;
    if (writeSilence(env, testFrames) < 0) return tp.raiseFault("Test: Silence write failed");
    if ((st = state()) != SND_PCM_STATE_PREPARED)
        return tp.raiseFault("Test, after write: Not in state SND_PCM_STATE_PREPARED, state=%d", st);

    // Twice the playing time of the test: 1440 frames at 48000 last 30000 us, so the limit is
    // 60000 us.
    uint32_t timeoutUS = (uint32_t)(testFrames * 1000000 / rate_ * 2);
    uint32_t startUS = ddenv::getClockUS(env);
    int rc = alsa_.pcm_start(pcm_);
    if (rc < 0) return tp.raiseFault("Test: snd_pcm_start() failed, rc=%d(%s)", rc, err(rc));
    if ((st = state()) != SND_PCM_STATE_RUNNING)
        return tp.raiseFault("Test, after start: Not in state SND_PCM_STATE_RUNNING, state=%d", st);

    snd_pcm_sframes_t avail = 0, delay = 0;
    int64_t occupancy = (int64_t)testFrames;
    uint32_t tookUS = 0;
    for (;;) {
        rc = alsa_.pcm_avail_delay(pcm_, &avail, &delay);
        if (rc < 0) return tp.raiseFault("Latency: snd_pcm_avail_delay() failed, rc=%d(%s)", rc, err(rc));
        if ((st = state()) != SND_PCM_STATE_RUNNING)
            return tp.raiseFault("Latency: Not in state SND_PCM_STATE_RUNNING, state=%d", st);
        // Frames still queued: with a buffer of 1920 and 480 available this is 1440, the amount
        // written, until the device takes its first frames.
        occupancy = (int64_t)bufferSize_ - avail;
        tookUS = ddenv::getClockUS(env) - startUS;
        // The loop polls without sleeping, so that the first step is caught before further ones
        // add to it.
        if (occupancy != (int64_t)testFrames) break;
        // Both differences are taken in 32 bits and the last is read as signed, so the test still
        // holds when the microsecond clock wraps during the measurement.
        if ((int32_t)(tookUS - timeoutUS) > 0)
            return tp.raiseFault("Latency: Measurement timeout, samples=%u, rc=%d, avail=%d, delay=%d",
                                 (unsigned)testFrames, rc, (int)avail, (int)delay);
    }
    // Drops the rest of the test silence. avail and delay keep the values of the last poll for the
    // calculation below.
    if ((rc = reset(env)) < 0) return tp.raiseFault("Test: Reset failed");
    if ((st = state()) != SND_PCM_STATE_SETUP)
        return tp.raiseFault("Test, after reset: Not in state SND_PCM_STATE_SETUP, state=%d", st);
    tp.logInfo("%s|Latency: samples=%u, setup=%u, avail=%d, delay=%d", ident_, (unsigned)testFrames, tookUS,
               (int)avail, (int)delay);

    // hw is the delay that lies beyond the buffer, moved the size of the first step. With 1440
    // frames written, occupancy 1344 and delay 1392, hw is 48 and moved is 96.
    int64_t hw = (int64_t)delay - occupancy;
    int64_t moved = (int64_t)testFrames - occupancy;
    // The largest of four values wins: two periods, twice hw, twice moved and the floor of
    // kMinLatencyUS. In the example these are 192, 96, 192 and 576 frames, so the latency is 576.
    int64_t latency = (int64_t)(2 * periodSize_);
    if (2 * hw > latency) latency = 2 * hw;
    if (2 * moved > latency) latency = 2 * moved;
    int64_t least = (int64_t)(rate_ * kMinLatencyUS / 1000000);
    if (least > latency) latency = least;
    // start queues this many frames before the device runs, so they must all fit in the buffer.
    if ((uint64_t)latency > bufferSize_)
        return tp.raiseFault("Latency: Insufficient buffer size, needed=%u, available=%u", (unsigned)latency,
                             (unsigned)bufferSize_);
    latency_ = (uint64_t)latency;
    uint32_t us = framesToMS1000(latency_);
    tp.logInfo("%s|Latency: occ=%d, hw=%d, mv=%u => latency(%s)=%u(%u.%03ums)", ident_, (int)occupancy, (int)hw,
               (unsigned)moved, "param", (unsigned)latency_, us / 1000, us % 1000);
    return 0;
}

int ALSAPlayback::reset(IDD_ENV* env) {
    if (!pcm_) return -1;
    int st = state();
    // ALSA numbers its states in order, so the range covers PREPARED, RUNNING and XRUN. Dropping
    // takes each of them to SETUP, which makes reset the way back to start after an underrun. A
    // device in another state is left as it is and the answer is 0.
    if (st >= SND_PCM_STATE_PREPARED && st <= SND_PCM_STATE_XRUN) {
        int rc = alsa_.pcm_drop(pcm_);
        if (rc < 0) {
            TracePrinter tp(env, "ALSAPlayback~resetPCM_playback");
            tp.logError("%s: snd_pcm_drop() failed, rc=%d(%s)", ident_, rc, err(rc));
            return -1;
        }
    }
    return 0;
}

// Expects an open device. An underrun gets no special answer here: like other errors it is logged
// and ends the call with -1.
int ALSAPlayback::writeSilence(IDD_ENV* env, uint64_t count) {
    while (count > 0) {
        // 5000 frames go out as 2048, 2048 and 904 when each piece is accepted whole.
        snd_pcm_uframes_t piece = count > kSilenceFrames ? kSilenceFrames : (snd_pcm_uframes_t)count;
        snd_pcm_sframes_t rc = alsa_.pcm_writei(pcm_, kSilence, piece);
        if (rc < 0) {
            TracePrinter tp(env, "ALSAPlayback~writeSilence");
            tp.logError("%s|Silence: snd_pcm_writei() failed, rc=%d(%s)", ident_, (int)rc, err((int)rc));
            return -1;
        }
        // The library may take fewer frames than offered; only those taken are counted off, and
        // the loop offers the rest again.
        count -= (uint64_t)rc;
    }
    return 0;
}

int ALSAPlayback::start(IDD_ENV* env) {
    TracePrinter tp(env, "ALSAPlayback~handleStart");
    if (!pcm_) return -1;
    int st = state();
    // SETUP is where both open and reset leave the device. A device that is running or has
    // underrun needs a reset first.
    if (st != SND_PCM_STATE_SETUP) {
        tp.logError("%s|Before prepare: Not in state SND_PCM_STATE_SETUP, state=%d", ident_, st);
        return -1;
    }
    int rc = alsa_.pcm_prepare(pcm_);
    if (rc < 0) {
        tp.logError("%s|snd_pcm_prepare() failed, rc=%d(%s)", ident_, rc, err(rc));
        return -1;
    }
    if ((st = state()) != SND_PCM_STATE_PREPARED) {
        tp.logError("%s|Before write: Not in state SND_PCM_STATE_PREPARED, state=%d", ident_, st);
        return -1;
    }
    // This silence is the head start that later writes have over the device. A failure has already
    // been logged by writeSilence.
    if (writeSilence(env, latency_) < 0) return -1;
    if ((st = state()) != SND_PCM_STATE_PREPARED) {
        tp.logError("%s|Before start: Not in state SND_PCM_STATE_PREPARED, state=%d", ident_, st);
        return -1;
    }
    // The start threshold is out of reach, so playback begins with this call and not with a write.
    if ((rc = alsa_.pcm_start(pcm_)) < 0) {
        tp.logError("%s|Start: snd_pcm_start() failed, rc=%d(%s)", ident_, rc, err(rc));
        return -1;
    }
    if ((st = state()) != SND_PCM_STATE_RUNNING) {
        tp.logError("%s|After start: Not in state SND_PCM_STATE_RUNNING, state=%d", ident_, st);
        return -1;
    }
    return 0;
}

// Expects an open device, as pcm_ is not tested. The answer can be less than count, and the caller
// then still holds the remaining frames.
long ALSAPlayback::write(IDD_ENV* env, const void* frames, uint32_t count) {
    snd_pcm_sframes_t rc = alsa_.pcm_writei(pcm_, frames, count);
    if (rc >= 0) return rc;
    // An underrun is answered without a log line and without recovery: the device stays stopped
    // until reset and start have run.
    if (rc == -EPIPE) return WRITE_UNDERRUN;
    TracePrinter tp(env, "ALSAPlayback~write");
    tp.logError("%s|Samples: snd_pcm_writei() failed, rc=%d(%s)", ident_, (int)rc, err((int)rc));
    return -1;
}

void ALSAPlayback::logStatus(IDD_ENV* env) {
    if (!pcm_) return;
    snd_pcm_sframes_t avail = 0, delay = 0;
    int st = state();
    int rc = alsa_.pcm_avail_delay(pcm_, &avail, &delay);
    // The mask keeps the clock field short: 0x12345 becomes 0x2345 and is printed as 009029. The
    // field therefore starts over every 65536 us.
    logInfo("%06u: %u  %d %d %d", ddenv::getClockUS(env) & 0xFFFF, (unsigned)st, rc, (int)avail, (int)delay);
}

}  // namespace

AudioPlayback* newAudioPlayback() { return MEM_NEW(ALSAPlayback, "ALSAPlayback"); }
