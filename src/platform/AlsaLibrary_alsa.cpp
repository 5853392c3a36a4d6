/*
 * Loads the ALSA library at run time and negotiates hardware parameters through the resolved
 * function pointers. loadLibrary fills the shared table and the back end's own slots, and either
 * all of them are set or all are null. configureHardware then works on an already open device: it
 * starts from everything the device supports, narrows that step by step to the request, installs
 * the result and reads back what was granted. Both report failure by raising a fault in the
 * caller's trace frame.
 */
#include "platform/AlsaLibrary.h"

#include "platform/dynlib.h"
#include "platform/memsan.h"

namespace alsa {

const char* const kLibraryName = "libasound.so.2";

namespace {

// In the order of SharedFuncs.
const char* const kSharedSymbols[] = {
    "snd_pcm_open",
    "snd_pcm_close",
    "snd_pcm_prepare",
    "snd_pcm_start",
    "snd_pcm_state",
    "snd_pcm_hw_params",
    "snd_pcm_hw_params_any",
    "snd_pcm_hw_params_sizeof",
    "snd_pcm_hw_params_set_access",
    "snd_pcm_hw_params_set_format",
    "snd_pcm_hw_params_set_channels",
    "snd_pcm_hw_params_set_rate",
    "snd_pcm_hw_params_get_period_size",
    "snd_pcm_hw_params_set_period_size",
    "snd_pcm_hw_params_set_period_size_near",
    "snd_pcm_hw_params_get_periods",
    "snd_pcm_hw_params_get_buffer_size",
    "snd_pcm_hw_params_dump",
    "snd_strerror",
    "snd_output_buffer_open",
    "snd_output_buffer_string",
    "snd_output_close",
};
constexpr size_t kSharedCount = sizeof(kSharedSymbols) / sizeof(kSharedSymbols[0]);
// Catches a missing or extra entry, not a wrong order: two swapped names would still compile, and
// calls would then go through a pointer of the wrong type.
static_assert(sizeof(SharedFuncs) == kSharedCount * sizeof(void*), "one slot per resolved function");

// Stops at the first missing symbol, leaving its name in failed and the reason in error. Slots
// filled before it keep their addresses, so the caller has to clear them.
bool resolve(void* library, const char* const* symbols, size_t count, void** slots, char* error, size_t size,
             const char** failed) {
    for (size_t i = 0; i < count; i++) {
        slots[i] = dynlibSymbol(library, symbols[i], error, size);
        if (!slots[i]) {
            *failed = symbols[i];
            return false;
        }
    }
    return true;
}

}  // namespace

int loadLibrary(TracePrinter& tp, SharedFuncs* shared, const char* const* symbols, size_t count, void** slots,
                void** library) {
    char error[256];
    *library = dynlibOpen(kLibraryName, error, sizeof(error));
    if (!*library) return tp.raiseFault("Failed to load library %s, error=%s", kLibraryName, error);
    const char* failed = nullptr;
    // The struct is filled as a plain array of pointers, which is why its member order must match
    // kSharedSymbols. The back end's symbols are tried only once the shared ones are complete.
    if (!resolve(*library, kSharedSymbols, kSharedCount, reinterpret_cast<void**>(shared), error, sizeof(error),
                 &failed) ||
        !resolve(*library, symbols, count, slots, error, sizeof(error), &failed)) {
        int rc = tp.raiseFault("Failed to resolve symbol %s, error=%s", failed, error);
        *shared = SharedFuncs{};
        // Clears the slots that did resolve too, since their addresses may dangle once the handle
        // is closed.
        for (size_t k = 0; k < count; k++) slots[k] = nullptr;
        dynlibClose(*library);
        *library = nullptr;
        return rc;
    }
    return 0;
}

int configureHardware(const SharedFuncs& f, snd_pcm_t* pcm, TracePrinter& tp, const HwRequest& request,
                      HwGranted* granted) {
    // The parameter record is sized by the library; this runs when a device
    // opens, never on a thread that streams.
    snd_pcm_hw_params_t* hw = static_cast<snd_pcm_hw_params_t*>(MEM_CALLOC(1, f.hw_params_sizeof(), "hwParams"));
    if (!hw) return tp.raiseFault("Parameter allocation failed");
    auto err = [&f](int rc) { return f.strerror(rc); };
    int rc = 0;
    // Stays -1 until the last step has passed, so each break leads to the one MEM_FREE below and
    // reports failure.
    int result = -1;
    do {
        if ((rc = f.hw_params_any(pcm, hw)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_any() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        // Dumped before any restriction is set, so the log shows the device's full ranges. This is
        // diagnostic only: if no output buffer opens, configuration carries on. The text belongs
        // to the output object and must be logged before output_close.
        snd_output_t* out = nullptr;
        if (f.output_buffer_open(&out) >= 0) {
            f.hw_params_dump(hw, out);
            char* text = nullptr;
            size_t length = f.output_buffer_string(out, &text);
            tp.logDebug(request.dumpFormat, request.ident, request.device, (int)length, text ? text : "");
            f.output_close(out);
        }
        if ((rc = f.hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_access(INTERLEAVED) failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        if ((rc = f.hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_format(S16_LE) failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        if ((rc = f.hw_params_set_channels(pcm, hw, request.channels)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_channels(%u) failed, rc=%d(%s)", request.channels, rc, err(rc));
            break;
        }
        // Direction 0 asks for exactly this rate; a device that cannot run at it fails here
        // instead of getting a neighbouring one.
        if ((rc = f.hw_params_set_rate(pcm, hw, request.rate, 0)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_rate(%u) failed, rc=%d(%s)", request.rate, rc, err(rc));
            break;
        }
        snd_pcm_uframes_t period = request.period;
        int dir = 0;
        // The near call writes its choice into the local period, so a request for 441 frames might
        // become 448; the exact call fails instead. The fault below therefore prints
        // request.period, the value asked for.
        rc = request.nearPeriod ? f.hw_params_set_period_size_near(pcm, hw, &period, &dir)
                                : f.hw_params_set_period_size(pcm, hw, period, 0);
        if (rc < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_period_size(%u) failed, rc=%d(%s)", (unsigned)request.period, rc,
                          err(rc));
            break;
        }
        // Up to here only the parameter record changed; this call applies it to the device.
        if ((rc = f.hw_params(pcm, hw)) < 0) {
            tp.raiseFault("snd_pcm_hw_params() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        dir = 0;
        if ((rc = f.hw_params_get_period_size(hw, &granted->period, &dir)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_period_size() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        dir = 0;
        if ((rc = f.hw_params_get_periods(hw, &granted->periods, &dir)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_periods() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        // Read from the device's record rather than computed, as a buffer need not be a whole
        // number of periods. If this fails, the period fields of granted are already written, so
        // callers go by the result.
        if ((rc = f.hw_params_get_buffer_size(hw, &granted->buffer)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_buffer_size() failed, rc=%d(%s)", rc, err(rc));
            break;
        }
        result = 0;
    } while (false);
    MEM_FREE(hw);
    return result;
}

}  // namespace alsa
