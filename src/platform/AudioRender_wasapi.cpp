// Rendering through the Windows audio session interfaces (WASAPI) on the
// default render endpoint of the console role, event-driven, exclusive mode
// first and shared mode when the device refuses exclusive use or the format.
#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>

#include <cstdarg>
#include <cstdio>

// The system headers' page flag of the same name as the library's free macro.
#undef MEM_FREE

#include "platform/AudioRender.h"
#include "platform/LightLock.h"
#include "platform/memsan.h"
#include "platform/trace.h"
#include "platform/wasapi.h"

namespace {

using namespace wasapi;

// An open device is a set of COM pointers plus bufferEvent_; a non-null member is one still to be
// released. enterThread and open fill them, close and leaveThread clear them, and after start the
// caller cycles through wait, getBuffer and releaseBuffer. Apart from commandEvent_, which
// eventLock_ guards, the members have no lock and rely on the single render thread.
class WASAPIRender : public AudioRender {
public:
    WASAPIRender() { fault_[0] = 0; }
    ~WASAPIRender() override {
        // Only reports: the device objects belong to the render thread, so close or leaveThread
        // must run there before deletion.
        if (client_) logError("WASAPIRender|dtor: Device still open");
    }

    int enterThread(IDD_ENV* env, const char* ident) override;
    void leaveThread(IDD_ENV* env) override;
    int open(IDD_ENV* env, unsigned channels, unsigned rate) override;
    void close() override;
    void signalCommand() override;
    int wait(uint32_t timeoutMS) override;
    int start(IDD_ENV* env) override;
    int reset(IDD_ENV* env) override;
    long padding(IDD_ENV* env) override;
    uint8_t* getBuffer(IDD_ENV* env, uint32_t count) override;
    int releaseBuffer(IDD_ENV* env, uint32_t count, bool silent) override;
    int64_t position(IDD_ENV* env) override;

    bool exclusive() const override { return exclusive_; }
    uint32_t periodFrames() const override { return periodFrames_; }
    uint32_t bufferFrames() const override { return bufferFrames_; }
    uint32_t latencyFrames() const override { return latencyFrames_; }
    uint32_t startFrames() const override { return startFrames_; }
    const char* lastFault() const override { return fault_; }

private:
    // The implicit this counts as argument 1, so the format is the third argument and its values
    // start at the fourth.
    int fail(TracePrinter& tp, const char* format, ...) TSR_PRINTF(3, 4);
    int failHr(TracePrinter& tp, const char* call, HRESULT hr) {
        return fail(tp, "%s failed, hr=0x%08X", call, (unsigned)hr);
    }
    HRESULT activate();

    const char* ident_ = "";
    bool comInit_ = false;
    HANDLE task_ = nullptr;
    HANDLE commandEvent_ = nullptr;
    HANDLE bufferEvent_ = nullptr;
    IMMDeviceEnumerator* enumerator_ = nullptr;
    IMMDevice* device_ = nullptr;
    IAudioClient* client_ = nullptr;
    IAudioRenderClient* render_ = nullptr;
    IAudioClock* clock_ = nullptr;
    bool exclusive_ = false;
    unsigned rate_ = 0;
    uint32_t periodFrames_ = 0;
    uint32_t bufferFrames_ = 0;
    uint32_t latencyFrames_ = 0;
    uint32_t startFrames_ = 0;
    uint64_t clockFrequency_ = 1;
    char fault_[200];
    LightLock eventLock_;  // signalCommand against the event's close
};

// Formats into fault_ first, cutting the text at 199 characters, then passes it on through "%s" so
// that a percent sign in it is not read as a format again. The text stays until the next fault,
// enterThread or open; a later success elsewhere does not clear it.
int WASAPIRender::fail(TracePrinter& tp, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(fault_, sizeof fault_, format, args);
    va_end(args);
    return tp.raiseFault("%s", fault_);
}

int WASAPIRender::enterThread(IDD_ENV* env, const char* ident) {
    TracePrinter tp(env, "WASAPIRender~enterThread");
    ident_ = ident;
    fault_[0] = 0;
    // S_FALSE, for a thread already initialised, is no failure and must be balanced as well; after
    // a real failure comInit_ stays false and leaveThread skips CoUninitialize.
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return fail(tp, "CoInitialize() failed, rc=%d", (int)hr);
    comInit_ = true;
    DWORD taskIndex = 0;
    task_ = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (!task_) tp.logError("AvSetMmThreadCharacteristics() failed, error=%d", (int)GetLastError());
    // Auto-reset and initially unset: a signal given before the wait is kept, several collapse
    // into one, and the wait that returns for it clears it.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        LightLockGuard guard(eventLock_);
        commandEvent_ = event;
    }
    if (!event) return fail(tp, "CreateEvent() failed, error=0x%08X", (unsigned)GetLastError());
    return 0;
}

// Each step tests its own member, so this also undoes a partly failed enterThread. The order
// matters: the COM objects must be released in close before CoUninitialize ends the runtime they
// live in.
void WASAPIRender::leaveThread(IDD_ENV*) {
    if (task_) AvRevertMmThreadCharacteristics(task_);
    task_ = nullptr;
    close();
    {
        LightLockGuard guard(eventLock_);
        if (commandEvent_) CloseHandle(commandEvent_);
        commandEvent_ = nullptr;
    }
    if (comInit_) CoUninitialize();
    comInit_ = false;
}

// Drops the previous client first, because Activate overwrites client_ and the old reference would
// be lost.
HRESULT WASAPIRender::activate() {
    releaseCom(client_);
    return device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
}

// A failing step returns at once and leaves what was obtained so far in the members. Call close
// (or leaveThread) before trying again, as a second open would overwrite those pointers.
int WASAPIRender::open(IDD_ENV* env, unsigned channels, unsigned rate) {
    TracePrinter tp(env, "WASAPIRender~open");
    fault_[0] = 0;
    rate_ = rate;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(&enumerator_));
    if (FAILED(hr)) return failHr(tp, "CoCreateInstance(MMDeviceEnumerator)", hr);
    hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device_);
    if (FAILED(hr)) return failHr(tp, "deviceEnumerator->GetDefaultAudioEndpoint()", hr);
    tp.logInfo("%s|Open: Using default render", ident_);
    hr = activate();
    if (FAILED(hr)) return failHr(tp, "device->Activate(IAudioClient)", hr);
    REFERENCE_TIME defaultPeriod = 0, minimumPeriod = 0;
    hr = client_->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
    if (FAILED(hr)) return failHr(tp, "audioClient->GetDevicePeriod()", hr);
    tp.logInfo("%s|Init: defaultDevPeriod=%u.%03ums, minimumDevPeriod=%u.%03ums", ident_, refMS(defaultPeriod),
               refFrac(defaultPeriod), refMS(minimumPeriod), refFrac(minimumPeriod));

    WAVEFORMATEX format = pcm16Format(channels, rate);
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;
    exclusive_ = true;
    // Event-driven exclusive mode requires the buffer duration and the period to be equal, hence
    // defaultPeriod twice.
    hr = client_->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, flags, defaultPeriod, defaultPeriod, &format, nullptr);
    // Shared mode as well while another program holds the device (in shared
    // mode, as any player does): exclusive use is a preference, not a need.
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT || hr == AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED ||
        hr == AUDCLNT_E_DEVICE_IN_USE) {
        // A client whose initialisation failed is not used again.
        exclusive_ = false;
        hr = activate();
        if (FAILED(hr)) return failHr(tp, "device->Activate(IAudioClient)", hr);
        // Shared mode takes the period from the audio engine, so that argument must be 0.
        hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, defaultPeriod, 0, &format, nullptr);
        if (FAILED(hr)) return failHr(tp, "audioClient->Initialize(shared)", hr);
    } else if (FAILED(hr)) {
        return failHr(tp, "audioClient->Initialize(exclusive)", hr);
    }
    UINT32 bufferFrames = 0;
    hr = client_->GetBufferSize(&bufferFrames);
    if (FAILED(hr)) return failHr(tp, "audioClient->GetBufferSize()", hr);
    bufferFrames_ = bufferFrames;
    // Periods count 100 ns units and the division rounds down: 48000 Hz with 100000 units (10 ms)
    // gives 480 frames, 44100 Hz with 101587 units gives 447.
    periodFrames_ = (uint32_t)((uint64_t)rate * (uint64_t)defaultPeriod / kRefTimePerSecond);
    tp.logInfo("%s|Init: mode=%s, chn=%u, rate=%u, prdSize=%u, bufSize=%u", ident_,
               exclusive_ ? "exclusive" : "shared", channels, rate, periodFrames_, bufferFrames_);

    bufferEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!bufferEvent_) return fail(tp, "CreateEvent() failed, error=0x%08X", (unsigned)GetLastError());
    // An event-callback stream needs its handle after Initialize and before Start; without it
    // Start fails.
    hr = client_->SetEventHandle(bufferEvent_);
    if (FAILED(hr)) return failHr(tp, "audioClient->SetEventHandle()", hr);

    REFERENCE_TIME streamLatency = 0;
    hr = client_->GetStreamLatency(&streamLatency);
    if (FAILED(hr)) return failHr(tp, "audioClient->GetStreamLatency()", hr);
    uint64_t latency = (uint64_t)rate * (uint64_t)streamLatency / kRefTimePerSecond;
    // The stream latency may be reported below one period, even as 0, so the step is raised to a
    // period, and in exclusive mode to the whole device buffer.
    if (latency < periodFrames_) latency = periodFrames_;
    if (exclusive_ && latency < bufferFrames_) latency = bufferFrames_;
    latencyFrames_ = (uint32_t)latency;
    // With a step of 480 frames at 48000 Hz, exclusive mode starts at 1920 frames (40 ms) and
    // shared mode at 1440 (30 ms).
    uint64_t startLevel = latency * (exclusive_ ? 4 : 3);
    if (startLevel > latency * 10) startLevel = latency * 10;
    startFrames_ = (uint32_t)startLevel;
    uint32_t startUS = (uint32_t)(startLevel * 1000000 / rate);
    tp.logInfo("%s|Param: latency(stream)=%u.%03ums, latency(cmd)=%u(%u.%03ums)", ident_, refMS(streamLatency),
               refFrac(streamLatency), startFrames_, startUS / 1000, startUS % 1000);

    hr = client_->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render_));
    if (FAILED(hr)) return failHr(tp, "audioClient->GetService(IAudioRenderClient)", hr);
    hr = client_->GetService(__uuidof(IAudioClock), reinterpret_cast<void**>(&clock_));
    if (FAILED(hr)) return failHr(tp, "audioClient->GetService(IAudioClock)", hr);
    UINT64 frequency = 0;
    hr = clock_->GetFrequency(&frequency);
    if (FAILED(hr)) return failHr(tp, "audioClock->GetFrequency()", hr);
    // position divides by this value, so a zero is refused here even though the call succeeded.
    if (frequency == 0) return fail(tp, "audioClock->GetFrequency() failed, hr=0x%08X", (unsigned)E_UNEXPECTED);
    clockFrequency_ = frequency;
    tp.logInfo("%s|Param: devFreq=%llu", ident_, (unsigned long long)frequency);
    return 0;
}

// Works on a partly opened device too, and a second call finds nothing left to do. The event is
// closed last, once the client that signals it has been released.
void WASAPIRender::close() {
    if (client_) client_->Stop();
    releaseCom(clock_);
    releaseCom(render_);
    releaseCom(client_);
    releaseCom(device_);
    releaseCom(enumerator_);
    if (bufferEvent_) CloseHandle(bufferEvent_);
    bufferEvent_ = nullptr;
}

void WASAPIRender::signalCommand() {
    // Held across the test and SetEvent, so leaveThread cannot close the handle in between.
    LightLockGuard guard(eventLock_);
    if (commandEvent_) SetEvent(commandEvent_);
}

int WASAPIRender::wait(uint32_t timeoutMS) {
    // The lowest signalled index is reported, so a command wins when both events are set; the
    // device event stays set and ends the next wait. Before open there is no bufferEvent_ and only
    // the command event is waited on.
    HANDLE events[2] = {commandEvent_, bufferEvent_};
    DWORD count = bufferEvent_ ? 2 : 1;
    DWORD rc = WaitForMultipleObjects(count, events, FALSE, timeoutMS);
    if (rc == WAIT_OBJECT_0) return WOKE_COMMAND;
    if (rc == WAIT_OBJECT_0 + 1) return WOKE_DEVICE;
    if (rc == WAIT_TIMEOUT) return WOKE_TIMEOUT;
    return WOKE_FAILED;
}

int WASAPIRender::start(IDD_ENV* env) {
    TracePrinter tp(env, "WASAPIRender~start");
    // Without a client this becomes an ordinary fault, whereas reset treats the same state as
    // success.
    HRESULT hr = client_ ? client_->Start() : E_POINTER;
    return FAILED(hr) ? failHr(tp, "audioClient->Start()", hr) : 0;
}

int WASAPIRender::reset(IDD_ENV* env) {
    if (!client_) return 0;
    TracePrinter tp(env, "WASAPIRender~reset");
    // Reset is refused on a running stream, so Stop comes first; stopping an already stopped one
    // does no harm.
    client_->Stop();
    HRESULT hr = client_->Reset();
    return FAILED(hr) ? failHr(tp, "audioClient->Reset()", hr) : 0;
}

long WASAPIRender::padding(IDD_ENV* env) {
    UINT32 frames = 0;
    // Needs a successful open, as client_ is not tested. The printer is built only on failure,
    // which keeps it off the steady path; getBuffer, releaseBuffer and position do the same.
    HRESULT hr = client_->GetCurrentPadding(&frames);
    if (FAILED(hr)) {
        TracePrinter tp(env, "WASAPIRender~padding");
        return failHr(tp, "audioClient->GetCurrentPadding()", hr);
    }
    return (long)frames;
}

uint8_t* WASAPIRender::getBuffer(IDD_ENV* env, uint32_t count) {
    BYTE* area = nullptr;
    // Each area obtained must go back through releaseBuffer before the next one is requested.
    HRESULT hr = render_->GetBuffer(count, &area);
    if (FAILED(hr)) {
        TracePrinter tp(env, "WASAPIRender~getBuffer");
        failHr(tp, "audioRender->GetBuffer()", hr);
        return nullptr;
    }
    return area;
}

int WASAPIRender::releaseBuffer(IDD_ENV* env, uint32_t count, bool silent) {
    // With the silent flag the device ignores the area's contents, so the caller need not clear
    // it.
    HRESULT hr = render_->ReleaseBuffer(count, silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
    if (FAILED(hr)) {
        TracePrinter tp(env, "WASAPIRender~releaseBuffer");
        return failHr(tp, "audioRender->ReleaseBuffer()", hr);
    }
    return 0;
}

int64_t WASAPIRender::position(IDD_ENV* env) {
    UINT64 at = 0;
    HRESULT hr = clock_->GetPosition(&at, nullptr);
    if (FAILED(hr)) {
        TracePrinter tp(env, "WASAPIRender~position");
        return failHr(tp, "audioClock->GetPosition()", hr);
    }
    // Converts clock units to frames; adding half the frequency rounds to nearest. At 48000 Hz
    // with a frequency of 192000, position 1922 is 480.5 frames and yields 481.
    return (int64_t)((at * rate_ + clockFrequency_ / 2) / clockFrequency_);
}

}  // namespace

AudioRender* newAudioRender() { return MEM_NEW(WASAPIRender, "WASAPIRender"); }
