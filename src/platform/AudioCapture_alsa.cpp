// ALSA capture, through the library loaded at run time (AlsaLibrary.h).
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/AlsaLibrary.h"
#include "platform/AudioCapture.h"
#include "platform/console.h"
#include "platform/memsan.h"
#include "platform/trace.h"
#include "platform/wraptime.h"

namespace {

using namespace alsa;

typedef alsa::Funcs AlsaFuncs;

constexpr uint32_t kReportIntervalUS = 1000000;

// library_ and pcm_ double as the object's state: open fails without the first, read answers -1
// and close does nothing without the second. The order is load, open, reads, close, unload,
// because close calls through the table that unload clears.
class ALSACapture : public AudioCapture {
public:
    ALSACapture() : errorReport_(kReportIntervalUS), overrunReport_(kReportIntervalUS) {}
    ~ALSACapture() override;

    int load(IDD_ENV* env) override;
    void unload() override;
    int open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate,
             unsigned periodFrames) override;
    void close(IDD_ENV* env) override;
    long read(IDD_ENV* env, void* frames, uint32_t count) override;

private:
    int configure(TracePrinter& tp);
    // Capture's fault texts carry the ALSA error text alone.
    ResultText err(int rc) { return ResultText(alsa_, rc, true); }

    // Kept as the caller's pointer, not copied; read still uses it in its log lines long after
    // open has returned.
    const char* ident_ = "";
    const char* device_ = "default";
    unsigned channels_ = 2;
    unsigned rate_ = 48000;
    unsigned periodFrames_ = 120;
    void* library_ = nullptr;
    AlsaFuncs alsa_{};
    snd_pcm_t* pcm_ = nullptr;
    // Shared by failed reads and failed overrun recoveries; overruns themselves are counted apart.
    EventThrottle errorReport_;
    EventThrottle overrunReport_;
};

ALSACapture::~ALSACapture() {
    if (pcm_) logError("ALSACapture|dtor: Device still open");
}

int ALSACapture::load(IDD_ENV* env) {
    TracePrinter tp(env, "ALSAFeed~init");
    // A repeated load keeps the table already filled.
    if (library_) return 0;
    return alsa::loadLibrary(tp, alsa::CAPTURE, &alsa_, &library_);
}

void ALSACapture::unload() {
    // The library stays mapped (AlsaLibrary.h): the handle is dropped.
    library_ = nullptr;
    alsa_ = AlsaFuncs{};
}

int ALSACapture::open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate,
                      unsigned periodFrames) {
    TracePrinter tp(env, "ALSAFeed~initPCM_capture");
    ident_ = ident ? ident : "";
    device_ = device && *device ? device : "default";
    channels_ = channels;
    rate_ = rate;
    periodFrames_ = periodFrames;
    if (!library_) return tp.raiseFault("%s: Sound library not loaded", ident_);
    // Mode 0 opens the device in blocking mode, which lets pcm_readi wait for the requested
    // frames.
    int rc = alsa_.pcm_open(&pcm_, device_, SND_PCM_STREAM_CAPTURE, 0);
    if (rc < 0) {
        pcm_ = nullptr;
        return tp.raiseFault("snd_pcm_open(%s) failed, rc=%s", device_, err(rc).text);
    }
    // configure has raised the fault already, so all that remains is to give the device back.
    if (configure(tp) < 0) {
        close(env);
        return -1;
    }
    return 0;
}

int ALSACapture::configure(TracePrinter& tp) {
    // The two flags ask for the exact period size and for error texts without the number. The
    // format takes the length of the dump through %.*s.
    HwRequest request{ident_, device_, "%s|Param: Default values, device=%s\n%.*s", channels_, rate_, periodFrames_,
                      false, true};
    HwGranted granted{};
    if (configureHardware(alsa_, pcm_, tp, request, &granted) < 0) return -1;
    tp.logDebug("%s|Param: chn=%u, rate=%u, prdSize=%u, prdCnt=%u, bufSize=%u", ident_, channels_, rate_,
                (unsigned)granted.period, granted.periods, (unsigned)granted.buffer);
    int rc = alsa_.pcm_prepare(pcm_);
    if (rc < 0) return tp.raiseFault("snd_pcm_prepare() failed, rc=%s", err(rc).text);
    int state = alsa_.pcm_state(pcm_);
    if (state != SND_PCM_STATE_PREPARED) return tp.raiseFault("Device not in state SND_PCM_STATE_PREPARED");
    return 0;
}

void ALSACapture::close(IDD_ENV*) {
    if (pcm_) {
        alsa_.pcm_close(pcm_);
        pcm_ = nullptr;
    }
}

long ALSACapture::read(IDD_ENV* env, void* frames, uint32_t count) {
    if (!pcm_) return -1;
    snd_pcm_sframes_t rc = alsa_.pcm_readi(pcm_, frames, count);
    // A full read leaves before the TracePrinter is built and the clock is read, which keeps the
    // streaming path short. With count 120, a result of 100 goes on to the short-read warning and
    // is returned as 100.
    if (rc == (snd_pcm_sframes_t)count) return rc;
    TracePrinter tp(env, "ALSAFeed~readSamples");
    uint32_t now = ddenv::getClockUS(env);
    uint32_t events = 0;
    if (rc >= 0) {
        tp.logWarn("%s|snd_pcm_readi(): Short read, read %d frames", ident_, (int)rc);
        return rc;
    }
    // EPIPE is 32 on Linux, so rc already equals READ_OVERRUN here. That value is answered only
    // once the device has been prepared again; a failed recovery gives -1 instead.
    if (rc == -EPIPE) {
        // The reader fell a whole buffer behind. The device stays stopped
        // until it is prepared again; the next read then starts it anew.
        if (overrunReport_.count(now, &events))
            tp.logWarn("%s|snd_pcm_readi(): Overrun occurred, count=%u", ident_, events);
        // Runs whether or not a report was due: the throttle limits the logging, not the recovery.
        int prc = alsa_.pcm_prepare(pcm_);
        if (prc >= 0) return READ_OVERRUN;
        if (errorReport_.count(now, &events))
            tp.logError("%s|Overrun recovery: snd_pcm_prepare() failed, rc=%s, count=%u", ident_, err(prc).text, events);
        return -1;
    }
    if (errorReport_.count(now, &events))
        tp.logError("%s|snd_pcm_readi(): Error from read: %s, count=%u", ident_, err((int)rc).text, events);
    // A device left stopped (an earlier recovery failed, or it was
    // suspended) is prepared again, so that reads can resume.
    int state = alsa_.pcm_state(pcm_);
    // Other states are left alone. The result of this prepare is not looked at: the answer is -1
    // either way, as no frames were delivered, and the next read shows whether the device came
    // back.
    if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED)
        alsa_.pcm_prepare(pcm_);
    return -1;
}

}  // namespace

AudioCapture* newAudioCapture() { return MEM_NEW(ALSACapture, "ALSACapture"); }
const char* audioCaptureBackendName() { return "ALSA"; }
