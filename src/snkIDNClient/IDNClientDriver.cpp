/*
 * Supplies what the client transports have in common: reading the byte-sized settings, choosing
 * the transport by style, and the terminal's helpers for sending. A transport's drain code calls
 * those helpers in turn: room for its header is checked first, the tracking ID of a routing
 * configuration is then exchanged for the service's number, and a cancelled channel gets its close
 * message built here. The open-channel mask and the link flag tie them together; the transport
 * sets them as it sends, and closing and the final warning read them.
 */
#include "snkIDNClient/IDNClientDriver.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/memsan.h"
#include "platform/threads.h"
#include "shared/IDNHello.h"
#include "shared/idnStream.h"
#include "shared/ParamValues.h"
#include "snkIDNClient/IDNPushClient.h"
#include "snkIDNClient/IDNRTClient.h"

namespace {

using drvtree::nameOf;

// A setting from 0 to max that fits a byte, as readIntegerSetting reads it;
// *out is left alone when the setting is absent.
int readByteSetting(TracePrinter& tp, ParameterMap& map, const char* name, unsigned long max, uint8_t* out) {
    unsigned long value = 0;
    // The result is negative after a fault, 0 when the setting is absent and positive when a value
    // was read. The callers pass 15 and 255 as max, so the cast below loses nothing; a max above
    // 255 would let 256 through as 0.
    const int rc = readIntegerSetting(tp, map, name, 0, max, &value);
    if (rc > 0) *out = (uint8_t)value;
    return rc;
}

}  // namespace

// ---- driver ------------------------------------------------------------------------------

IDNClientDriver::IDNClientDriver(IDD_SETUP_PARAM* setup) : SinkTrunkDriver(setup) {
    logIdent_.setString("IDNClientDriver<%s>", nameOf(setup));
}

int IDNClientDriver::init(IDD_ENV* env) {
    if (SinkTrunkDriver::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNClientDriver~init");
    return readByteSetting(tp, map_, "clientGroup", 15, &clientGroup_) < 0 ? -1 : 0;
}

void IDNClientDriver::fini(IDD_ENV* env) { SinkTrunkDriver::fini(env); }

SinkModule* IDNClientDriver::newModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    // Module styles, compared exactly; none or empty: the IDN-RT transport.
    using ModuleStyle = drvtree::StyleMaker<SinkModule, IDNClientDriver>;
    // The order counts: the 0 in the StyleRule below makes the first row the default, so a new
    // transport goes behind it.
    static const ModuleStyle kModuleStyles[] = {
        {"IDN-RT", "IDNRTClientModule", drvtree::makeStyled<IDNRTClientModule, SinkModule, IDNClientDriver>},
        {"push", "IDNPushClientModule", drvtree::makeStyled<IDNPushClientModule, SinkModule, IDNClientDriver>},
    };
    TracePrinter tp(env, "IDNClientDriver~newModule");
    return ModuleStyle::create(tp, kModuleStyles, drvtree::StyleRule{false, true, 0}, "Module", this, setup);
}

BasicSinkAdmin* IDNClientDriver::newAdmin(IDD_ENV* env) {
    return drvtree::allocated(env, "IDNClientDriver~newAdmin", "Admin",
                              MEM_NEW(IDNClientAdmin, "IDNClientAdmin", this));
}

namespace {

IDDHND_SINK_ENTITY icn_createEntity(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return snk_createEntityOf<IDNClientDriver>(env, setup, "IDNClientDriver");
}
const char* icn_getDriverID() { return "IDNClient"; }

}  // namespace

IDD_SINK_DRIVER idnClient_driver = snk_driverTable(icn_getDriverID, icn_createEntity);

// ---- module and service ------------------------------------------------------------------------

IDNClientModule::IDNClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup) : SinkTrunkModule(driver, setup) {
    logIdent_.setString("IDNClientModule<%s>", nameOf(setup));
}

int IDNClientModule::init(IDD_ENV* env) { return SinkTrunkModule::init(env) < 0 ? -1 : 0; }

SinkService* IDNClientModule::newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "IDNClientModule~newService");
    int type = idnhello::serviceTypeOfStyle(setup ? setup->style : nullptr);
    if (type < 0) {
        tp.raiseFault("Unknown style: %s", setup->style);
        return nullptr;
    }
    return drvtree::allocated(tp, "Service", MEM_NEW(IDNClientService, "IDNClientService", this, setup, (uint8_t)type));
}

IDNClientService::IDNClientService(IDNClientModule* module, IDD_SETUP_PARAM* setup, uint8_t serviceType)
    : SinkTrunkService(module, setup), serviceType_(serviceType) {
    logIdent_.setString("IDNClientService<%s>", nameOf(setup));
}

int IDNClientService::init(IDD_ENV* env) {
    if (SinkTrunkService::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNClientService~init");
    if (readByteSetting(tp, map_, "serviceID", 255, &serviceID_) < 0) return -1;
    unsigned long hold = 0;
    // Without an earlier acceptHold the setting is not looked at and holdMS_ stays -1. With it,
    // 500 is stored and counted, 0 is stored but not counted, and an absent setting leaves -1 and
    // the count alone.
    if (holding_) {
        const int rc = readIntegerSetting(tp, map_, "holdMS", 0, 60000, &hold);
        if (rc < 0) return -1;
        if (rc > 0) holdMS_ = (int32_t)hold;
        if (holdMS_ > 0) ++*holding_;
    }
    return 0;
}

BasicSinkInput* IDNClientService::newInput(IDD_ENV* env, BasicSinkTerminal* terminal) {
    return drvtree::allocated(env, "IDNClientService~newInput", "Input",
                              MEM_NEW(IDNClientInput, "IDNClientInput", this, terminal));
}

// ---- admin, terminal, input ------------------------------------------------------------------------

IDNClientTerminal::IDNClientTerminal(IDNClientModule* module, BasicSinkAdmin* admin)
    : SinkTrunkTerminal(module, static_cast<SinkTrunkAdmin*>(admin)) {
    logIdent_.setString("IDNClientTerminal<%s>", module->parameterMap().getLabel());
}

int IDNClientTerminal::init(IDD_ENV* env) { return SinkTrunkTerminal::init(env); }

void IDNClientTerminal::fini(IDD_ENV* env) { SinkTrunkTerminal::fini(env); }

// Sink thread. A positive time limits the wait; a negative one has no limit, so it takes the
// signal of cancelWait to end it.
void IDNClientTerminal::idleWait(IDD_ENV*, int32_t microseconds) {
    if (microseconds > 0)
        wake_.waitFor((uint32_t)microseconds);
    else if (microseconds < 0)
        wake_.wait();
    else
        wake_.consume();
}

void IDNClientTerminal::cancelWait(IDD_ENV*) { wake_.signal(); }

void IDNClientTerminal::warnLeftOpen(TracePrinter& tp) const {
    // Open channels imply an open link, so one warning is enough and the channels come first. With
    // channels 0 and 5 open the flags read 0000000000000021.
    if (mask_)
        tp.logWarn("%s|Finalize: Channels will time out, flags=%016llX", logIdent().get(), (unsigned long long)mask_);
    else if (linkActive_)
        tp.logWarn("%s|Finalize: Link will time out", logIdent().get());
}

bool IDNClientTerminal::hasHeaderRoom(IDD_ENV* env, TracePrinter& tp, IDD_TAXI_BUFFER* buffer, size_t size) {
    // The transport later moves the data pointer back by size bytes and writes its header there,
    // without copying the message. After a false the buffer is gone, so the caller has to return
    // without touching it.
    if (taxiTransportSize(buffer) >= size) return true;
    tp.logError("Insufficient taxi buffer transport size");
    ddenv::freeTaxiBuffer(env, buffer);
    return false;
}

IDNClientService* IDNClientTerminal::routedService(uint8_t* m) {
    BasicSinkService* s = clientModule()->requestService(m[IDN_OFS_CHNCFG_SERVICE_ID]);
    if (!s) return nullptr;
    IDNClientService* service = static_cast<IDNClientService*>(s);
    // The message is changed in place: tracking ID 7 of a service with serviceID 2 becomes 2. A
    // second call on the same message would take that 2 for a tracking ID, so this runs once for
    // each message.
    m[IDN_OFS_CHNCFG_SERVICE_ID] = service->serviceID();
    return service;
}

bool IDNClientTerminal::closeChannel(IDD_ENV* env, TracePrinter& tp, int channelID, uint8_t* m) {
    // The channel ID must be from 0 to 63, which the caller checks; a shift by 64 or more is
    // undefined.
    uint64_t bit = 1ull << channelID;
    if (!(mask_ & bit)) {
        tp.logError("%s: Not in use, channelID=%d", logIdent().get(), channelID);
        return false;
    }
    IDD_TIME_US now;
    uint32_t stamp = admin()->getTime(env, &now) >= 0 ? now.domainUS : lastSentUS_;
    idnPutMessageHeader(m, IDN_CHANNEL_CONFIG_MSG_MIN_SIZE,
                        idnWithChannelID(IDNFLG_CONTENTID_CHANNELMSG | IDNFLG_CONTENTID_CONFIG, (unsigned)channelID),
                        stamp);
    // The message carries the close flag and no routing flag, so it opens nothing at the peer.
    idnWriteChannelConfig(m, IDNHDR_CHANNEL_CONFIG{0, IDNFLG_CHNCFG_CLOSE, 0, 0});
    // The channel counts as closed before anything is sent. The caller must send m after a true,
    // because a second call for the same channel answers false.
    mask_ &= ~bit;
    return true;
}

IDNClientInput::IDNClientInput(IDNClientService* service, BasicSinkTerminal* terminal)
    : SinkTrunkInput(service, static_cast<SinkTrunkTerminal*>(terminal)) {
    logIdent_.setString("IDNClientInput<%s>", service->parameterMap().getLabel());
}
