// Capture through the Windows audio session interfaces (WASAPI) from the
// default capture endpoint of the console role, in shared mode, polled: each
// read drains the device's packets into a sample ring and hands out a block
// once the ring holds one.
//
// The device objects live in the process's multithreaded apartment, which
// the object keeps alive from open to close: open and close run in it (on
// the calling thread when that thread can join it, else on a short-lived
// thread of their own, so a host thread of a single-threaded apartment
// works too), and the capture thread joins it in enterThread.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstring>

// The system headers' page flag of the same name as the library's free macro.
#undef MEM_FREE

#include "platform/AudioCapture.h"
#include "platform/memsan.h"
#include "platform/threads.h"
#include "platform/trace.h"
#include "platform/wasapi.h"
#include "platform/wraptime.h"

namespace {

constexpr uint32_t kReportIntervalUS = 1000000;
constexpr uint32_t kPollUS = 1000;
using namespace wasapi;

class WASAPICapture : public AudioCapture {
public:
    WASAPICapture() : errorReport_(kReportIntervalUS), overrunReport_(kReportIntervalUS), shortReport_(kReportIntervalUS) {}
    ~WASAPICapture() override {
        if (client_ || ring_) logError("WASAPICapture|dtor: Device still open");
    }

    int load(IDD_ENV*) override { return 0; }
    void unload() override {}
    int open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate,
             unsigned periodFrames) override;
    void close(IDD_ENV* env) override;
    long read(IDD_ENV* env, void* frames, uint32_t count) override;
    int enterThread(IDD_ENV* env) override;
    void leaveThread(IDD_ENV* env) override;

private:
    typedef void (WASAPICapture::*Step)();
    // Runs step in the multithreaded apartment; false when the calling
    // thread could not take part and no thread could be made for it
    // (rc_ then holds the cause).
    bool inApartment(Step step);
    static DWORD WINAPI stepThread(LPVOID self);
    // The device calls of open: the first failing one leaves its text in
    // failedCall_ and its result in rc_.
    void openDevice();
    // Stops and releases whatever openDevice made.
    void closeDevice();
    bool failed(const char* call, HRESULT hr) {
        if (SUCCEEDED(hr)) return false;
        failedCall_ = call;
        rc_ = hr;
        return true;
    }
    // Drains the device's packets into the ring while they fit. S_OK or the
    // first failing result; failedCall_ names its call.
    HRESULT drain(IDD_ENV* env);
    uint32_t filled() const { return (ringFrames_ + write_ - read_) % ringFrames_; }
    uint32_t space() const { return (read_ + ringFrames_ - write_ - 1) % ringFrames_; }

    const char* ident_ = "";
    unsigned channels_ = 2;
    unsigned rate_ = 48000;
    unsigned frameBytes_ = 4;  // 16-bit samples of every channel
    Step step_ = nullptr;
    CO_MTA_USAGE_COOKIE apartment_ = nullptr;
    bool threadCom_ = false;

    IMMDeviceEnumerator* enumerator_ = nullptr;
    IMMDevice* device_ = nullptr;
    IAudioClient* client_ = nullptr;
    IAudioCaptureClient* capture_ = nullptr;
    const char* failedCall_ = nullptr;
    HRESULT rc_ = S_OK;
    REFERENCE_TIME defaultPeriod_ = 0;
    REFERENCE_TIME minimumPeriod_ = 0;
    uint32_t bufferFrames_ = 0;
    bool periodsRead_ = false;
    bool sizeRead_ = false;

    uint8_t* ring_ = nullptr;
    uint32_t ringFrames_ = 1;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
    uint32_t waitUS_ = 0;

    EventThrottle errorReport_;
    EventThrottle overrunReport_;
    EventThrottle shortReport_;
};

bool WASAPICapture::inApartment(Step step) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) {
        (this->*step)();
        CoUninitialize();
        return true;
    }
    if (hr != RPC_E_CHANGED_MODE) {
        rc_ = hr;
        return false;
    }
    // The calling thread belongs to a single-threaded apartment of the host.
    step_ = step;
    HANDLE thread = CreateThread(nullptr, 0, stepThread, this, 0, nullptr);
    if (!thread) {
        rc_ = HRESULT_FROM_WIN32(GetLastError());
        return false;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

DWORD WINAPI WASAPICapture::stepThread(LPVOID argument) {
    WASAPICapture* self = static_cast<WASAPICapture*>(argument);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        self->failed("CoInitialize()", hr);
        return 0;
    }
    (self->*(self->step_))();
    CoUninitialize();
    return 0;
}

void WASAPICapture::openDevice() {
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(&enumerator_));
    if (failed("CoCreateInstance(IMMDeviceEnumerator)", hr)) return;
    hr = enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, &device_);
    if (failed("deviceEnumerator->GetDefaultAudioEndpoint", hr)) return;
    hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
    if (failed("mmDevice->Activate()", hr)) return;
    hr = client_->GetDevicePeriod(&defaultPeriod_, &minimumPeriod_);
    if (failed("audioClient->GetDevicePeriod()", hr)) return;
    periodsRead_ = true;

    WAVEFORMATEX format = pcm16Format(channels_, rate_);
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_NOPERSIST, defaultPeriod_, 0, &format,
                             nullptr);
    if (failed("audioClient->Initialize(shared)", hr)) return;
    UINT32 bufferFrames = 0;
    hr = client_->GetBufferSize(&bufferFrames);
    if (failed("audioClient->GetBufferSize()", hr)) return;
    bufferFrames_ = bufferFrames;
    sizeRead_ = true;
    hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_));
    if (failed("audioClient->GetService(IAudioCaptureClient)", hr)) return;
}

void WASAPICapture::closeDevice() {
    if (client_) client_->Stop();
    releaseCom(capture_);
    releaseCom(client_);
    releaseCom(device_);
    releaseCom(enumerator_);
}

int WASAPICapture::open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate,
                        unsigned) {
    TracePrinter tp(env, "WASAPIFeed~initPCM_capture");
    ident_ = ident ? ident : "";
    // Only the system's default endpoint is offered: a named device would
    // silently capture from another one.
    if (device && *device && strcmp(device, "default") != 0)
        return tp.raiseFault("%s: Unknown capture device %s, only \"default\" is available", ident_, device);
    if (client_) return 0;
    channels_ = channels;
    rate_ = rate;
    frameBytes_ = channels * 2;
    failedCall_ = nullptr;
    rc_ = S_OK;
    periodsRead_ = sizeRead_ = false;
    HRESULT hr = CoIncrementMTAUsage(&apartment_);
    if (FAILED(hr)) {
        apartment_ = nullptr;
        return tp.raiseFault("CoIncrementMTAUsage() failed, hr=0x%08X", (unsigned)hr);
    }
    if (!inApartment(&WASAPICapture::openDevice)) {
        close(env);
        return tp.raiseFault("CoInitialize() failed, rc=%d", (int)rc_);
    }
    if (periodsRead_)
        tp.logInfo("%s|Init: defaultDevPeriod=%u.%03ums, minimumDevPeriod=%u.%03ums", ident_, refMS(defaultPeriod_),
                   refFrac(defaultPeriod_), refMS(minimumPeriod_), refFrac(minimumPeriod_));
    if (sizeRead_) {
        uint32_t period = (uint32_t)((uint64_t)rate_ * (uint64_t)defaultPeriod_ / kRefTimePerSecond);
        tp.logInfo("%s|Init: mode=%s, chn=%u, rate=%u, prdSize=%u, bufSize=%u", ident_, "shared", channels_, rate_,
                   period, bufferFrames_);
    }
    if (failedCall_) {
        const char* call = failedCall_;
        unsigned result = (unsigned)rc_;
        close(env);
        return tp.raiseFault("%s failed, hr=0x%08X", call, result);
    }
    // The ring holds the device's whole buffer and one block more, so a
    // packet always fits once a block has been taken out.
    ringFrames_ = bufferFrames_ + 240;
    ring_ = static_cast<uint8_t*>(MEM_MALLOC((size_t)ringFrames_ * frameBytes_, "pcmSampleBuffer"));
    if (!ring_) {
        close(env);
        return tp.raiseFault("Failed to allocate sample buffer");
    }
    read_ = write_ = 0;
    hr = client_->Start();
    if (FAILED(hr)) {
        close(env);
        return tp.raiseFault("audioClient->Start() failed, hr=0x%08X", (unsigned)hr);
    }
    // A read waits for its block up to two device periods beyond the block's
    // own time; a device that delivers nothing for that long gives silence.
    waitUS_ = (uint32_t)(defaultPeriod_ / 10) * 2;
    return 0;
}

void WASAPICapture::close(IDD_ENV*) {
    if (client_ || enumerator_) inApartment(&WASAPICapture::closeDevice);
    if (client_ || enumerator_) closeDevice();  // no apartment could be entered: released where we are
    if (ring_) MEM_FREE(ring_);
    ring_ = nullptr;
    ringFrames_ = 1;
    read_ = write_ = 0;
    if (apartment_) CoDecrementMTAUsage(apartment_);
    apartment_ = nullptr;
}

int WASAPICapture::enterThread(IDD_ENV* env) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        TracePrinter tp(env, "WASAPIFeed~tapMain");
        return tp.raiseFault("CoInitialize() failed, rc=%d", (int)hr);
    }
    threadCom_ = true;
    return 0;
}

void WASAPICapture::leaveThread(IDD_ENV*) {
    if (threadCom_) CoUninitialize();
    threadCom_ = false;
}

HRESULT WASAPICapture::drain(IDD_ENV* env) {
    UINT32 next = 0;
    HRESULT hr = capture_->GetNextPacketSize(&next);
    if (FAILED(hr)) {
        failedCall_ = "captureClient->GetNextPacketSize()";
        return hr;
    }
    while (next > 0 && space() >= next) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            failedCall_ = "captureClient->GetBuffer()";
            return hr;
        }
        if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
        if (frames > space()) {
            // Larger than announced: left in the device for the next read.
            capture_->ReleaseBuffer(0);
            break;
        }
        if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
            uint32_t events = 0;
            if (overrunReport_.count(ddenv::getClockUS(env), &events)) {
                TracePrinter tp(env, "WASAPIFeed~readSamples");
                tp.logWarn("%s|Capture: Overrun occurred (data discontinuity), count=%u", ident_, events);
            }
        }
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        uint32_t done = 0;
        while (done < frames) {
            uint32_t run = frames - done;
            if (run > ringFrames_ - write_) run = ringFrames_ - write_;
            uint8_t* to = ring_ + (size_t)write_ * frameBytes_;
            if (silent)
                memset(to, 0, (size_t)run * frameBytes_);
            else
                memcpy(to, data + (size_t)done * frameBytes_, (size_t)run * frameBytes_);
            done += run;
            write_ = (write_ + run) % ringFrames_;
        }
        hr = capture_->ReleaseBuffer(frames);
        if (FAILED(hr)) {
            failedCall_ = "captureClient->ReleaseBuffer()";
            return hr;
        }
        hr = capture_->GetNextPacketSize(&next);
        if (FAILED(hr)) {
            failedCall_ = "captureClient->GetNextPacketSize()";
            return hr;
        }
    }
    return S_OK;
}

long WASAPICapture::read(IDD_ENV* env, void* frames, uint32_t count) {
    if (!capture_ || !ring_ || count >= ringFrames_) return -1;
    const uint32_t started = ddenv::getClockUS(env);
    const uint32_t waitUS = (uint32_t)((uint64_t)count * 1000000 / rate_) + waitUS_;
    for (;;) {
        HRESULT hr = drain(env);
        uint32_t now = ddenv::getClockUS(env);
        uint32_t events = 0;
        if (FAILED(hr)) {
            if (errorReport_.count(now, &events)) {
                TracePrinter tp(env, "WASAPIFeed~readSamples");
                tp.logError("%s|%s failed, hr=0x%08X, count=%u", ident_, failedCall_, (unsigned)hr, events);
            }
            return -1;
        }
        if (filled() >= count) break;
        if (timeElapsed(now, started, waitUS)) {
            if (shortReport_.count(now, &events)) {
                TracePrinter tp(env, "WASAPIFeed~readSamples");
                tp.logWarn("%s|Capture: Short read, read 0 frames after %u us, count=%u", ident_, waitUS, events);
            }
            return 0;
        }
        sleepUS(kPollUS);
    }
    uint8_t* to = static_cast<uint8_t*>(frames);
    uint32_t done = 0;
    while (done < count) {
        uint32_t run = count - done;
        if (run > ringFrames_ - read_) run = ringFrames_ - read_;
        memcpy(to + (size_t)done * frameBytes_, ring_ + (size_t)read_ * frameBytes_, (size_t)run * frameBytes_);
        done += run;
        read_ = (read_ + run) % ringFrames_;
    }
    return (long)count;
}

}  // namespace

AudioCapture* newAudioCapture() { return MEM_NEW(WASAPICapture, "WASAPICapture"); }
const char* audioCaptureBackendName() { return "WASAPI"; }
