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

// Manager thread: builds the filter of setup's style, runs its init and
// deploy; null on failure (fault "No style provided" without a style;
// nothing raised for a style the kit does not know).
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
