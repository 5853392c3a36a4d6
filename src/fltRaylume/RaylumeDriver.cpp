#include "fltRaylume/RaylumeDriver.h"

#include <strings.h>

#include <cstdio>

#include "fltRaylume/AudioForkFilter.h"
#include "fltRaylume/SafetyFilter.h"
#include "fltRaylume/ShutterFilter.h"
#include "fltRaylume/TransformFilter.h"
#include "fltRaylume/UGCFilter.h"
#include "platform/memsan.h"

namespace {
const char* ryf_getDriverID() { return "Raylume"; }
}  // namespace

const IDD_FILTER_DRIVER laproFilter_driver =
    flt_driverTable(flt_getAPIType, ryf_getDriverID, flt_getDriverVersion, flt_getDescription, ryf_createEntity);

IDDHND_FILTER_ENTITY ryf_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN*, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "RaylumeDriver~createEntity");
    const char* style = setup ? setup->style : nullptr;
    if (!style || !*style) {
        tp.raiseFault("No style provided");
        return nullptr;
    }
    RaylumeDriver* driver = nullptr;
    if (strcasecmp(style, "transform") == 0)
        driver = MEM_NEW(TransformFilterDriver, "TransformFilterDriver", patch, setup);
    else if (strcasecmp(style, "UGC") == 0)
        driver = MEM_NEW(UGCFilterDriver, "UGCFilterDriver", patch, setup);
    else if (strcasecmp(style, "shutter") == 0)
        driver = MEM_NEW(ShutterFilterDriver, "ShutterFilterDriver", patch, setup);
    else if (strcasecmp(style, "safety") == 0)
        driver = MEM_NEW(SafetyFilterDriver, "SafetyFilterDriver", patch, setup);
    else if (strcasecmp(style, "r7AudioFork") == 0)
        driver = MEM_NEW(AudioForkFilterDriver, "AudioForkFilterDriver", patch, setup);
    return flt_deployEntity(env, driver);
}

RaylumeDriver::RaylumeDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup, const char* className)
    : BasicFilterDriver(patch, setup) {
    logIdent_.setString("%s<%s>", className, drvtree::identName(setup));
}

int RaylumeDriver::refuseUpdate(IDD_ENV* env, const RPC_NOTIFICATION& call, const UPDATE_FAULT& fault,
                                IDD_REPLY_FUNC reply, void* context) {
    TracePrinter tp(env, "RaylumeDriver~rpcInvoke");
    if (call.id && reply) {
        char answer[512];
        formatRpcError(call, fault, answer, sizeof answer);
        reply(context, answer);
    }
    return tp.raiseFault("%s|Update: Refused, %s", logIdent().get(), fault.text[0] ? fault.text : "malformed call");
}

bool RaylumeDriver::checkServiceStyle(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "RaylumeDriver~newService");
    return drvtree::checkStyle(tp, setup, "lapro");
}

RaylumeService::RaylumeService(RaylumeDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup,
                               const char* className)
    : BasicFilterService(driver, patch, setup) {
    logIdent_.setString("%s<%s>", className, drvtree::identName(setup));
}
