#include "shared/SinkDriver.h"

#include "platform/console.h"
#include "platform/memsan.h"
#include "shared/TreeTables.h"

using namespace drvtree;

// ---- driver ---------------------------------------------------------------------

SinkDriver::SinkDriver(IDD_SETUP_PARAM* setup) : DriverRoot("SinkDriver", setup) {}

SinkDriver::~SinkDriver() { modules_.checkFreed("SinkDriver", "module"); }

int SinkDriver::init(IDD_ENV* env) { return initObject(env, "SinkDriver~init", this); }

int SinkDriver::deploy(IDD_ENV* env) { return deployRoot(env, "SinkDriver~deploy"); }

void SinkDriver::fini(IDD_ENV* env) { finiRoot(env, "SinkDriver~fini", this, modules_); }

SinkModule* SinkDriver::firstModule() const { return modules_.first(); }

void SinkDriver::linkinModule(IDD_ENV*, SinkModule* module) { modules_.linkAtHead(graphLock(), module); }

void SinkDriver::linkoutModule(IDD_ENV*, SinkModule* module) { modules_.unlink(graphLock(), module); }

SinkModule* SinkDriver::createModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return createdChild(env, this, &SinkDriver::linkinModule, newModule(env, setup));
}

// ---- module -----------------------------------------------------------------------

SinkModule::SinkModule(SinkDriver* driver, IDD_SETUP_PARAM* setup)
    : DriverComponent("SinkModule", setup), driver_(driver) {}

SinkModule::~SinkModule() { services_.checkFreed("SinkModule", "service"); }

int SinkModule::init(IDD_ENV* env) { return initObject(env, "SinkModule~init", this); }

int SinkModule::deploy(IDD_ENV* env) { return deployComponent(env, "SinkModule~deploy"); }

void SinkModule::fini(IDD_ENV* env) {
    finiSteps(env, "SinkModule~fini", logIdent_, retain_, this, [&] {
        services_.finishAll(env, driver_->graphLock());
        driver_->linkoutModule(env, this);
    });
}

// By the rules of the retain word, a detach takes 0x00010000 back to 0 without setting bit 31, so
// a detached module does not count as free.
void SinkModule::detach(IDD_ENV* env) { detachComponent(env, "SinkModule~detach"); }

bool SinkModule::abandon(IDD_ENV* env) {
    LightLockGuard lifecycle(driver_->lifecycleLock());
    // The cleanup is tried only after a successful abandon. False therefore means either a wrong
    // retain state or a module that is still in use; in the latter case the dismissal of its last
    // service ends it later.
    return abandonComponent(env, "SinkModule~abandon") && orphanCleanup(env);
}

bool SinkModule::orphanCleanup(IDD_ENV* env) { return dismissWhenUnused(env, this); }

// The cascade stops here: a module never takes its driver along, which goes only through
// snk_destroyEntity.
void SinkModule::dismissNode(IDD_ENV* env) { fini(env); }

bool SinkModule::inUse() { return services_.listed(driver_->graphLock()) || !retain_.isFree(); }

SinkService* SinkModule::firstService() const { return services_.first(); }

void SinkModule::linkinService(IDD_ENV*, SinkService* service) { services_.linkAtTail(driver_->graphLock(), service); }

void SinkModule::linkoutService(IDD_ENV*, SinkService* service) { services_.unlink(driver_->graphLock(), service); }

SinkService* SinkModule::createService(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return createdChild(env, this, &SinkModule::linkinService, newService(env, setup));
}

// ---- service ----------------------------------------------------------------------

SinkService::SinkService(SinkModule* module, IDD_SETUP_PARAM* setup)
    : IDD_SERVICE{&sinkServiceFuncTable}, DriverComponent("SinkService", setup), module_(module) {}

SinkService::~SinkService() { inputs_.checkFreed("SinkService", "input"); }

int SinkService::init(IDD_ENV* env) { return initObject(env, "SinkService~init", this); }

int SinkService::deploy(IDD_ENV* env) { return deployComponent(env, "SinkService~deploy"); }

void SinkService::fini(IDD_ENV* env) {
    finiSteps(env, "SinkService~fini", logIdent_, retain_, this, [&] {
        inputs_.finishAll(env, driver()->graphLock());
        module_->linkoutService(env, this);
    });
}

bool SinkService::abandon(IDD_ENV* env) {
    LightLockGuard lifecycle(driver()->lifecycleLock());
    return abandonComponent(env, "SinkService~abandon") && orphanCleanup(env);
}

// Takes no lifecycle lock, because the callers, abandon and the dismissal of an input, run with it
// held already.
bool SinkService::orphanCleanup(IDD_ENV* env) { return dismissWhenUnused(env, this); }

void SinkService::dismissNode(IDD_ENV* env) {
    SinkModule* module = module_;
    fini(env);
    cleanupParent(env, module);
}

bool SinkService::inUse() { return inputs_.listed(driver()->graphLock()) || !retain_.isFree(); }

SinkInput* SinkService::firstInput() const { return inputs_.first(); }

void SinkService::linkinInput(IDD_ENV*, SinkInput* input) { inputs_.linkAtHead(driver()->graphLock(), input); }

void SinkService::linkoutInput(IDD_ENV*, SinkInput* input) { inputs_.unlink(driver()->graphLock(), input); }

SinkInput* SinkService::requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    LightLockGuard lifecycle(driver()->lifecycleLock());
    return requestedChild(env, this, &SinkService::linkinInput, newInput(env, clockDomain));
}

// ---- input ------------------------------------------------------------------------

SinkInput::SinkInput(SinkService* service) : IDD_INPUT{&sinkInputFuncTable}, service_(service) {
    logIdent_.setString("SinkInput<%s>", service->parameterMap().getLabel());
}

SinkInput::~SinkInput() {}

int SinkInput::init(IDD_ENV* env) {
    logCreated(env, "SinkInput~init", logIdent_, this);
    return 0;
}

int SinkInput::deploy(IDD_ENV* env) { return retained(env, "SinkInput~deploy", retain_) ? 0 : -1; }

void SinkInput::fini(IDD_ENV* env) {
    finiSteps(env, "SinkInput~fini", logIdent_, retain_, this, [&] { service_->linkoutInput(env, this); });
}

bool SinkInput::abandon(IDD_ENV* env) {
    LightLockGuard lifecycle(service_->driver()->lifecycleLock());
    if (!abandoned(env, "SinkInput~abandon", retain_)) return false;
    dismissNode(env);
    return true;
}

void SinkInput::dismissNode(IDD_ENV* env) {
    SinkService* service = service_;
    fini(env);
    cleanupParent(env, service);
}

// ---- interface tables -------------------------------------------------------------

// Sink services take no remote calls.
const IDD_SERVICE_FUNC_TABLE sinkServiceFuncTable = ServiceSlots<SinkService>::table();

const IDD_INPUT_FUNC_TABLE sinkInputFuncTable = InputSlots<SinkInput>::table();

// ---- driver-table rows ------------------------------------------------------------

uint16_t snk_getAPIType() { return IDD_API_SINK; }
uint16_t snk_getDriverVersion() { return 0x100; }
const char* snk_getDescription() { return ""; }

IDDHND_SINK_ENTITY snk_deployEntity(IDD_ENV* env, SinkDriver* driver) { return deployEntity(env, driver); }

void snk_destroyEntity(IDD_ENV* env, IDDHND_SINK_ENTITY entity) { destroyEntity<SinkDriver>(env, entity); }

int snk_rpcEntity(IDD_ENV*, IDDHND_SINK_ENTITY, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

IDDHND_SINK_MODULE snk_createModule(IDD_ENV* env, IDDHND_SINK_ENTITY entity, IDD_SETUP_PARAM* setup) {
    return entity ? handleOf(SinkDriver::fromHandle(entity)->createModule(env, setup)) : nullptr;
}

void snk_detachModule(IDD_ENV* env, IDDHND_SINK_MODULE module) { detachRow<SinkModule>(env, module); }

void snk_abandonModule(IDD_ENV* env, IDDHND_SINK_MODULE module) { abandonRow<SinkModule>(env, module); }

int snk_rpcModule(IDD_ENV*, IDDHND_SINK_MODULE, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

IDD_SERVICE* snk_createService(IDD_ENV* env, IDDHND_SINK_MODULE module, IDD_SETUP_PARAM* setup) {
    return module ? ifaceOf(SinkModule::fromHandle(module)->createService(env, setup)) : nullptr;
}
