/*
 * Builds the outlet's objects and carries a channel's messages from the terminal to a conduit. The
 * driver table gives the framework the driver's ID and its create function; the driver then makes
 * modules and the admin, and the module makes terminals. A terminal shifts timestamps as messages
 * drain and makes an IDNSinkSession, which borrows a conduit from the routed service, feeds it and
 * gives it back to that service. Conduits cross the session interface as opaque handles that are
 * plain casts of their pointers.
 */
#include "snkSysOutlet/SysOutletDriver.h"


#include "platform/memsan.h"
#include "platform/threads.h"
#include "snkSysOutlet/PCMSinkModule.h"

namespace {
using drvtree::nameOf;
}  // namespace

// ---- driver and admin ----------------------------------------------------------------------

SysOutletDriver::SysOutletDriver(IDD_SETUP_PARAM* setup) : StatefulSinkDriver(setup) {
    logIdent_.setString("SysOutletDriver<%s>", nameOf(setup));
}

SinkModule* SysOutletDriver::newModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "SysOutletDriver~newModule");
    if (!drvtree::checkStyle(tp, setup, "PCM")) return nullptr;
    return drvtree::allocated(tp, "Module", MEM_NEW(PCMSinkModule, "PCMSinkModule", this, setup));
}

BasicSinkAdmin* SysOutletDriver::newAdmin(IDD_ENV* env) {
    return drvtree::allocated(env, "SysOutletDriver~newAdmin", "Admin",
                              MEM_NEW(SysOutletAdmin, "SysOutletAdmin", this));
}

namespace {

IDDHND_SINK_ENTITY son_createEntity(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return snk_createEntityOf<SysOutletDriver>(env, setup, "SysOutletDriver");
}
const char* son_getDriverID() { return "SysOutlet"; }

}  // namespace

IDD_SINK_DRIVER systemOutlet_driver = snk_driverTable(son_getDriverID, son_createEntity);

// ---- module and service ------------------------------------------------------------------------

SysOutletModule::SysOutletModule(SysOutletDriver* driver, IDD_SETUP_PARAM* setup) : StatefulSinkModule(driver, setup) {
    logIdent_.setString("SysOutletModule<%s>", nameOf(setup));
}

// The unchecked cast relies on the admin having come from SysOutletDriver::newAdmin, which makes a
// SysOutletAdmin.
BasicSinkTerminal* SysOutletModule::newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) {
    return drvtree::allocated(
        env, "SysOutletModule~newTerminal", "Terminal",
        MEM_NEW(SysOutletTerminal, "SysOutletTerminal", this, static_cast<SysOutletAdmin*>(admin)));
}

SysOutletService::SysOutletService(SysOutletModule* module, IDD_SETUP_PARAM* setup)
    : StatefulSinkService(module, setup) {}

// A service that keeps this base version lends nothing, which the session logs as a failed attach.
SinkConduit* SysOutletService::requestConduit(IDD_ENV*, uint8_t) { return nullptr; }

void SysOutletService::releaseConduit(IDD_ENV*, SinkConduit*, bool) {}

// ---- terminal ----------------------------------------------------------------------------------

SysOutletTerminal::SysOutletTerminal(SysOutletModule* module, SysOutletAdmin* admin)
    : StatefulSinkTerminal(module, admin) {
    logIdent_.setString("SysOutletTerminal<%s>", module->parameterMap().getLabel());
}

void SysOutletTerminal::drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    IDD_TIME_US time;
    // Both times come from one reading, so their difference is the distance between the two bases:
    // clockUS 5000 and domainUS 2000 move a timestamp of 2500 to 5500. When getTime fails, the
    // message is still drained, with its timestamp unchanged.
    if (admin()->getTime(env, &time) >= 0) buffer->timestampUS += time.clockUS - time.domainUS;
    StatefulSinkTerminal::drainMessage(env, buffer);
}

// The sink thread sleeps on the wake word until the next message is due or
// a producer queues one ahead of it.
void SysOutletTerminal::idleWait(IDD_ENV*, int32_t microseconds) {
    // A positive value is the time to sleep; a negative one sleeps for MAX_WAIT_US unless
    // signalled. Zero does not sleep: it yields to other threads and consumes a signal instead of
    // waiting for one.
    if (microseconds > 0) {
        wake_.waitFor((uint32_t)microseconds);
    } else if (microseconds < 0) {
        wake_.waitFor((uint32_t)MAX_WAIT_US);
    } else {
        threadYield();
        wake_.consume();
    }
}

void SysOutletTerminal::cancelWait(IDD_ENV*) { wake_.signal(); }

IDNSession* SysOutletTerminal::newSession() { return MEM_NEW(IDNSinkSession, "IDNSinkSession", statefulModule()); }

// ---- session -----------------------------------------------------------------------------------

IDNSinkSession::IDNSinkSession(StatefulSinkModule* module) : SinkSession("", module) {}

CONDUIT_HANDLE_* IDNSinkSession::requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                                uint8_t serviceMode) {
    TracePrinter tp(env, "IDNSinkSession~requestConduit");
    if (!service) {
        tp.logFatal("%s|Attach<%u>: Invalid service", name_, (unsigned)channelID);
        return nullptr;
    }
    // The unchecked cast holds because the module's services derive from SysOutletService.
    SysOutletService* s = static_cast<SysOutletService*>(serviceOf(service));
    SinkConduit* conduit = s->requestConduit(env, serviceMode);
    if (!conduit) {
        tp.logFatal("%s|Attach<%u>: Failed to request conduit, service=%s, mode=%u", name_, (unsigned)channelID,
                    s->parameterMap().getLabel(), (unsigned)serviceMode);
        return nullptr;
    }
    // The conversion starts from a SinkConduit pointer, the same type conduitOf casts back to;
    // putting a derived pointer into the handle directly would break that round trip.
    return handleOf(conduit);
}

void IDNSinkSession::releaseConduit(IDD_ENV* env, uint8_t, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                                    bool abort) {
    // The service that lent the conduit decides what to release: PCMSinkService ignores a pointer
    // that is null or not its own.
    if (service) static_cast<SysOutletService*>(serviceOf(service))->releaseConduit(env, conduitOf(conduit), abort);
}

// Ownership of the buffer passes on with the call. With a null handle nobody else would take it,
// so it is freed here.
void IDNSinkSession::input(IDD_ENV* env, SERVICE_HANDLE_*, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) {
    if (conduit)
        conduitOf(conduit)->input(env, buffer);
    else
        ddenv::freeTaxiBuffer(env, buffer);
}
