/*
 * Builds the objects of the file recorder from the driver table down: the entity makes the driver,
 * the driver looks a module up by style, and the module's init must find an output path before it
 * succeeds. Services then make inputs and terminals. The terminals share one waiting rule, a short
 * sleep that nobody can interrupt, so the recording formats have only their own file work to add.
 */
#include "snkFileWriter/WriterDriver.h"

#include <cstring>

#include "platform/memsan.h"
#include "platform/threads.h"
#include "snkFileWriter/IDNWriterModule.h"
#include "snkFileWriter/WAVWriterModule.h"

namespace {

using drvtree::nameOf;

// Longest sleep of idleWait. As cancelWait does nothing, this is also how long a sleeping sink
// thread may take to look at its queue again, so a larger value delays every message by that much.
constexpr int32_t kMaxPollUS = 1000;

// Module styles, compared exactly. A format adds its row here.
using ModuleStyle = drvtree::StyleMaker<SinkModule, WriterDriver>;
const ModuleStyle kModuleStyles[] = {
    {"IDN", "IDNWriterModule", drvtree::makeStyled<IDNWriterModule, SinkModule, WriterDriver>},
    {"WAV", "WAVWriterModule", drvtree::makeStyled<WAVWriterModule, SinkModule, WriterDriver>},
};

}  // namespace

// ---- driver and admin ----------------------------------------------------------------------

WriterDriver::WriterDriver(IDD_SETUP_PARAM* setup) : StatefulSinkDriver(setup) {
    logIdent_.setString("WriterDriver<%s>", nameOf(setup));
}

SinkModule* WriterDriver::newModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "WriterDriver~newModule");
    // The -1 names no default row, so a setup without a style fails here; IDNClientDriver passes 0
    // instead and gets its first row.
    return ModuleStyle::create(tp, kModuleStyles, drvtree::StyleRule{false, true, -1}, "Module", this, setup);
}

BasicSinkAdmin* WriterDriver::newAdmin(IDD_ENV* env) {
    return drvtree::allocated(env, "WriterDriver~newAdmin", "Admin", MEM_NEW(WriterAdmin, "WriterAdmin", this));
}

namespace {

IDDHND_SINK_ENTITY fwn_createEntity(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return snk_createEntityOf<WriterDriver>(env, setup, "WriterDriver");
}
const char* fwn_getDriverID() { return "FileWriter"; }

}  // namespace

IDD_SINK_DRIVER fileWriter_driver = snk_driverTable(fwn_getDriverID, fwn_createEntity);

// ---- module and service ------------------------------------------------------------------------

WriterModule::WriterModule(WriterDriver* driver, IDD_SETUP_PARAM* setup)
    : StatefulSinkModule(driver, setup), path_(nullptr) {
    logIdent_.setString("WriterModule<%s>", nameOf(setup));
}

int WriterModule::init(IDD_ENV* env) {
    TracePrinter tp(env, "WriterModule~init");
    if (StatefulSinkModule::init(env) < 0) return -1;
    const char* value = nullptr;
    // A result of 0 is refused like a negative one, so an empty path fails init too and path_
    // stays null.
    if (map_.getValue("path", value) <= 0) return cfgParam_raiseRequired(tp, "path");
    // Only the pointer is kept: it is good for as long as the parameter map holds the value.
    path_ = value;
    return 0;
}

WriterService::WriterService(WriterModule* module, IDD_SETUP_PARAM* setup) : StatefulSinkService(module, setup) {}

BasicSinkInput* WriterService::newInput(IDD_ENV* env, BasicSinkTerminal* terminal) {
    return drvtree::allocated(env, "WriterService~newInput", "Input",
                              MEM_NEW(WriterInput, "WriterInput", this, terminal));
}

// ---- terminal and input ------------------------------------------------------------------------

WriterTerminal::WriterTerminal(WriterModule* module, WriterAdmin* admin) : StatefulSinkTerminal(module, admin) {
    logIdent_.setString("WriterTerminal<%s>", module->parameterMap().getLabel());
}

void WriterTerminal::idleWait(IDD_ENV*, int32_t microseconds) {
    if (microseconds == 0) {
        threadYield();
        return;
    }
    // Negative means no limit and is cut to the maximum as well: 250 sleeps 250 us, while 5000 and
    // -1 both sleep 1000 us.
    sleepUS((uint32_t)(microseconds > 0 && microseconds < kMaxPollUS ? microseconds : kMaxPollUS));
}

void WriterTerminal::cancelWait(IDD_ENV*) {}

WriterInput::WriterInput(WriterService* service, BasicSinkTerminal* terminal)
    : StatefulSinkInput(service, static_cast<StatefulSinkTerminal*>(terminal)) {
    logIdent_.setString("WriterInput<%s>", service->parameterMap().getLabel());
}
