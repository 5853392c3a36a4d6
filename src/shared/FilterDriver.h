// Hooks of the filter framework (what a filter driver writes):
//   FilterDriver   must: newService(env, patch, setup)   manager thread
//                  may:  init, deploy, fini              manager thread (call the base)
//                  may:  rpcInvoke(env, ...)             thread that delivers remote calls
//   FilterService  must: newInput(env, clockDomain)      producer's thread
//                  may:  init, fini                      manager / dismissing thread
//                  may:  rpcInvoke(env, ...)             thread that delivers remote calls
//   FilterInput    must: clone(env)                      holder's thread (BasicFilterInput gives it)
//                  may:  process(env, buffer)            producer's thread (base: frees it)
//                  may:  changeState, getStatus          holder's thread
//                  may:  init, fini                      requesting / abandoning thread
// The other virtual operations (deploy of services and inputs, abandon,
// orphanCleanup, dismissNode, inUse, the linkin/linkout pairs,
// createService, requestInput) keep their slots but are the tree's own
// steps. Filters derive from the basic layer (BasicFilter.h).
//
// Generic object tree of a filter driver: one FilterDriver per entity,
// services under the driver, inputs under each service. A filter service is
// a service like a sink's (producers request inputs from it) and sends what
// its inputs produce into a patch of its own. Services are created by the
// manager from the setup document, each with its output patch; inputs are
// created on demand, one for each producer (clock domain) that asks.
// Services and inputs are reached from outside the driver through their
// interface objects (IDD_SERVICE, IDD_INPUT) and the tables
// filterServiceFuncTable and filterInputFuncTable.
//
// Lifecycle: services are constructed (retain word 0) -> linked at the head
// of the driver's list -> init -> deploy (retain 1) -> abandoned
// (0x80000000) -> finished once no input is left -> destroyed. Inputs are
// requested -> linked at the head of the service's list -> init -> deploy
// (retain 1) -> used -> abandoned by their holder -> dismissed at once. The
// last input to go takes its abandoned service along; the driver goes only
// with destroyEntity. Filters have no detach operation.
//
// Threads: services are created and abandoned by the manager's thread;
// inputs are requested and abandoned by the producers' threads and used
// (process, changeState, getStatus) by their holders' threads. The driver's
// graph lock guards the service and input lists and is held exclusively
// only for linking and unlinking. Under it, exactly one thread claims the
// cleanup of an abandoned service: the manager's abandon when the service
// has no input, else the thread that unlinks its last input. No driver lock
// is held while an input's own fini runs, so a filter may send into a
// service of the same driver.
//
// Objects are allocated with MEM_NEW and freed with MEM_DELETE through their
// generic base pointer, so the generic class must be the first base of a
// concrete class. Overrides of init, deploy and fini call the base version.
#pragma once

#include "platform/trace.h"
#include "shared/DDNode.h"
#include "shared/DriverRoot.h"
#include "shared/ParameterMap.h"
#include "shared/RWLock.h"
#include "shared/RetainWord.h"
#include "shared/DriverTree.h"
#include "shared/TreeList.h"
#include "shared/iddDriver.h"

struct ServiceNodeDriver;
struct InputNodeService;

class FilterService;
class FilterInput;

extern const IDD_SERVICE_FUNC_TABLE filterServiceFuncTable;
extern const IDD_INPUT_FUNC_TABLE filterInputFuncTable;

// ---- driver ---------------------------------------------------------------------

// Who reads and who writes: the service list is read under the graph lock
// held shared and changed under it held exclusively, by any thread (the
// thread that abandons a service's last input unlinks the service).
class FilterDriver : public DriverRoot {
public:
    // patch: the patch given to createEntity (the entity's "fork" list).
    FilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup);

    // Factory of the concrete service sending into patch; null on failure
    // (fault raised).
    virtual FilterService* newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) = 0;
    // Logs "++", checks the parameter map's consistency. 0 or -1.
    virtual int init(IDD_ENV* env);
    // Checks that every parameter was claimed. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Finishes every service still in the list, logs "--".
    virtual void fini(IDD_ENV* env);
    virtual ~FilterDriver();
    virtual void linkinService(IDD_ENV* env, FilterService* service);
    virtual void linkoutService(IDD_ENV* env, FilterService* service);
    // newService, link (at the head), init, deploy; null (nothing left
    // behind) on failure. Manager thread.
    virtual FilterService* createService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    // Remote call on the entity; the base answers -1 and never calls reply.
    // Thread that delivers remote calls.
    virtual int rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* context);

    // First service (the most recently created); caller holds the graph lock.
    FilterService* firstService() const;
    IDD_PATCH* patch() const { return patch_; }
    // The entity's object ID (0: none), the sender of its posts.
    uint16_t objectID() const { return map_.getObjectID(); }

    IDDHND_FILTER_ENTITY handle() { return reinterpret_cast<IDDHND_FILTER_ENTITY>(this); }
    static FilterDriver* fromHandle(IDDHND_FILTER_ENTITY entity) { return reinterpret_cast<FilterDriver*>(entity); }

private:
    IDD_PATCH* patch_;
    TreeList<FilterService, ServiceNodeDriver> services_;
};

// ---- service ----------------------------------------------------------------------

// Who reads and who writes: the input list as the driver's service list; the
// retain word by compare-and-swap (RetainWord).
class FilterService : public IDD_SERVICE, public DDNode<ServiceNodeDriver>, public DriverComponent {
public:
    FilterService(FilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);

    // Factory of the concrete input for a producer in that clock domain;
    // null on failure.
    virtual FilterInput* newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) = 0;
    virtual int init(IDD_ENV* env);
    // Checks the setup, then takes the manager's retain. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Finishes every input still in the list, unlinks from the driver.
    virtual void fini(IDD_ENV* env);
    virtual ~FilterService();
    // true: the service is finished and the caller destroys and frees it. A
    // service with inputs answers false and stays until its last input goes.
    virtual bool abandon(IDD_ENV* env);
    // When not in use: dismissNode; true: the caller destroys and frees it.
    virtual bool orphanCleanup(IDD_ENV* env);
    // The service's fini.
    virtual void dismissNode(IDD_ENV* env);
    // Inputs listed, or the retain word not exactly 0x80000000.
    virtual bool inUse();
    virtual void linkinInput(IDD_ENV* env, FilterInput* input);
    virtual void linkoutInput(IDD_ENV* env, FilterInput* input);
    // Unlinks the input; true when the service was abandoned, this was its
    // last input and the caller now owns the service's dismissal.
    bool unlinkInput(IDD_ENV* env, FilterInput* input);
    // newInput, link (at the head), init, deploy; null (nothing left behind)
    // on failure. Any thread.
    virtual FilterInput* requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain);
    // Remote call on the service; the base answers -1 and never calls reply.
    virtual int rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* context);

    FilterDriver* driver() const { return driver_; }
    // The patch the service's inputs send into (may be null).
    IDD_PATCH* patch() const { return patch_; }
    FilterService* nextService() const { return static_cast<FilterService*>(DDNode<ServiceNodeDriver>::nextNode()); }
    // First input (the most recently requested); caller holds the graph lock.
    FilterInput* firstInput() const;

    IDD_SERVICE* iface() { return this; }
    static FilterService* fromIface(IDD_SERVICE* service) { return static_cast<FilterService*>(service); }

private:
    // Caller holds the graph lock exclusively: true once, when the service
    // is abandoned and has no input.
    bool claimCleanup();

    FilterDriver* driver_;
    IDD_PATCH* patch_;
    TreeList<FilterInput, InputNodeService> inputs_;
    bool cleanupClaimed_;  // under the graph lock
};

// ---- input ------------------------------------------------------------------------

// Who reads and who writes: the retain word changes by compare-and-swap on
// the threads that request and abandon the input; the list node changes
// under the driver's graph lock held exclusively. process, changeState and
// getStatus run on the holder's thread, one call at a time.
class FilterInput : public IDD_INPUT, public DDNode<InputNodeService> {
public:
    FilterInput(FilterService* service, IDD_CLOCK_DOMAIN* clockDomain);

    // Logs "++". 0 or -1.
    virtual int init(IDD_ENV* env);
    // Takes the holder's retain. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Unlinks from the service.
    virtual void fini(IDD_ENV* env);
    virtual ~FilterInput();
    // Another input of the same service; null on failure.
    virtual FilterInput* clone(IDD_ENV* env) = 0;
    // dismissNode; true: the caller destroys and frees the input.
    virtual bool abandon(IDD_ENV* env);
    // fini, then the service's cleanup (freeing the service when it was
    // abandoned and this was its last input).
    virtual void dismissNode(IDD_ENV* env);
    // Base: answers state.
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state);
    // Takes over the buffer. Base: frees it.
    virtual void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    // Base: 0 (nothing pending; the holder may abandon the input at once).
    virtual int getStatus(IDD_ENV* env);

    FilterService* service() const { return service_; }
    IDD_CLOCK_DOMAIN* clockDomain() const { return clockDomain_; }
    FilterInput* nextInput() const { return static_cast<FilterInput*>(DDNode<InputNodeService>::nextNode()); }
    const LogIdent& logIdent() const { return logIdent_; }
    // The input's diagnostic text: its log identity.
    const char* diagText() const { return logIdent_.get(); }
    uint32_t retainWord() const { return retain_.value(); }

    IDD_INPUT* iface() { return this; }
    static FilterInput* fromIface(IDD_INPUT* input) { return static_cast<FilterInput*>(input); }

protected:
    LogIdent logIdent_;
    RetainWord retain_;

private:
    FilterService* service_;
    IDD_CLOCK_DOMAIN* clockDomain_;
    bool takesService_;  // set by fini: dismissNode frees the service
};

// ---- driver-table rows shared by every filter driver --------------------------------------
//
// Null handles are ignored: createService answers null, rpcEntity -1, the
// others do nothing.

uint16_t flt_getAPIType();          // 0x400
uint16_t flt_getDriverVersion();    // 0x100
const char* flt_getDescription();  // ""

// Completes a driver built by a concrete createEntity: init, then deploy; on
// failure fini, destructor and free. Answers the handle, or null (also for a
// null driver).
IDDHND_FILTER_ENTITY flt_deployEntity(IDD_ENV* env, FilterDriver* driver);

void flt_destroyEntity(IDD_ENV* env, IDDHND_FILTER_ENTITY entity);
int flt_rpcEntity(IDD_ENV* env, IDDHND_FILTER_ENTITY entity, const char* request, int length, IDD_REPLY_FUNC reply,
                  void* context);
IDD_SERVICE* flt_createService(IDD_ENV* env, IDDHND_FILTER_ENTITY entity, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);

// A filter driver table with the generic rows; the concrete driver gives its
// head and createEntity.
constexpr IDD_FILTER_DRIVER flt_driverTable(uint16_t (*getAPIType)(), const char* (*getDriverID)(),
                                            uint16_t (*getDriverVersion)(), const char* (*getDescription)(),
                                            IDDHND_FILTER_ENTITY (*createEntity)(IDD_ENV*, IDD_CLOCK_DOMAIN*,
                                                                                 IDD_PATCH*, IDD_SETUP_PARAM*)) {
    return IDD_FILTER_DRIVER{nullptr,        nullptr, getAPIType,   getDriverID,       getDriverVersion,
                             getDescription, nullptr, nullptr,      nullptr,           nullptr,
                             createEntity,   flt_destroyEntity,     flt_rpcEntity,     flt_createService};
}
// The same with the generic head rows: only the ID and createEntity are the driver's.
constexpr IDD_FILTER_DRIVER flt_driverTable(const char* (*getDriverID)(),
                                            IDDHND_FILTER_ENTITY (*createEntity)(IDD_ENV*, IDD_CLOCK_DOMAIN*,
                                                                                 IDD_PATCH*, IDD_SETUP_PARAM*)) {
    return flt_driverTable(flt_getAPIType, getDriverID, flt_getDriverVersion, flt_getDescription, createEntity);
}
