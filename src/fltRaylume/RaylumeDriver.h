// The "Raylume" filter kit: one filter driver whose entity style picks the
// filter ("transform", "UGC", "shutter", "safety", "r7AudioFork"). Every filter's
// services accept only the style "lapro"; their inputs follow one laser
// graphics channel each and send into the service's own patch
// (RaylumeInput.h), or, for the audio fork, into the two groups of the
// entity's patch (AudioForkFilter.h).
#pragma once

#include "fltRaylume/UpdateRequest.h"

#include "platform/memsan.h"
#include "shared/BasicFilter.h"

extern const IDD_FILTER_DRIVER laproFilter_driver;

// Manager thread: builds the filter of setup's style (any case), runs its
// init and deploy; null on failure (fault "No style provided" without a
// style, "Unknown style: %s" for a style the kit does not know).
IDDHND_FILTER_ENTITY ryf_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain, IDD_PATCH* patch,
                                      IDD_SETUP_PARAM* setup);

class RaylumeDriver : public BasicFilterDriver {
public:
    // The log identity is "<className><<setup name>>": each filter gives
    // its own driver class.
    RaylumeDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup, const char* className = "RaylumeDriver");

protected:
    // The newService of every filter: the service style check, then a
    // Service(driver, patch, setup) under the memory tag. Null on failure.
    template <class Service, class Driver>
    static FilterService* makeService(IDD_ENV* env, Driver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup,
                                      const char* tag) {
        if (!checkServiceStyle(env, setup)) return nullptr;
        return MEM_NEW(Service, tag, driver, patch, setup);
    }
    // The service style check of every filter: "lapro", any case. Raises
    // "No style provided" or "Unknown style: %s" and answers false.
    static bool checkServiceStyle(IDD_ENV* env, IDD_SETUP_PARAM* setup);
    // Reads an "update" with parse: 1 with the new parameters in out, 0 for
    // a call that changes nothing, or refuseUpdate's answer for a refused one.
    template <typename Params>
    int readUpdate(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* context,
                   int (*parse)(const char*, int, Params*, UPDATE_FAULT*, RPC_NOTIFICATION*), Params* out) {
        UPDATE_FAULT fault{};
        RPC_NOTIFICATION call;
        const int rc = parse(request, length, out, &fault, &call);
        return rc < 0 ? refuseUpdate(env, call, fault, reply, context) : rc;
    }
    // A refused "update": raises "%s|Update: Refused, %s" (the filter's
    // identity and the reason) and, for a request with an "id" and a reply
    // function, answers it with a JSON-RPC 2.0 error object. -1.
    int refuseUpdate(IDD_ENV* env, const RPC_NOTIFICATION& call, const UPDATE_FAULT& fault, IDD_REPLY_FUNC reply,
                     void* context);
};

class RaylumeService : public BasicFilterService {
public:
    // The log identity is "<className><<setup name>>" (the filter's service class).
    RaylumeService(RaylumeDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup, const char* className);
    RaylumeDriver* raylumeDriver() const { return static_cast<RaylumeDriver*>(driver()); }
};

// One filter's classes follow one rule (each filter has its own driver,
// service and input class, named in its log identities and memory tags),
// so the parts that differ only in those names are written once here.
//
// The driver of a filter without parameters (no state of its own, no
// remote calls): the log identity "<Driver><<setup name>>" and newService.
#define RAYLUME_DRIVER(Driver)                                                                                        \
    class Driver : public RaylumeDriver {                                                                             \
    public:                                                                                                           \
        Driver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup) : RaylumeDriver(patch, setup, #Driver) {}                    \
        FilterService* newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;                   \
    }
// The newService of a filter's driver: the "lapro" style check, then a
// Service (memory tag "<Service>").
#define RAYLUME_DRIVER_IMPL(Driver, Service)                                                                          \
    FilterService* Driver::newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {                       \
        return makeService<Service>(env, this, patch, setup, #Service);                                               \
    }
// A filter's service without state of its own: the log identity
// "<Service><<setup name>>" and newInput; after the driver's class.
#define RAYLUME_SERVICE(Service, Driver)                                                                              \
    class Service : public RaylumeService {                                                                           \
    public:                                                                                                           \
        Service(Driver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)                                             \
            : RaylumeService(driver, patch, setup, #Service) {}                                                       \
        FilterInput* newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) override;                                  \
    }
// The newInput of such a service: an Input (memory tag "<Input>") for the
// requesting clock domain; where the input class is complete.
#define RAYLUME_SERVICE_IMPL(Service, Input)                                                                          \
    FilterInput* Service::newInput(IDD_ENV*, IDD_CLOCK_DOMAIN* clockDomain) {                                         \
        return MEM_NEW(Input, #Input, this, clockDomain);                                                             \
    }
