#include "shared/FilterDriver.h"

#include "platform/console.h"
#include "platform/memsan.h"
#include "shared/TreeTables.h"

using namespace drvtree;

// ---- driver ---------------------------------------------------------------------

FilterDriver::FilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : DriverRoot("FilterDriver", setup), patch_(patch) {}

FilterDriver::~FilterDriver() { services_.checkFreed("FilterDriver", "service"); }

int FilterDriver::init(IDD_ENV* env) { return initObject(env, "FilterDriver~init", this); }

int FilterDriver::deploy(IDD_ENV* env) { return deployRoot(env, "FilterDriver~deploy"); }

void FilterDriver::fini(IDD_ENV* env) { finiRoot(env, "FilterDriver~fini", this, services_); }

FilterService* FilterDriver::firstService() const { return services_.first(); }

void FilterDriver::linkinService(IDD_ENV*, FilterService* service) { services_.linkAtHead(graphLock(), service); }

void FilterDriver::linkoutService(IDD_ENV*, FilterService* service) { services_.unlink(graphLock(), service); }

FilterService* FilterDriver::createService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    return createdChild(env, this, &FilterDriver::linkinService, newService(env, patch, setup));
}

// Answers -1 without calling the reply function.
int FilterDriver::rpcInvoke(IDD_ENV*, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

// ---- service ----------------------------------------------------------------------

FilterService::FilterService(FilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : IDD_SERVICE{&filterServiceFuncTable},
      DriverComponent("FilterService", setup),
      driver_(driver),
      patch_(patch),
      cleanupClaimed_(false) {}

FilterService::~FilterService() { inputs_.checkFreed("FilterService", "input"); }

int FilterService::init(IDD_ENV* env) { return initObject(env, "FilterService~init", this); }

int FilterService::deploy(IDD_ENV* env) { return deployComponent(env, "FilterService~deploy"); }

void FilterService::fini(IDD_ENV* env) {
    finiSteps(env, "FilterService~fini", logIdent_, retain_, this, [&] {
        inputs_.finishAll(env, driver_->graphLock());
        driver_->linkoutService(env, this);
    });
}

bool FilterService::claimCleanup() {
    if (cleanupClaimed_ || !inputs_.empty() || !retain_.isFree()) return false;
    cleanupClaimed_ = true;
    return true;
}

bool FilterService::abandon(IDD_ENV* env) {
    bool claimed;
    {
        RWLockExclusive hold(driver_->graphLock());
        if (!abandoned(env, "FilterService~abandon", retain_)) return false;
        claimed = claimCleanup();
    }
    if (claimed) dismissNode(env);
    return claimed;
}

// Tries the claim without touching the retain word, for a service that may already be free and
// without inputs. As with abandon, true leaves the delete to the caller.
bool FilterService::orphanCleanup(IDD_ENV* env) {
    bool claimed;
    {
        RWLockExclusive hold(driver_->graphLock());
        claimed = claimCleanup();
    }
    if (claimed) dismissNode(env);
    return claimed;
}

void FilterService::dismissNode(IDD_ENV* env) { fini(env); }

bool FilterService::inUse() { return inputs_.listed(driver_->graphLock()) || !retain_.isFree(); }

FilterInput* FilterService::firstInput() const { return inputs_.first(); }

void FilterService::linkinInput(IDD_ENV*, FilterInput* input) { inputs_.linkAtHead(driver_->graphLock(), input); }

void FilterService::linkoutInput(IDD_ENV* env, FilterInput* input) { unlinkInput(env, input); }

// Unlinking and claiming share one lock hold, so of several inputs leaving at once only the one
// that empties the list can get true. The caller that gets true has to finish and delete the
// service.
bool FilterService::unlinkInput(IDD_ENV*, FilterInput* input) {
    RWLockExclusive hold(driver_->graphLock());
    input->DDNode<InputNodeService>::unlink();
    return claimCleanup();
}

FilterInput* FilterService::requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    return requestedChild(env, this, &FilterService::linkinInput, newInput(env, clockDomain));
}

int FilterService::rpcInvoke(IDD_ENV*, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

// ---- input ------------------------------------------------------------------------

FilterInput::FilterInput(FilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : IDD_INPUT{&filterInputFuncTable}, service_(service), clockDomain_(clockDomain), takesService_(false) {
    logIdent_.setString("FilterInput<%s>", service->parameterMap().getLabel());
}

FilterInput::~FilterInput() {}

int FilterInput::init(IDD_ENV* env) {
    logCreated(env, "FilterInput~init", logIdent_, this);
    return 0;
}

int FilterInput::deploy(IDD_ENV* env) { return retained(env, "FilterInput~deploy", retain_) ? 0 : -1; }

void FilterInput::fini(IDD_ENV* env) {
    finiSteps(env, "FilterInput~fini", logIdent_, retain_, this, [&] {
        if (isLinked()) takesService_ = service_->unlinkInput(env, this);
    });
}

bool FilterInput::abandon(IDD_ENV* env) {
    if (!abandoned(env, "FilterInput~abandon", retain_)) return false;
    dismissNode(env);
    return true;
}

// Finishes the input and, if it was the last one of an abandoned service, the service as well.
// That service's own abandon had answered false, so its delete falls to this method. The input
// itself is left for the caller to delete.
void FilterInput::dismissNode(IDD_ENV* env) {
    FilterService* service = service_;
    fini(env);
    if (takesService_) {
        takesService_ = false;
        service->dismissNode(env);
        MEM_DELETE(service);
    }
}

// Answers the requested state at once, so no transition is ever pending here.
uint16_t FilterInput::changeState(IDD_ENV*, uint32_t, uint16_t state) { return state; }

// The data is not used, but the buffer belongs to the input once passed in and has to be freed.
void FilterInput::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) { ddenv::freeTaxiBuffer(env, buffer); }

// 0 is the status that ClosingInputKeeper takes as idle.
int FilterInput::getStatus(IDD_ENV*) { return 0; }

// ---- interface tables -------------------------------------------------------------

namespace {

int svc_rpcInvoke(IDD_SERVICE* service, IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply,
                  void* context) {
    return service ? FilterService::fromIface(service)->rpcInvoke(env, request, length, reply, context) : -1;
}

}  // namespace

const IDD_SERVICE_FUNC_TABLE filterServiceFuncTable = ServiceSlots<FilterService>::table(svc_rpcInvoke);

const IDD_INPUT_FUNC_TABLE filterInputFuncTable = InputSlots<FilterInput>::table();

// ---- driver-table rows ------------------------------------------------------------

uint16_t flt_getAPIType() { return IDD_API_FILTER; }
uint16_t flt_getDriverVersion() { return 0x100; }
const char* flt_getDescription() { return ""; }

IDDHND_FILTER_ENTITY flt_deployEntity(IDD_ENV* env, FilterDriver* driver) { return deployEntity(env, driver); }

void flt_destroyEntity(IDD_ENV* env, IDDHND_FILTER_ENTITY entity) { destroyEntity<FilterDriver>(env, entity); }

int flt_rpcEntity(IDD_ENV* env, IDDHND_FILTER_ENTITY entity, const char* request, int length, IDD_REPLY_FUNC reply,
                  void* context) {
    return entity ? FilterDriver::fromHandle(entity)->rpcInvoke(env, request, length, reply, context) : -1;
}

IDD_SERVICE* flt_createService(IDD_ENV* env, IDDHND_FILTER_ENTITY entity, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    return entity ? ifaceOf(FilterDriver::fromHandle(entity)->createService(env, patch, setup)) : nullptr;
}
