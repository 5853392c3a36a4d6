// The system outlet on Windows: no sound back end yet, so a PCM module fails
// its init with a clear fault and every other driver works as before.
#include "platform/trace.h"
#include "snkSysOutlet/AudioSinkOutput.h"

AudioSinkOutput* newPlatformSinkOutput(IDD_ENV* env, SysOutletModule*) {
    TracePrinter(env, "newPlatformSinkOutput").raiseFault("Sound output is not available on this platform");
    return nullptr;
}
