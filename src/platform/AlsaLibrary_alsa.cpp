/*
 * Binds the ALSA functions at run time and negotiates a PCM's hardware parameters through the
 * resulting table. A caller first has loadLibrary fill a Funcs for its direction, opens a device
 * through that table, then passes both to configureHardware, which installs the format and hands
 * back the granted sizes. The kSymbols table drives the loading and must match the layout of Funcs
 * slot for slot. ResultText turns ALSA result codes into text for the fault messages.
 */
#include "platform/AlsaLibrary.h"

#include <cstdio>

#include "platform/dynlib.h"
#include "platform/memsan.h"

namespace alsa {

const char* const kLibraryName = "libasound.so.2";

namespace {

const unsigned BOTH = CAPTURE | PLAYBACK;

// In the order of Funcs, with the directions that need each.
const struct {
    const char* name;
    unsigned directions;
} kSymbols[] = {
    {"snd_pcm_open", BOTH},
    {"snd_pcm_close", BOTH},
    {"snd_pcm_prepare", BOTH},
    {"snd_pcm_start", BOTH},
    {"snd_pcm_drop", PLAYBACK},
    {"snd_pcm_state", BOTH},
    {"snd_pcm_readi", CAPTURE},
    {"snd_pcm_avail_delay", PLAYBACK},
    {"snd_pcm_writei", PLAYBACK},
    {"snd_pcm_hw_params", BOTH},
    {"snd_pcm_hw_params_any", BOTH},
    {"snd_pcm_hw_params_sizeof", BOTH},
    {"snd_pcm_hw_params_set_access", BOTH},
    {"snd_pcm_hw_params_set_format", BOTH},
    {"snd_pcm_hw_params_set_channels", BOTH},
    {"snd_pcm_hw_params_set_rate", BOTH},
    {"snd_pcm_hw_params_get_period_size", BOTH},
    {"snd_pcm_hw_params_set_period_size", CAPTURE},
    {"snd_pcm_hw_params_set_period_size_near", PLAYBACK},
    {"snd_pcm_hw_params_get_periods", BOTH},
    {"snd_pcm_hw_params_test_buffer_time", PLAYBACK},
    {"snd_pcm_hw_params_get_buffer_size", BOTH},
    {"snd_pcm_hw_params_dump", BOTH},
    {"snd_pcm_sw_params", PLAYBACK},
    {"snd_pcm_sw_params_current", PLAYBACK},
    {"snd_pcm_sw_params_sizeof", PLAYBACK},
    {"snd_pcm_sw_params_get_boundary", PLAYBACK},
    {"snd_pcm_sw_params_set_start_threshold", PLAYBACK},
    {"snd_strerror", BOTH},
    {"snd_output_buffer_open", BOTH},
    {"snd_output_buffer_string", BOTH},
    {"snd_output_close", BOTH},
};
constexpr size_t kSymbolCount = sizeof(kSymbols) / sizeof(kSymbols[0]);
// This compares sizes only: two swapped rows would still compile and bind functions to the wrong
// slots. A new function goes at the same position in both Funcs and kSymbols.
static_assert(sizeof(Funcs) == kSymbolCount * sizeof(void*), "one slot per resolved function");

}  // namespace

// With textOnly false, a code of -22 whose text is "Invalid argument" becomes "-22(Invalid
// argument)"; with true the number is left out. The text lives inside the object, so that of a
// temporary is valid only until the end of the statement using it.
ResultText::ResultText(const Funcs& f, int rc, bool textOnly) {
    const char* t = f.strerror ? f.strerror(rc) : nullptr;
    if (!t) t = "";
    if (textOnly)
        snprintf(text, sizeof text, "%s", t);
    else
        snprintf(text, sizeof text, "%d(%s)", rc, t);
}

int loadLibrary(TracePrinter& tp, Direction direction, Funcs* funcs, void** library) {
    char error[256];
    *funcs = Funcs{};
    *library = dynlibOpen(kLibraryName, error, sizeof(error));
    if (!*library) return tp.raiseFault("Failed to load library %s, error=%s", kLibraryName, error);
    void** slots = reinterpret_cast<void**>(funcs);
    for (size_t i = 0; i < kSymbolCount; i++) {
        // A function the direction does not need keeps its null slot. Loading for CAPTURE, for
        // instance, leaves slots 4, 7 and 8 (drop, avail_delay, writei) null.
        if (!(kSymbols[i].directions & direction)) continue;
        slots[i] = dynlibSymbol(*library, kSymbols[i].name, error, sizeof(error));
        if (!slots[i]) {
            int rc = tp.raiseFault("Failed to resolve symbol %s, error=%s", kSymbols[i].name, error);
            *funcs = Funcs{};
            // The table is already empty here, so no pointer into the closed library stays behind.
            dynlibClose(*library);
            *library = nullptr;
            return rc;
        }
    }
    return 0;
}

int configureHardware(const Funcs& f, snd_pcm_t* pcm, TracePrinter& tp, const HwRequest& request,
                      HwGranted* granted) {
    // The parameter record is sized by the library; this runs when a device
    // opens, never on a thread that streams.
    snd_pcm_hw_params_t* hw = static_cast<snd_pcm_hw_params_t*>(MEM_CALLOC(1, f.hw_params_sizeof(), "hwParams"));
    if (!hw) return tp.raiseFault("Parameter allocation failed");
    auto err = [&f, &request](int rc) { return ResultText(f, rc, request.rcTextOnly); };
    int rc = 0;
    // Stays -1 until the last step has passed, so each break reports failure and still reaches the
    // single MEM_FREE below.
    int result = -1;
    do {
        // Fills the record with everything the device supports. The set calls narrow it, so the
        // dump comes before them.
        if ((rc = f.hw_params_any(pcm, hw)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_any() failed, rc=%s", err(rc).text);
            break;
        }
        snd_output_t* out = nullptr;
        if (f.output_buffer_open(&out) >= 0) {
            f.hw_params_dump(hw, out);
            char* text = nullptr;
            // The text belongs to the output object and comes with a length, so it is logged
            // before output_close and dumpFormat has to consume that length, as %.*s does.
            size_t length = f.output_buffer_string(out, &text);
            tp.logDebug(request.dumpFormat, request.ident, request.device, (int)length, text ? text : "");
            f.output_close(out);
        }
        if ((rc = f.hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_access(INTERLEAVED) failed, rc=%s", err(rc).text);
            break;
        }
        if ((rc = f.hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_format(S16_LE) failed, rc=%s", err(rc).text);
            break;
        }
        if ((rc = f.hw_params_set_channels(pcm, hw, request.channels)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_channels(%u) failed, rc=%s", request.channels, err(rc).text);
            break;
        }
        // The final 0 asks for exactly this rate: the call fails rather than choosing a neighbour.
        if ((rc = f.hw_params_set_rate(pcm, hw, request.rate, 0)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_rate(%u) failed, rc=%s", request.rate, err(rc).text);
            break;
        }
        // A copy, because the near variant overwrites it with the size it chose, while the fault
        // text reports the requested one.
        snd_pcm_uframes_t period = request.period;
        int dir = 0;
        // The exact call is resolved only for CAPTURE and the near call only for PLAYBACK, so
        // nearPeriod must agree with the direction the table was loaded for.
        rc = request.nearPeriod ? f.hw_params_set_period_size_near(pcm, hw, &period, &dir)
                                : f.hw_params_set_period_size(pcm, hw, period, 0);
        if (rc < 0) {
            tp.raiseFault("snd_pcm_hw_params_set_period_size(%u) failed, rc=%s", (unsigned)request.period, err(rc).text);
            break;
        }
        if ((rc = f.hw_params(pcm, hw)) < 0) {
            tp.raiseFault("snd_pcm_hw_params() failed, rc=%s", err(rc).text);
            break;
        }
        dir = 0;
        // Queried once hw_params has installed the configuration. A failure from here on can leave
        // granted partly filled.
        if ((rc = f.hw_params_get_period_size(hw, &granted->period, &dir)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_period_size() failed, rc=%s", err(rc).text);
            break;
        }
        dir = 0;
        if ((rc = f.hw_params_get_periods(hw, &granted->periods, &dir)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_periods() failed, rc=%s", err(rc).text);
            break;
        }
        if ((rc = f.hw_params_get_buffer_size(hw, &granted->buffer)) < 0) {
            tp.raiseFault("snd_pcm_hw_params_get_buffer_size() failed, rc=%s", err(rc).text);
            break;
        }
        result = 0;
    } while (false);
    MEM_FREE(hw);
    return result;
}

}  // namespace alsa
