// The interface tables behind the services and inputs of the filter and
// sink trees (IDD_SERVICE, IDD_INPUT): each slot converts the interface
// object into the object that holds it and calls its operation. Every slot
// tolerates a null interface pointer: creations answer null, changeState
// the requested state, getStatus 0, getDiagString null, process frees the
// buffer (ownership has passed), the others do nothing.
//
// Service: the class behind IDD_SERVICE (fromIface, logIdent, abandon,
// requestInput). Input: the class behind IDD_INPUT (fromIface, diagText,
// clone, abandon, changeState, process, getStatus). Threads: those of the
// operations called.
#pragma once

#include "platform/ddenv.h"
#include "platform/memsan.h"
#include "shared/DriverRoot.h"
#include "shared/iddDriver.h"

template <typename Service>
struct ServiceSlots {
    static int getIFVersion(IDD_SERVICE*) { return IDD_IF_VERSION; }

    static const char* getDiagString(IDD_SERVICE* iface) {
        return iface ? Service::fromIface(iface)->logIdent().get() : nullptr;
    }

    static void abandon(IDD_SERVICE* iface, IDD_ENV* env) {
        if (!iface) return;
        Service* service = Service::fromIface(iface);
        if (service->abandon(env)) MEM_DELETE(service);
    }

    static IDD_INPUT* requestInput(IDD_SERVICE* iface, IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
        return iface ? drvtree::ifaceOf(Service::fromIface(iface)->requestInput(env, clockDomain)) : nullptr;
    }

    // The remote call slot of a tree whose services take none: -1, the
    // reply is never called.
    static int refuseCall(IDD_SERVICE*, IDD_ENV*, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

    // The table, with the tree's own remote call slot.
    static constexpr IDD_SERVICE_FUNC_TABLE table(int (*rpcInvoke)(IDD_SERVICE*, IDD_ENV*, const char*, int,
                                                                   IDD_REPLY_FUNC, void*) = refuseCall) {
        return IDD_SERVICE_FUNC_TABLE{nullptr, nullptr, getIFVersion, getDiagString, abandon, rpcInvoke, requestInput};
    }
};

template <typename Input>
struct InputSlots {
    static int getIFVersion(IDD_INPUT*) { return IDD_IF_VERSION; }

    static const char* getDiagString(IDD_INPUT* iface) { return iface ? Input::fromIface(iface)->diagText() : nullptr; }

    static IDD_INPUT* clone(IDD_INPUT* iface, IDD_ENV* env) {
        return iface ? drvtree::ifaceOf(Input::fromIface(iface)->clone(env)) : nullptr;
    }

    static void abandon(IDD_INPUT* iface, IDD_ENV* env) {
        if (!iface) return;
        Input* input = Input::fromIface(iface);
        if (input->abandon(env)) MEM_DELETE(input);
    }

    static uint16_t changeState(IDD_INPUT* iface, IDD_ENV* env, uint32_t timeUS, uint16_t state) {
        return iface ? Input::fromIface(iface)->changeState(env, timeUS, state) : state;
    }

    static void process(IDD_INPUT* iface, IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
        if (iface)
            Input::fromIface(iface)->process(env, buffer);
        else
            ddenv::freeTaxiBuffer(env, buffer);
    }

    static uint32_t getStatus(IDD_INPUT* iface, IDD_ENV* env) {
        return iface ? static_cast<uint32_t>(Input::fromIface(iface)->getStatus(env)) : 0;
    }

    static constexpr IDD_INPUT_FUNC_TABLE table() {
        return IDD_INPUT_FUNC_TABLE{nullptr, nullptr, getIFVersion, getDiagString, clone,
                                    abandon, changeState, process,  getStatus};
    }
};
