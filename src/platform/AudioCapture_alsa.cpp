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

// The functions in resolving order; the table below has one slot for each.
const char* const kSymbols[] = {
    "snd_pcm_open",
    "snd_pcm_close",
    "snd_pcm_prepare",
    "snd_pcm_start",
    "snd_pcm_state",
    "snd_pcm_readi",
    "snd_pcm_hw_params",
    "snd_pcm_hw_params_any",
    "snd_pcm_hw_params_sizeof",
    "snd_pcm_hw_params_set_access",
    "snd_pcm_hw_params_set_format",
    "snd_pcm_hw_params_set_channels",
    "snd_pcm_hw_params_set_rate",
    "snd_pcm_hw_params_get_period_size",
    "snd_pcm_hw_params_set_period_size",
    "snd_pcm_hw_params_get_periods",
    "snd_pcm_hw_params_get_buffer_size",
    "snd_pcm_hw_params_dump",
    "snd_strerror",
    "snd_output_buffer_open",
    "snd_output_buffer_string",
    "snd_output_close",
};

struct AlsaFuncs {
    int (*pcm_open)(snd_pcm_t** pcm, const char* name, int stream, int mode);
    int (*pcm_close)(snd_pcm_t* pcm);
    int (*pcm_prepare)(snd_pcm_t* pcm);
    int (*pcm_start)(snd_pcm_t* pcm);
    int (*pcm_state)(snd_pcm_t* pcm);
    snd_pcm_sframes_t (*pcm_readi)(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size);
    int (*hw_params)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    int (*hw_params_any)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    size_t (*hw_params_sizeof)();
    int (*hw_params_set_access)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, int access);
    int (*hw_params_set_format)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, int format);
    int (*hw_params_set_channels)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned channels);
    int (*hw_params_set_rate)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned rate, int dir);
    int (*hw_params_get_period_size)(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames, int* dir);
    int (*hw_params_set_period_size)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_uframes_t frames, int dir);
    int (*hw_params_get_periods)(const snd_pcm_hw_params_t* params, unsigned* periods, int* dir);
    int (*hw_params_get_buffer_size)(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames);
    int (*hw_params_dump)(snd_pcm_hw_params_t* params, snd_output_t* out);
    const char* (*strerror)(int code);
    int (*output_buffer_open)(snd_output_t** out);
    size_t (*output_buffer_string)(snd_output_t* out, char** text);
    int (*output_close)(snd_output_t* out);
};
static_assert(sizeof(AlsaFuncs) == sizeof(kSymbols) / sizeof(kSymbols[0]) * sizeof(void*),
              "one slot per resolved function");

constexpr uint32_t kReportIntervalUS = 1000000;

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
    const char* err(int rc) { return alsa_.strerror(rc); }

    const char* ident_ = "";
    const char* device_ = "default";
    unsigned channels_ = 2;
    unsigned rate_ = 48000;
    unsigned periodFrames_ = 120;
    void* library_ = nullptr;
    AlsaFuncs alsa_{};
    snd_pcm_t* pcm_ = nullptr;
    EventThrottle errorReport_;
    EventThrottle overrunReport_;
};

ALSACapture::~ALSACapture() {
    if (pcm_) logError("ALSACapture|dtor: Device still open");
}

int ALSACapture::load(IDD_ENV* env) {
    TracePrinter tp(env, "ALSAFeed~init");
    if (library_) return 0;
    return alsa::loadLibrary(tp, kSymbols, sizeof(kSymbols) / sizeof(kSymbols[0]), reinterpret_cast<void**>(&alsa_),
                             &library_);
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
    int rc = alsa_.pcm_open(&pcm_, device_, SND_PCM_STREAM_CAPTURE, 0);
    if (rc < 0) {
        pcm_ = nullptr;
        return tp.raiseFault("snd_pcm_open(%s) failed, rc=%d(%s)", device_, rc, err(rc));
    }
    if (configure(tp) < 0) {
        close(env);
        return -1;
    }
    return 0;
}

int ALSACapture::configure(TracePrinter& tp) {
    // The parameter record is sized by the library; this runs once per
    // start of the capture thread, before its first read.
    snd_pcm_hw_params_t* hw = static_cast<snd_pcm_hw_params_t*>(MEM_CALLOC(1, alsa_.hw_params_sizeof(), "hwParams"));
    if (!hw) return tp.raiseFault("Parameter allocation failed");
    int rc = 0;
    int result = -1;
    do {
        if ((rc = alsa_.hw_params_any(pcm_, hw)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_any() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        snd_output_t* out = nullptr;
        if (alsa_.output_buffer_open(&out) >= 0) {
            alsa_.hw_params_dump(hw, out);
            char* text = nullptr;
            size_t length = alsa_.output_buffer_string(out, &text);
            tp.logDebug("%s|Param: Default values, device=%s\n%.*s", ident_, device_, (int)length, text ? text : "");
            alsa_.output_close(out);
        }
        if ((rc = alsa_.hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_access(INTERLEAVED) failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        if ((rc = alsa_.hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_format(S16_LE) failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        if ((rc = alsa_.hw_params_set_channels(pcm_, hw, channels_)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_channels(%u) failed, rc=%d(%s)", channels_, rc, err(rc));
            break;
        }
        if ((rc = alsa_.hw_params_set_rate(pcm_, hw, rate_, 0)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_rate(%u) failed, rc=%d(%s)", rate_, rc, err(rc));
            break;
        }
        if ((rc = alsa_.hw_params_set_period_size(pcm_, hw, periodFrames_, 0)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_period_size(%u) failed, rc=%d(%s)", periodFrames_, rc, err(rc));
            break;
        }
        if ((rc = alsa_.hw_params(pcm_, hw)) < 0) {
            tp.raiseFault("snd_pcm_hw_params() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        snd_pcm_uframes_t period = 0;
        int dir = 0;
        if ((rc = alsa_.hw_params_get_period_size(hw, &period, &dir)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_period_size() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        unsigned periods = 0;
        dir = 0;
        if ((rc = alsa_.hw_params_get_periods(hw, &periods, &dir)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_periods() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        snd_pcm_uframes_t buffer = 0;
        if ((rc = alsa_.hw_params_get_buffer_size(hw, &buffer)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_buffer_size() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        tp.logDebug("%s|Param: chn=%u, rate=%u, prdSize=%u, prdCnt=%u, bufSize=%u", ident_, channels_, rate_,
                    (unsigned)period, periods, (unsigned)buffer);
        if ((rc = alsa_.pcm_prepare(pcm_)) < 0) {
            tp.raiseFault("snd_pcm_prepare() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        int state = alsa_.pcm_state(pcm_);
        if (state != SND_PCM_STATE_PREPARED) {
            tp.raiseFault("Device not in state SND_PCM_STATE_PREPARED, state=%d", state);
            break;
        }
        result = 0;
    } while (false);
    MEM_FREE(hw);
    return result;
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
    if (rc == (snd_pcm_sframes_t)count) return rc;
    TracePrinter tp(env, "ALSAFeed~readSamples");
    uint32_t now = ddenv::getClockUS(env);
    uint32_t events = 0;
    if (rc >= 0) {
        tp.logWarn("%s|snd_pcm_readi(): Short read, read %d frames", ident_, (int)rc);
        return rc;
    }
    if (rc == -EPIPE) {
        // The reader fell a whole buffer behind. The device stays stopped
        // until it is prepared again; the next read then starts it anew.
        if (overrunReport_.count(now, &events))
            tp.logWarn("%s|snd_pcm_readi(): Overrun occurred, count=%u", ident_, events);
        int prc = alsa_.pcm_prepare(pcm_);
        if (prc >= 0) return READ_OVERRUN;
        if (errorReport_.count(now, &events))
            tp.logError("%s|Overrun recovery: snd_pcm_prepare() failed, rc=%d(%s), count=%u", ident_, prc, err(prc),
                        events);
        return -1;
    }
    if (errorReport_.count(now, &events))
        tp.logError("%s|snd_pcm_readi(): Error from read: %s, count=%u", ident_, err((int)rc), events);
    // A device left stopped (an earlier recovery failed, or it was
    // suspended) is prepared again, so that reads can resume.
    int state = alsa_.pcm_state(pcm_);
    if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED)
        alsa_.pcm_prepare(pcm_);
    return -1;
}

}  // namespace

AudioCapture* newAudioCapture() { return MEM_NEW(ALSACapture, "ALSACapture"); }
const char* audioCaptureBackendName() { return "ALSA"; }
