// Hooks of the sink framework (what a sink driver writes):
//   SinkDriver   must: newModule(env, setup)          manager thread
//                may:  init, deploy, fini             manager thread (call the base)
//   SinkModule   must: newService(env, setup)         manager thread
//                may:  init, fini                     manager / dismissing thread
//   SinkService  must: newInput(env, clockDomain)     thread that requests the input
//                may:  init, fini                     manager / dismissing thread
//   SinkInput    must: clone, changeState, process, getStatus   holder's thread
//                may:  fini, dismissNode              abandoning thread
// The other virtual operations (deploy of modules, services and inputs,
// detach, abandon, orphanCleanup, inUse, the linkin/linkout pairs,
// createModule, createService, requestInput) keep their slots but are the
// tree's own steps. Concrete sinks derive from the basic layer
// (BasicSink.h), which implements the input, or from the layers above it.
//
// Generic object tree of a sink driver: one SinkDriver per entity, modules
// under the driver, services under each module, inputs under each service.
// Modules and services are created by the manager from the setup document;
// inputs are created on demand, one for each producer that asks a service
// for a place to send to. Services and inputs are reached from outside the
// driver through their interface objects (IDD_SERVICE, IDD_INPUT) and the
// tables sinkServiceFuncTable and sinkInputFuncTable. Concrete drivers derive
// from these classes (usually through the basic layer, BasicSink.h).
//
// Lifecycle: modules and services are constructed (retain word 0) -> linked
// into the parent -> init -> deploy (retain 1) -> detached (modules only) or
// abandoned (0x80000000) -> finished once nothing depends on them ->
// destroyed. Inputs are requested -> linked -> deployed -> used -> abandoned
// by their holder -> dismissed at once (fini unlinks them) -> destroyed by
// the table function. The last input to go takes its abandoned service
// along, the last service its abandoned module; the driver goes only with
// destroyEntity.
//
// In a service the low 16 bits of the retain word count the references that
// lookups by tracking ID have taken (BasicSinkModule::requestService); while
// one is held the service counts as in use.
//
// Threads: modules and services are created, detached and abandoned by the
// manager's thread; inputs are requested and abandoned by any thread that
// holds or drops a route, and used (process, changeState, getStatus) by
// their holders' threads. The driver's graph lock guards the module, service
// and input lists and is held exclusively only for linking and unlinking.
// The driver's lifecycle lock serialises the requests of inputs with every
// abandon and the cleanup it sets off, so that exactly one thread decides
// that a parent has lost its last child. Lifecycle lock before graph lock,
// never the other way round.
//
// Objects are allocated with MEM_NEW and freed with MEM_DELETE through their
// generic base pointer, so the generic class must be the first base of a
// concrete class. Overrides of init, deploy and fini call the base version.
#pragma once

#include "platform/LightLock.h"
#include "platform/trace.h"
#include "shared/DDNode.h"
#include "shared/DriverRoot.h"
#include "shared/ParameterMap.h"
#include "shared/RWLock.h"
#include "shared/RetainWord.h"
#include "shared/DriverTree.h"
#include "shared/TreeList.h"
#include "shared/iddDriver.h"

struct ModuleNode;
struct ServiceNode;
struct InputNodeService;

class SinkModule;
class SinkService;
class SinkInput;

extern const IDD_SERVICE_FUNC_TABLE sinkServiceFuncTable;
extern const IDD_INPUT_FUNC_TABLE sinkInputFuncTable;

// ---- driver ---------------------------------------------------------------------

// Who reads and who writes: the module list is read under the graph lock
// held shared and changed under it held exclusively, by any thread. The
// lifecycle lock is taken by whichever thread requests an input or abandons
// a module, service or input (see the head of this file).
class SinkDriver : public DriverRoot {
public:
    explicit SinkDriver(IDD_SETUP_PARAM* setup);

    // Factory of the concrete module; null on failure (fault raised).
    virtual SinkModule* newModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) = 0;
    // Logs "++", checks the parameter map's consistency. 0 or -1.
    virtual int init(IDD_ENV* env);
    // Checks that every parameter was claimed. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Finishes every module still in the list, logs "--".
    virtual void fini(IDD_ENV* env);
    virtual ~SinkDriver();
    virtual void linkinModule(IDD_ENV* env, SinkModule* module);
    virtual void linkoutModule(IDD_ENV* env, SinkModule* module);
    // newModule, link, init, deploy; null (nothing left behind) on failure.
    virtual SinkModule* createModule(IDD_ENV* env, IDD_SETUP_PARAM* setup);

    LightLock& lifecycleLock() { return lifecycleLock_; }

    // First module of the list (the most recently created); caller holds the
    // graph lock.
    SinkModule* firstModule() const;

    IDDHND_SINK_ENTITY handle() { return reinterpret_cast<IDDHND_SINK_ENTITY>(this); }
    static SinkDriver* fromHandle(IDDHND_SINK_ENTITY entity) { return reinterpret_cast<SinkDriver*>(entity); }

private:
    TreeList<SinkModule, ModuleNode> modules_;
    LightLock lifecycleLock_;
};

// ---- module -----------------------------------------------------------------------

// Who reads and who writes: the service list as the driver's module list;
// the retain word by compare-and-swap (RetainWord).
class SinkModule : public DDNode<ModuleNode>, public DriverComponent {
public:
    SinkModule(SinkDriver* driver, IDD_SETUP_PARAM* setup);

    // Factory of the concrete service; null on failure (fault raised).
    virtual SinkService* newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) = 0;
    virtual int init(IDD_ENV* env);
    // Checks the setup, then takes the manager's retain. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Finishes every service still in the list, unlinks from the driver.
    virtual void fini(IDD_ENV* env);
    virtual ~SinkModule();
    virtual void detach(IDD_ENV* env);
    // true: the module is finished and the caller destroys and frees it.
    virtual bool abandon(IDD_ENV* env);
    // When not in use: dismissNode; true: the caller destroys and frees it.
    virtual bool orphanCleanup(IDD_ENV* env);
    // The module's fini.
    virtual void dismissNode(IDD_ENV* env);
    // Services listed, or the retain word not exactly 0x80000000.
    virtual bool inUse();
    virtual void linkinService(IDD_ENV* env, SinkService* service);
    virtual void linkoutService(IDD_ENV* env, SinkService* service);
    // newService, link (at the tail), init, deploy; null on failure.
    virtual SinkService* createService(IDD_ENV* env, IDD_SETUP_PARAM* setup);

    SinkDriver* driver() const { return driver_; }
    SinkModule* nextModule() const { return static_cast<SinkModule*>(DDNode<ModuleNode>::nextNode()); }
    // First service (the earliest created); caller holds the graph lock.
    SinkService* firstService() const;
    IDDHND_SINK_MODULE handle() { return reinterpret_cast<IDDHND_SINK_MODULE>(this); }
    static SinkModule* fromHandle(IDDHND_SINK_MODULE module) { return reinterpret_cast<SinkModule*>(module); }

private:
    SinkDriver* driver_;
    TreeList<SinkService, ServiceNode> services_;
};

// ---- service ----------------------------------------------------------------------

// Who reads and who writes: the input list as the driver's module list; the
// retain word by compare-and-swap (the manager's retain in bits 16-31, the
// references of tracking-ID lookups in bits 0-15, taken and given back by
// any thread).
class SinkService : public IDD_SERVICE, public DDNode<ServiceNode>, public DriverComponent {
public:
    SinkService(SinkModule* module, IDD_SETUP_PARAM* setup);

    // Factory of the concrete input for a producer in that clock domain;
    // null on failure.
    virtual SinkInput* newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) = 0;
    virtual int init(IDD_ENV* env);
    virtual int deploy(IDD_ENV* env);
    // Finishes every input still in the list, unlinks from the module.
    virtual void fini(IDD_ENV* env);
    virtual ~SinkService();
    // true: the service is finished and the caller destroys and frees it.
    // A service with inputs answers false and stays until its last input goes.
    virtual bool abandon(IDD_ENV* env);
    virtual bool orphanCleanup(IDD_ENV* env);
    // fini, then the module's orphanCleanup (freeing the module when it
    // answers true).
    virtual void dismissNode(IDD_ENV* env);
    virtual bool inUse();
    virtual void linkinInput(IDD_ENV* env, SinkInput* input);
    virtual void linkoutInput(IDD_ENV* env, SinkInput* input);
    // newInput, link (at the head), init, deploy; null (nothing left behind)
    // on failure.
    virtual SinkInput* requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain);

    SinkModule* module() const { return module_; }
    SinkDriver* driver() const { return module_->driver(); }
    SinkService* nextService() const { return static_cast<SinkService*>(DDNode<ServiceNode>::nextNode()); }
    // First input (the most recently requested); caller holds the graph lock.
    SinkInput* firstInput() const;

    IDD_SERVICE* iface() { return this; }
    static SinkService* fromIface(IDD_SERVICE* service) { return static_cast<SinkService*>(service); }

private:
    SinkModule* module_;
    TreeList<SinkInput, InputNodeService> inputs_;
};

// ---- input ------------------------------------------------------------------------

// Who reads and who writes: the retain word changes by compare-and-swap on
// the threads that request and abandon the input; the list node changes
// under the driver's graph lock held exclusively.
class SinkInput : public IDD_INPUT, public DDNode<InputNodeService> {
public:
    explicit SinkInput(SinkService* service);

    // Logs "++". 0 or -1.
    virtual int init(IDD_ENV* env);
    // Takes the holder's retain. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Unlinks from the service.
    virtual void fini(IDD_ENV* env);
    virtual ~SinkInput();
    // Another input of the same service; null on failure.
    virtual SinkInput* clone(IDD_ENV* env) = 0;
    // dismissNode; true: the caller destroys and frees the input.
    virtual bool abandon(IDD_ENV* env);
    // fini, then the service's orphanCleanup (freeing the service when it
    // answers true).
    virtual void dismissNode(IDD_ENV* env);
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) = 0;
    // Takes over the buffer: passes it on or frees it.
    virtual void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) = 0;
    virtual int getStatus(IDD_ENV* env) = 0;
    // The input's diagnostic text; its log identity unless a kind says more.
    virtual const char* diagText() const { return logIdent_.get(); }

    SinkService* service() const { return service_; }
    SinkInput* nextInput() const { return static_cast<SinkInput*>(DDNode<InputNodeService>::nextNode()); }
    const LogIdent& logIdent() const { return logIdent_; }
    uint32_t retainWord() const { return retain_.value(); }

    IDD_INPUT* iface() { return this; }
    static SinkInput* fromIface(IDD_INPUT* input) { return static_cast<SinkInput*>(input); }

protected:
    LogIdent logIdent_;
    RetainWord retain_;

private:
    SinkService* service_;
};

// ---- cleanup step shared by the sink nodes ------------------------------------------------

// orphanCleanup of every sink node: when nothing depends on it any more it is
// dismissed and the answer is true (the caller destroys and frees it).
template <typename T>
bool dismissWhenUnused(IDD_ENV* env, T* node) {
    if (node->inUse()) return false;
    node->dismissNode(env);
    return true;
}

// ---- driver-table rows shared by every sink driver --------------------------------------
//
// Null handles are ignored: create operations answer null, the others do
// nothing. The rpc rows answer -1 and never call the reply.

uint16_t snk_getAPIType();          // 0x300
uint16_t snk_getDriverVersion();    // 0x100
const char* snk_getDescription();  // ""

// Completes a driver built by a concrete createEntity: init, then deploy; on
// failure fini, destructor and free. Answers the handle, or null (also for a
// null driver).
IDDHND_SINK_ENTITY snk_deployEntity(IDD_ENV* env, SinkDriver* driver);

void snk_destroyEntity(IDD_ENV* env, IDDHND_SINK_ENTITY entity);
int snk_rpcEntity(IDD_ENV* env, IDDHND_SINK_ENTITY entity, const char* request, int length, IDD_REPLY_FUNC reply,
                  void* context);
IDDHND_SINK_MODULE snk_createModule(IDD_ENV* env, IDDHND_SINK_ENTITY entity, IDD_SETUP_PARAM* setup);
void snk_detachModule(IDD_ENV* env, IDDHND_SINK_MODULE module);
void snk_abandonModule(IDD_ENV* env, IDDHND_SINK_MODULE module);
int snk_rpcModule(IDD_ENV* env, IDDHND_SINK_MODULE module, const char* request, int length, IDD_REPLY_FUNC reply,
                  void* context);
IDD_SERVICE* snk_createService(IDD_ENV* env, IDDHND_SINK_MODULE module, IDD_SETUP_PARAM* setup);

// A sink driver table with the generic rows; the concrete driver gives its
// head and createEntity. Usable as a static initialiser:
//     IDD_SINK_DRIVER fooSink_driver = snk_driverTable(snk_getAPIType, foo_getDriverID,
//         snk_getDriverVersion, snk_getDescription, foo_createEntity);
constexpr IDD_SINK_DRIVER snk_driverTable(uint16_t (*getAPIType)(), const char* (*getDriverID)(),
                                          uint16_t (*getDriverVersion)(), const char* (*getDescription)(),
                                          IDDHND_SINK_ENTITY (*createEntity)(IDD_ENV*, IDD_SETUP_PARAM*)) {
    return IDD_SINK_DRIVER{nullptr,          nullptr,           getAPIType,      getDriverID,      getDriverVersion,
                           getDescription,   nullptr,           nullptr,         nullptr,          nullptr,
                           createEntity,     snk_destroyEntity, snk_rpcEntity,   snk_createModule, snk_detachModule,
                           snk_abandonModule, snk_rpcModule,    snk_createService};
}
// The same with the generic head rows: only the ID and createEntity are the driver's.
constexpr IDD_SINK_DRIVER snk_driverTable(const char* (*getDriverID)(),
                                          IDDHND_SINK_ENTITY (*createEntity)(IDD_ENV*, IDD_SETUP_PARAM*)) {
    return snk_driverTable(snk_getAPIType, getDriverID, snk_getDriverVersion, snk_getDescription, createEntity);
}

// The createEntity of a driver class built from its setup: allocated under
// its class name (drvtree::allocatedDriver), then snk_deployEntity.
template <typename Driver>
IDDHND_SINK_ENTITY snk_createEntityOf(IDD_ENV* env, IDD_SETUP_PARAM* setup, const char* className) {
    return snk_deployEntity(env, drvtree::allocatedDriver(env, className, MEM_NEW(Driver, className, setup)));
}
