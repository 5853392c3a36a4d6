/*
 * Turns an entity setup into one of the kit's filters and holds what their drivers and services
 * share. The driver table leads to ryf_createEntity, which picks a maker by style and passes the
 * new driver on for deployment. The rest serves the filters later: log identities, the style check
 * before a service is built, and the answer to a refused update.
 */
#include "fltRaylume/RaylumeDriver.h"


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

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header is what makes this table visible to others.
const IDD_FILTER_DRIVER laproFilter_driver =
    flt_driverTable(ryf_getDriverID, ryf_createEntity);

IDDHND_FILTER_ENTITY ryf_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN*, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    // The kit's filters by entity style, compared in any case. A filter adds its row here.
    using FilterStyle = drvtree::StyleMaker<RaylumeDriver, IDD_PATCH>;
    static const FilterStyle kFilterStyles[] = {
        {"transform", "TransformFilterDriver", drvtree::makeStyled<TransformFilterDriver, RaylumeDriver, IDD_PATCH>},
        {"UGC", "UGCFilterDriver", drvtree::makeStyled<UGCFilterDriver, RaylumeDriver, IDD_PATCH>},
        {"shutter", "ShutterFilterDriver", drvtree::makeStyled<ShutterFilterDriver, RaylumeDriver, IDD_PATCH>},
        {"safety", "SafetyFilterDriver", drvtree::makeStyled<SafetyFilterDriver, RaylumeDriver, IDD_PATCH>},
        {"r7AudioFork", "AudioForkFilterDriver", drvtree::makeStyled<AudioForkFilterDriver, RaylumeDriver, IDD_PATCH>},
    };
    TracePrinter tp(env, "RaylumeDriver~createEntity");
    return flt_deployEntity(env, FilterStyle::create(tp, kFilterStyles, drvtree::kAnyCaseStyle, "Driver", patch, setup));
}

RaylumeDriver::RaylumeDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup, const char* className)
    : BasicFilterDriver(patch, setup) {
    logIdent_.setString("%s<%s>", className, drvtree::identName(setup));
}

int RaylumeDriver::refuseUpdate(IDD_ENV* env, const RPC_NOTIFICATION& call, const UPDATE_FAULT& fault,
                                IDD_REPLY_FUNC reply, void* context) {
    TracePrinter tp(env, "RaylumeDriver~rpcInvoke");
    // A call without an id is a JSON-RPC notification and gets no answer, but the fault below is
    // raised either way. The answer lives on the stack, so reply has to be done with the text when
    // it returns.
    if (call.id && reply) {
        char answer[512];
        formatRpcError(call, fault, answer, sizeof answer);
        reply(context, answer);
    }
    return tp.raiseFault("%s|Update: Refused, %s", logIdent().get(), fault.text[0] ? fault.text : "malformed call");
}

// makeService calls this before it allocates, so a refused style leaves no service to free.
bool RaylumeDriver::checkServiceStyle(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "RaylumeDriver~newService");
    return drvtree::checkStyle(tp, setup, "lapro");
}

// Taking a RaylumeDriver here, not the base driver type, is what makes the static_cast in
// raylumeDriver() valid.
RaylumeService::RaylumeService(RaylumeDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup,
                               const char* className)
    : BasicFilterService(driver, patch, setup) {
    logIdent_.setString("%s<%s>", className, drvtree::identName(setup));
}
