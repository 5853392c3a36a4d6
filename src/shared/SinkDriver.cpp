#include "shared/SinkDriver.h"

#include "platform/console.h"
#include "platform/memsan.h"

using namespace drvtree;

// ---- driver ---------------------------------------------------------------------

SinkDriver::SinkDriver(IDD_SETUP_PARAM* setup) : map_(setup), modules_(nullptr) {
    logIdent_.setString("SinkDriver<%s>", identName(setup));
}

SinkDriver::~SinkDriver() {
    if (modules_) logError("SinkDriver|dtor: Unfreed module list %p", static_cast<void*>(modules_));
}

int SinkDriver::init(IDD_ENV* env) { return initObject(env, "SinkDriver~init", logIdent_, this, map_); }

int SinkDriver::deploy(IDD_ENV* env) {
    TracePrinter tp(env, "SinkDriver~deploy");
    return cfgParam_checkSetup(tp, map_);
}

void SinkDriver::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SinkDriver~fini");
    finishChildren<SinkModule>(env, graphLock_, [this] { return firstModule(); });
    logFinished(tp, logIdent_, this);
}

SinkModule* SinkDriver::firstModule() const { return static_cast<SinkModule*>(modules_); }

void SinkDriver::linkinModule(IDD_ENV*, SinkModule* module) {
    RWLockExclusive hold(graphLock_);
    module->DDNode<ModuleNode>::linkAtHead(modules_);
}

void SinkDriver::linkoutModule(IDD_ENV*, SinkModule* module) {
    RWLockExclusive hold(graphLock_);
    module->DDNode<ModuleNode>::unlink();
}

SinkModule* SinkDriver::createModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    SinkModule* module = newModule(env, setup);
    if (!module) return nullptr;
    linkinModule(env, module);
    return completeCreation(env, module);
}

// ---- module -----------------------------------------------------------------------

SinkModule::SinkModule(SinkDriver* driver, IDD_SETUP_PARAM* setup)
    : DriverComponent("SinkModule", setup), driver_(driver), services_(nullptr) {}

SinkModule::~SinkModule() {
    if (services_) logError("SinkModule|dtor: Unfreed service list %p", static_cast<void*>(services_));
}

int SinkModule::init(IDD_ENV* env) { return initComponent(env, "SinkModule~init", this); }

int SinkModule::deploy(IDD_ENV* env) { return deployComponent(env, "SinkModule~deploy"); }

void SinkModule::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SinkModule~fini");
    checkRetainAtFini(tp);
    finishChildren<SinkService>(env, driver_->graphLock(), [this] { return firstService(); });
    driver_->linkoutModule(env, this);
    logFinished(tp, logIdent_, this);
}

void SinkModule::detach(IDD_ENV* env) { detachComponent(env, "SinkModule~detach"); }

bool SinkModule::abandon(IDD_ENV* env) {
    LightLockGuard lifecycle(driver_->lifecycleLock());
    return abandonComponent(env, "SinkModule~abandon") && orphanCleanup(env);
}

bool SinkModule::orphanCleanup(IDD_ENV* env) { return dismissWhenUnused(env, this); }

void SinkModule::dismissNode(IDD_ENV* env) { fini(env); }

bool SinkModule::inUse() { return parentInUse(driver_->graphLock(), services_, retain_); }

SinkService* SinkModule::firstService() const { return static_cast<SinkService*>(services_); }

void SinkModule::linkinService(IDD_ENV*, SinkService* service) {
    RWLockExclusive hold(driver_->graphLock());
    service->DDNode<ServiceNode>::linkAtTail(services_);
}

void SinkModule::linkoutService(IDD_ENV*, SinkService* service) {
    RWLockExclusive hold(driver_->graphLock());
    service->DDNode<ServiceNode>::unlink();
}

SinkService* SinkModule::createService(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    SinkService* service = newService(env, setup);
    if (!service) return nullptr;
    linkinService(env, service);
    return completeCreation(env, service);
}

// ---- service ----------------------------------------------------------------------

SinkService::SinkService(SinkModule* module, IDD_SETUP_PARAM* setup)
    : IDD_SERVICE{&sinkServiceFuncTable}, DriverComponent("SinkService", setup), module_(module), inputs_(nullptr) {}

SinkService::~SinkService() {
    if (inputs_) logError("SinkService|dtor: Unfreed input list %p", static_cast<void*>(inputs_));
}

int SinkService::init(IDD_ENV* env) { return initComponent(env, "SinkService~init", this); }

int SinkService::deploy(IDD_ENV* env) { return deployComponent(env, "SinkService~deploy"); }

void SinkService::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SinkService~fini");
    checkRetainAtFini(tp);
    finishChildren<SinkInput>(env, driver()->graphLock(), [this] { return firstInput(); });
    module_->linkoutService(env, this);
    logFinished(tp, logIdent_, this);
}

bool SinkService::abandon(IDD_ENV* env) {
    LightLockGuard lifecycle(driver()->lifecycleLock());
    return abandonComponent(env, "SinkService~abandon") && orphanCleanup(env);
}

bool SinkService::orphanCleanup(IDD_ENV* env) { return dismissWhenUnused(env, this); }

void SinkService::dismissNode(IDD_ENV* env) {
    SinkModule* module = module_;
    fini(env);
    if (module->orphanCleanup(env)) MEM_DELETE(module);
}

bool SinkService::inUse() { return parentInUse(driver()->graphLock(), inputs_, retain_); }

SinkInput* SinkService::firstInput() const { return static_cast<SinkInput*>(inputs_); }

void SinkService::linkinInput(IDD_ENV*, SinkInput* input) {
    RWLockExclusive hold(driver()->graphLock());
    input->DDNode<InputNodeService>::linkAtHead(inputs_);
}

void SinkService::linkoutInput(IDD_ENV*, SinkInput* input) {
    RWLockExclusive hold(driver()->graphLock());
    input->DDNode<InputNodeService>::unlink();
}

SinkInput* SinkService::requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    LightLockGuard lifecycle(driver()->lifecycleLock());
    SinkInput* input = newInput(env, clockDomain);
    if (!input) return nullptr;
    linkinInput(env, input);
    if (input->init(env) < 0 || input->deploy(env) < 0) {
        // Dismissed rather than only finished, so that whatever the input
        // brought into being for itself goes with it.
        input->dismissNode(env);
        MEM_DELETE(input);
        return nullptr;
    }
    return input;
}

// ---- input ------------------------------------------------------------------------

SinkInput::SinkInput(SinkService* service) : IDD_INPUT{&sinkInputFuncTable}, service_(service) {
    logIdent_.setString("SinkInput<%s>", service->parameterMap().getLabel());
}

SinkInput::~SinkInput() {}

int SinkInput::init(IDD_ENV* env) {
    TracePrinter tp(env, "SinkInput~init");
    tp.logDebug("++ %s this=%p", logIdent_.get(), static_cast<void*>(this));
    return 0;
}

int SinkInput::deploy(IDD_ENV* env) {
    if (retain_.retain()) return 0;
    TracePrinter tp(env, "SinkInput~deploy");
    tp.raiseFault("Wrong retain state");
    return -1;
}

void SinkInput::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SinkInput~fini");
    uint32_t word = retain_.value();
    if (word & ~RetainWord::ABANDONED) tp.logError("%s: Wrong retain count %08X", logIdent_.get(), word);
    service_->linkoutInput(env, this);
    logFinished(tp, logIdent_, this);
}

bool SinkInput::abandon(IDD_ENV* env) {
    LightLockGuard lifecycle(service_->driver()->lifecycleLock());
    if (!retain_.abandon()) {
        TracePrinter tp(env, "SinkInput~abandon");
        tp.raiseFault("Wrong retain state");
        return false;
    }
    dismissNode(env);
    return true;
}

void SinkInput::dismissNode(IDD_ENV* env) {
    SinkService* service = service_;
    fini(env);
    if (service->orphanCleanup(env)) MEM_DELETE(service);
}

// ---- interface tables -------------------------------------------------------------

namespace {

int svc_getIFVersion(IDD_SERVICE*) { return IDD_IF_VERSION; }

const char* svc_getDiagString(IDD_SERVICE* service) { return SinkService::fromIface(service)->logIdent().get(); }

void svc_abandon(IDD_SERVICE* iface, IDD_ENV* env) {
    SinkService* service = SinkService::fromIface(iface);
    if (service->abandon(env)) MEM_DELETE(service);
}

int svc_rpcInvoke(IDD_SERVICE*, IDD_ENV*, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

IDD_INPUT* svc_requestInput(IDD_SERVICE* service, IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    SinkInput* input = SinkService::fromIface(service)->requestInput(env, clockDomain);
    return input ? input->iface() : nullptr;
}

int in_getIFVersion(IDD_INPUT*) { return IDD_IF_VERSION; }

const char* in_getDiagString(IDD_INPUT* input) { return SinkInput::fromIface(input)->diagText(); }

IDD_INPUT* in_clone(IDD_INPUT* input, IDD_ENV* env) {
    SinkInput* copy = SinkInput::fromIface(input)->clone(env);
    return copy ? copy->iface() : nullptr;
}

void in_abandon(IDD_INPUT* iface, IDD_ENV* env) {
    SinkInput* input = SinkInput::fromIface(iface);
    if (input->abandon(env)) MEM_DELETE(input);
}

uint16_t in_changeState(IDD_INPUT* input, IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    return SinkInput::fromIface(input)->changeState(env, timeUS, state);
}

void in_process(IDD_INPUT* input, IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    SinkInput::fromIface(input)->process(env, buffer);
}

uint32_t in_getStatus(IDD_INPUT* input, IDD_ENV* env) {
    return static_cast<uint32_t>(SinkInput::fromIface(input)->getStatus(env));
}

}  // namespace

const IDD_SERVICE_FUNC_TABLE sinkServiceFuncTable = {
    nullptr, nullptr, svc_getIFVersion, svc_getDiagString, svc_abandon, svc_rpcInvoke, svc_requestInput};

const IDD_INPUT_FUNC_TABLE sinkInputFuncTable = {
    nullptr,    nullptr,        in_getIFVersion, in_getDiagString, in_clone,
    in_abandon, in_changeState, in_process,      in_getStatus};

// ---- driver-table rows ------------------------------------------------------------

uint16_t snk_getAPIType() { return IDD_API_SINK; }
uint16_t snk_getDriverVersion() { return 0x100; }
const char* snk_getDescription() { return ""; }

IDDHND_SINK_ENTITY snk_deployEntity(IDD_ENV* env, SinkDriver* driver) {
    if (!driver) return nullptr;
    driver = completeCreation(env, driver);
    return driver ? driver->handle() : nullptr;
}

void snk_destroyEntity(IDD_ENV* env, IDDHND_SINK_ENTITY entity) {
    if (!entity) return;
    SinkDriver* driver = SinkDriver::fromHandle(entity);
    driver->fini(env);
    MEM_DELETE(driver);
}

int snk_rpcEntity(IDD_ENV*, IDDHND_SINK_ENTITY, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

IDDHND_SINK_MODULE snk_createModule(IDD_ENV* env, IDDHND_SINK_ENTITY entity, IDD_SETUP_PARAM* setup) {
    if (!entity) return nullptr;
    SinkModule* module = SinkDriver::fromHandle(entity)->createModule(env, setup);
    return module ? module->handle() : nullptr;
}

void snk_detachModule(IDD_ENV* env, IDDHND_SINK_MODULE module) { detachRow<SinkModule>(env, module); }

void snk_abandonModule(IDD_ENV* env, IDDHND_SINK_MODULE module) { abandonRow<SinkModule>(env, module); }

int snk_rpcModule(IDD_ENV*, IDDHND_SINK_MODULE, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

IDD_SERVICE* snk_createService(IDD_ENV* env, IDDHND_SINK_MODULE module, IDD_SETUP_PARAM* setup) {
    if (!module) return nullptr;
    SinkService* service = SinkModule::fromHandle(module)->createService(env, setup);
    return service ? service->iface() : nullptr;
}
