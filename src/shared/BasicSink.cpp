/*
 * Routes channel messages from many inputs into shared terminals, one per module and clock domain,
 * and keeps the numbers they travel under. An input adopts one incoming channel, stamps its
 * service's tracking ID into routing messages and hands them to its terminal, which rewrites the
 * channel number to one of its own 64 and drains the message. Terminals hang on both a module and
 * an admin, and the admin holds the reference on the clock domain. The driver's graph lock guards
 * the lists and the tracking map, the terminal's channel lock guards channel numbers, and where
 * both are needed the graph lock is taken first.
 */
#include "shared/BasicSink.h"

#include "platform/console.h"
#include "platform/memsan.h"
#include "shared/StepCount.h"
#include "shared/idnStream.h"

using namespace drvtree;

namespace {

// Four 64-bit words of the module's tracking map, one bit per ID. The range also lets an ID travel
// in the single service ID byte of a message.
constexpr int kTrackingIDs = 256;
// One bit per channel in the terminal's 64-bit channelFlags_.
constexpr int kTerminalChannels = 64;

// What the sink reads of a message: its channel and, on a message with a
// configuration header, the configuration flags (0 without one).
struct MessageHead {
    unsigned channelID;
    uint8_t configFlags;
};

// false for what is no channel message, or too short to hold the headers
// that its content ID announces.
bool readHead(const IDD_TAXI_BUFFER* buffer, MessageHead* head) {
    // Lengths are checked in two steps: the content ID may be read once the basic header is known
    // to be there, and it then tells whether the longer configuration header must be there as
    // well.
    if (buffer->length < IDN_CHANNEL_MSG_HEADER_SIZE) return false;
    uint16_t contentID = idnContentID(buffer->data);
    if (!(contentID & IDNFLG_CONTENTID_CHANNELMSG)) return false;
    head->channelID = idnChannelID(contentID);
    head->configFlags = 0;
    if (idnHasChannelConfig(contentID)) {
        if (buffer->length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) return false;
        head->configFlags = buffer->data[IDN_OFS_CHNCFG_FLAGS];
    }
    return true;
}

// Lowest clear bit of a word that has one.
int lowestClearBit(uint64_t word) { return __builtin_ctzll(~word); }

}  // namespace

// ---- driver -------------------------------------------------------------------------

BasicSinkDriver::BasicSinkDriver(IDD_SETUP_PARAM* setup) : SinkDriver(setup) {}

BasicSinkDriver::~BasicSinkDriver() { admins_.checkFreed("BasicSinkDriver", "admin"); }

void BasicSinkDriver::fini(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkDriver~fini");
    // Admins still listed are finished before the base class, because their own fini uses this
    // driver's lock and list to unlink them.
    admins_.finishLeft(env, graphLock(), tp, "Driver has admins");
    SinkDriver::fini(env);
}

BasicSinkAdmin* BasicSinkDriver::firstAdmin() const { return admins_.first(); }

void BasicSinkDriver::linkinAdmin(IDD_ENV*, BasicSinkAdmin* admin) { admins_.linkAtHead(graphLock(), admin); }

void BasicSinkDriver::linkoutAdmin(IDD_ENV*, BasicSinkAdmin* admin) { admins_.unlink(graphLock(), admin); }

// Finds the admin of a clock domain or makes one. A null domain matches no admin: a new one is
// made, setClockDomain accepts the null without taking a reference, init then fails for lack of a
// domain, and the caller gets null.
BasicSinkAdmin* BasicSinkDriver::getAdmin(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    {
        RWLockShared hold(graphLock());
        for (BasicSinkAdmin* admin = firstAdmin(); admin; admin = admin->nextAdmin())
            if (clockDomain && admin->clockDomain() == clockDomain) return admin;
    }
    BasicSinkAdmin* admin = newAdmin(env);
    if (!admin) return nullptr;
    if (admin->setClockDomain(env, clockDomain) < 0) {
        // Not linked yet and holding no reference, so deleting is enough here. After linkinAdmin a
        // failure has to go through fini, which gives the domain back and takes the admin off the
        // list.
        MEM_DELETE(admin);
        return nullptr;
    }
    linkinAdmin(env, admin);
    if (admin->init(env) < 0) {
        admin->fini(env);
        MEM_DELETE(admin);
        return nullptr;
    }
    return admin;
}

// ---- admin --------------------------------------------------------------------------

BasicSinkAdmin::BasicSinkAdmin(BasicSinkDriver* driver, const char* className)
    : driver_(driver), domainHeld_(0), clockDomain_(nullptr) {
    logIdent_.setString("%s<%s>", className, driver->parameterMap().getLabel());
}

BasicSinkAdmin::~BasicSinkAdmin() { terminals_.checkFreed("BasicSinkAdmin", "terminal"); }

int BasicSinkAdmin::init(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkAdmin~init");
    tp.logDebug("++ %s this=%p", logIdent_.get(), static_cast<void*>(this));
    if (!domainHeld_) {
        tp.logError("%s: No clock domain", logIdent_.get());
        return -1;
    }
    return 0;
}

// The terminals go before the domain reference: a terminal's thread may ask
// for the time until its fini has stopped it.
void BasicSinkAdmin::fini(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkAdmin~fini");
    terminals_.finishLeft(env, driver_->graphLock(), tp, "Admin has terminals");
    dropClockDomain(env);
    driver_->linkoutAdmin(env, this);
    logFinished(tp, logIdent_, this);
}

bool BasicSinkAdmin::orphanCleanup(IDD_ENV* env) { return dismissWhenUnused(env, this); }

void BasicSinkAdmin::dismissNode(IDD_ENV* env) { fini(env); }

bool BasicSinkAdmin::inUse() { return terminals_.listed(driver_->graphLock()); }

BasicSinkTerminal* BasicSinkAdmin::firstTerminal() const { return terminals_.first(); }

void BasicSinkAdmin::linkinTerminal(IDD_ENV*, BasicSinkTerminal* terminal) {
    terminals_.linkAtHead(driver_->graphLock(), terminal);
}

void BasicSinkAdmin::linkoutTerminal(IDD_ENV*, BasicSinkTerminal* terminal) {
    terminals_.unlink(driver_->graphLock(), terminal);
}

int BasicSinkAdmin::getTime(IDD_ENV* env, IDD_TIME_US* time) {
    // The held flag decides, not the pointer, which stays set after the reference has been
    // dropped.
    if (!domainHeld_) return -1;
    return clockDomain_->funcs->getTimeUS(clockDomain_, env, time);
}

// Swaps the reference: the old domain is released first, then the new one is counted. The flag is
// set only after incRefCount has succeeded, so a failed call leaves nothing for dropClockDomain to
// give back.
int BasicSinkAdmin::setClockDomain(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    dropClockDomain(env);
    clockDomain_ = clockDomain;
    if (!clockDomain) return 0;
    if (clockDomain->funcs->incRefCount(clockDomain, env) < 0) return -1;
    domainHeld_ = 1;
    return 0;
}

void BasicSinkAdmin::dropClockDomain(IDD_ENV* env) {
    if (!domainHeld_) return;
    // Cleared before the release, so that a repeated call, as from setClockDomain and later fini,
    // releases the reference once.
    domainHeld_ = 0;
    clockDomain_->funcs->decRefCount(clockDomain_, env);
}

// ---- module -------------------------------------------------------------------------

BasicSinkModule::BasicSinkModule(BasicSinkDriver* driver, IDD_SETUP_PARAM* setup)
    : SinkModule(driver, setup), trackingMap_{0, 0, 0, 0} {}

BasicSinkModule::~BasicSinkModule() { terminals_.checkFreed("BasicSinkModule", "terminal"); }

void BasicSinkModule::fini(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkModule~fini");
    terminals_.finishLeft(env, driver()->graphLock(), tp, "Module has terminals");
    SinkModule::fini(env);
    // Services return their tracking IDs in their own fini, so the map is inspected last; a bit
    // still set then belongs to a service that did not give its ID back.
    bool allocated = false;
    for (int word = 0; word < 4; word++) allocated |= trackingMapWord(word) != 0;
    if (allocated) tp.logError("Module has allocated trackingIDs");
}

bool BasicSinkModule::inUse() { return terminals_.listed(driver()->graphLock()) || SinkModule::inUse(); }

BasicSinkTerminal* BasicSinkModule::firstTerminal() const { return terminals_.first(); }

void BasicSinkModule::linkinTerminal(IDD_ENV*, BasicSinkTerminal* terminal) {
    terminals_.linkAtHead(driver()->graphLock(), terminal);
}

void BasicSinkModule::linkoutTerminal(IDD_ENV*, BasicSinkTerminal* terminal) {
    terminals_.unlink(driver()->graphLock(), terminal);
}

// Finds the module's terminal for a clock domain, so inputs in the same domain share one, or
// builds it on the domain's admin. The new terminal is linked into the module's and the admin's
// list before init, because the failure path unlinks it from both.
BasicSinkTerminal* BasicSinkModule::getTerminal(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    {
        RWLockShared hold(driver()->graphLock());
        for (BasicSinkTerminal* terminal = firstTerminal(); terminal; terminal = terminal->nextInModule())
            if (clockDomain && terminal->admin()->clockDomain() == clockDomain) return terminal;
    }
    BasicSinkAdmin* admin = basicDriver()->getAdmin(env, clockDomain);
    if (!admin) return nullptr;
    BasicSinkTerminal* terminal = madeFor(env, admin, newTerminal(env, admin));
    if (!terminal) return nullptr;
    linkinTerminal(env, terminal);
    admin->linkinTerminal(env, terminal);
    if (terminal->init(env) < 0) {
        // Finished the way the last input finishes it, admin included.
        terminal->dismissNode(env);
        MEM_DELETE(terminal);
        return nullptr;
    }
    return terminal;
}

int BasicSinkModule::requestTrackingID(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkModule~requestTrackingID");
    {
        RWLockExclusive hold(driver()->graphLock());
        for (int word = 0; word < 4; word++) {
            // A full word must be skipped: lowestClearBit would count the trailing zeros of 0,
            // which is undefined.
            if (trackingMap_[word] == ~uint64_t{0}) continue;
            int bit = lowestClearBit(trackingMap_[word]);
            trackingMap_[word] |= uint64_t{1} << bit;
            // With word 0 full and word 1 holding binary 0111, bit 3 is the lowest clear one and
            // the ID is 64 * 1 + 3 = 67.
            return 64 * word + bit;
        }
    }
    tp.logWarn("%s: TrackingID overrun", logIdent_.get());
    return -1;
}

void BasicSinkModule::releaseTrackingID(IDD_ENV* env, int trackingID) {
    TracePrinter tp(env, "BasicSinkModule~releaseTrackingID");
    if (trackingID < 0 || trackingID >= kTrackingIDs) {
        tp.logError("%s: Invalid, trackingID=%d", logIdent_.get(), trackingID);
        return;
    }
    uint64_t bit = uint64_t{1} << (trackingID % 64);
    bool allocated;
    {
        RWLockExclusive hold(driver()->graphLock());
        // The reverse of the request: ID 67 is bit 67 % 64 = 3 of word 67 / 64 = 1. Releasing a
        // free ID leaves the map as it was and is logged after the lock is gone.
        uint64_t& word = trackingMap_[trackingID / 64];
        allocated = (word & bit) != 0;
        word &= ~bit;
    }
    if (!allocated) tp.logError("%s: Not allocated, trackingID=%d", logIdent_.get(), trackingID);
}

uint64_t BasicSinkModule::trackingMapWord(int word) {
    RWLockShared hold(driver()->graphLock());
    return trackingMap_[word];
}

// Finds the service that a tracking ID names and takes a use of it while the graph lock still
// holds the list steady. Null means that no service has the ID or that the use was refused.
BasicSinkService* BasicSinkModule::requestService(int trackingID) {
    RWLockShared hold(driver()->graphLock());
    for (SinkService* service = firstService(); service; service = service->nextService()) {
        auto* basic = static_cast<BasicSinkService*>(service);
        // Both sides are compared as bytes, since messages carry the ID as one byte: ID 200 is
        // also found when the caller passes it as the signed value -56. The test for a negative ID
        // must come first, because -1 cast to a byte equals 255, a valid ID.
        int id = basic->trackingID();
        // A service still being initialised (or already finished) holds none.
        if (id < 0 || static_cast<uint8_t>(id) != static_cast<uint8_t>(trackingID)) continue;
        return basic->takeUse() ? basic : nullptr;
    }
    return nullptr;
}

// ---- service ------------------------------------------------------------------------

BasicSinkService::BasicSinkService(BasicSinkModule* module, IDD_SETUP_PARAM* setup)
    : SinkService(module, setup), trackingID_(-1) {}

int BasicSinkService::init(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkService~init");
    if (SinkService::init(env) < 0) return -1;
    int id = basicModule()->requestTrackingID(env);
    if (id < 0) return -1;
    // Stored as the last step, so requestService cannot find the service by ID before the base
    // class is initialised. On an overrun the field keeps -1 and fini has no ID to return.
    trackingID_.store(static_cast<int16_t>(id), std::memory_order_relaxed);
    return 0;
}

void BasicSinkService::fini(IDD_ENV* env) {
    // The exchange takes the ID out of the field in one step, so a second fini finds -1 and
    // releases nothing. From here on requestService passes this service over.
    int id = trackingID_.exchange(-1, std::memory_order_relaxed);
    if (id >= 0) basicModule()->releaseTrackingID(env, id);
    SinkService::fini(env);
}

// Picks the terminal by clock domain, then lets the overload taking a terminal create the input.
// Linking it makes the terminal count as in use, which keeps orphan cleanup from dismissing it.
SinkInput* BasicSinkService::newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    BasicSinkTerminal* terminal = basicModule()->getTerminal(env, clockDomain);
    if (!terminal) return nullptr;
    BasicSinkInput* input = madeFor(env, terminal, newInput(env, terminal));
    if (input) terminal->linkinInput(env, input);
    return input;
}

// Does nothing at this level, so an input's linger count stays as it is and getStatus keeps
// reporting it until decLinger brings it to zero.
void BasicSinkService::checkLinger(IDD_ENV*) {}

void BasicSinkService::abortLinger(IDD_ENV*, BasicSinkInput*) {}

// ---- terminal -----------------------------------------------------------------------

BasicSinkTerminal::BasicSinkTerminal(BasicSinkModule* module, BasicSinkAdmin* admin)
    : channelFlags_(0), drainActive_(0), module_(module), admin_(admin) {
    logIdent_.setString("BasicSinkTerminal<%s>", module->parameterMap().getLabel());
}

BasicSinkTerminal::~BasicSinkTerminal() {
    // A destructor has no environment for a TracePrinter, so these leftovers go through the plain
    // logError.
    if (channelFlags_)
        logError("BasicSinkTerminal|dtor: Allocated terminal channels %016llX",
                 static_cast<unsigned long long>(channelFlags_));
    if (isDrainActive()) logError("BasicSinkTerminal|dtor: Drain operation not shut down properly");
    inputs_.checkFreed("BasicSinkTerminal", "input");
}

int BasicSinkTerminal::init(IDD_ENV* env) {
    logCreated(env, "BasicSinkTerminal~init", logIdent_, this);
    return 0;
}

void BasicSinkTerminal::fini(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkTerminal~fini");
    uint64_t flags = channelFlags();
    if (flags)
        tp.logWarn("%s|Finalize: Open terminal channels, flags=%016llX", logIdent_.get(),
                   static_cast<unsigned long long>(flags));
    // Remaining inputs are finished while the terminal is still linked, since each one unlinks
    // itself through this terminal. Only then does the terminal leave both of its lists.
    inputs_.finishLeft(env, module_->driver()->graphLock(), tp, "Terminal has inputs");
    module_->linkoutTerminal(env, this);
    admin_->linkoutTerminal(env, this);
    logFinished(tp, logIdent_, this);
}

bool BasicSinkTerminal::orphanCleanup(IDD_ENV* env) { return dismissWhenUnused(env, this); }

// Takes the terminal down in order: stop the drain, finish, then offer the parents for cleanup.
// Finishing comes before the parents because it takes the terminal off their lists, without which
// their inUse would still answer true.
void BasicSinkTerminal::dismissNode(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSinkTerminal~dismissNode");
    if (isDrainActive()) {
        tp.logDebug("%s|Drain: Operation stop due to last input cleanup", logIdent_.get());
        drainControl(env, false);
        drainActive_.store(0, std::memory_order_release);
    }
    // Copied out so that no field of this object is needed after fini.
    BasicSinkAdmin* admin = admin_;
    BasicSinkModule* module = module_;
    fini(env);
    cleanupParent(env, admin);
    cleanupParent(env, module);
}

bool BasicSinkTerminal::inUse() { return inputs_.listed(module_->driver()->graphLock()); }

BasicSinkInput* BasicSinkTerminal::firstInput() const { return inputs_.first(); }

void BasicSinkTerminal::linkinInput(IDD_ENV*, BasicSinkInput* input) {
    inputs_.linkAtHead(module_->driver()->graphLock(), input);
}

void BasicSinkTerminal::linkoutInput(IDD_ENV*, BasicSinkInput* input) {
    inputs_.unlink(module_->driver()->graphLock(), input);
}

// Any state but offline starts the drain; offline stops it and then takes back every channel. The
// drain is stopped first so that channel numbers are not freed while it still runs. The requested
// state is returned unchanged.
uint16_t BasicSinkTerminal::changeState(IDD_ENV* env, uint32_t, uint16_t state) {
    TracePrinter tp(env, "BasicSinkTerminal~changeState");
    if (state != STREAM_STATE_OFFLINE) {
        drainControl(env, true);
        drainActive_.store(1, std::memory_order_release);
        return state;
    }
    tp.logDebug("%s|Drain: Operation stop due to state change", logIdent_.get());
    drainControl(env, false);
    drainActive_.store(0, std::memory_order_release);
    // The graph lock keeps the input list steady; the channel lock makes clearing the bits and the
    // inputs' channel fields one step for takeChannelID and giveChannelID. Channels taken without
    // an input are cleared as well.
    RWLockShared hold(module_->driver()->graphLock());
    LightLockGuard channels(channelLock_);
    channelFlags_ = 0;
    for (BasicSinkInput* input = firstInput(); input; input = input->nextInTerminal())
        input->terminalChannel_.store(-1, std::memory_order_relaxed);
    return state;
}

void BasicSinkTerminal::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) { processOnChannel(env, buffer); }

// Takes over the buffer: it is freed on refusal and otherwise handed to drainMessage. Returns the
// terminal channel used, or -1. If channels 0 and 1 are taken, an input's first routing message on
// its channel 5 goes out as channel 2, and later ones follow it there.
int BasicSinkTerminal::processOnChannel(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    BasicSinkInput* input = BasicSinkInput::fromHolderLink(buffer);
    MessageHead head;
    if (!input || !readHead(buffer, &head)) {
        ddenv::freeTaxiBuffer(env, buffer);
        return -1;
    }
    int channel = input->terminalChannel();
    // Only a routing message may open a channel. Others from an input without one are dropped, as
    // are routing messages when all 64 channels are taken.
    if ((head.configFlags & IDNFLG_CHNCFG_ROUTING) && channel < 0) channel = takeChannelID(env, input);
    if (channel < 0) {
        ddenv::freeTaxiBuffer(env, buffer);
        return -1;
    }
    uint8_t* message = buffer->data;
    putBE16(message + IDN_OFS_CONTENT_ID, idnWithChannelID(idnContentID(message), static_cast<unsigned>(channel)));
    drainMessage(env, buffer);
    // The buffer has been handed on by now, so the flags come from the copy in head. The channel
    // is freed after the closing message has gone to the drain; freed earlier, another input could
    // get the same number and have its messages sent ahead of the close.
    if (head.configFlags & IDNFLG_CHNCFG_CLOSE) giveChannelID(env, channel, input);
    return channel;
}

// Ends a channel that its input never closed, as when the input is dismissed in mid-stream. An
// input without a channel needs nothing.
void BasicSinkTerminal::retract(IDD_ENV* env, BasicSinkInput* input) {
    TracePrinter tp(env, "BasicSinkTerminal~retract");
    int channel = input->terminalChannel();
    if (channel >= kTerminalChannels) {
        tp.logError("%s: Invalid parameter, channelID=%d", logIdent_.get(), channel);
        return;
    }
    if (channel < 0) return;
    uint64_t flags = channelFlags();
    if (!(flags & (uint64_t{1} << channel))) {
        tp.logError("%s: Invalid parameter, channelID=%d, flags=%016llX", logIdent_.get(), channel,
                    static_cast<unsigned long long>(flags));
        return;
    }
    tp.logDebug("%s|Retract: Cancel on dangling channel, channelID=%d", logIdent_.get(), channel);
    // Cancelled while the bit is still set, so that no other input can receive the number before
    // the cancel is through.
    drainCancel(env, channel);
    giveChannelID(env, channel, input);
}

// A channel taken this way is tied to no input: the caller has to keep the number and return it
// with releaseChannelID.
int BasicSinkTerminal::requestChannelID(IDD_ENV* env) { return takeChannelID(env, nullptr); }

void BasicSinkTerminal::releaseChannelID(IDD_ENV* env, int channelID) { giveChannelID(env, channelID, nullptr); }

uint64_t BasicSinkTerminal::channelFlags() {
    LightLockGuard channels(channelLock_);
    return channelFlags_;
}

// Reserves the lowest free channel. With a keeper, the number is stored in that input under the
// same lock, so the bit and the field cannot disagree for anyone holding it. An overrun is logged
// after the lock has been released.
int BasicSinkTerminal::takeChannelID(IDD_ENV* env, BasicSinkInput* keeper) {
    {
        LightLockGuard channels(channelLock_);
        if (channelFlags_ != ~uint64_t{0}) {
            int channel = lowestClearBit(channelFlags_);
            channelFlags_ |= uint64_t{1} << channel;
            if (keeper) keeper->terminalChannel_.store(static_cast<int8_t>(channel), std::memory_order_relaxed);
            return channel;
        }
    }
    TracePrinter tp(env, "BasicSinkTerminal~requestChannelID");
    tp.logWarn("%s: ChannelID overrun", logIdent_.get());
    return -1;
}

// Frees a channel. With a keeper it does so only if that input still has this very number; without
// one, the bit alone decides.
void BasicSinkTerminal::giveChannelID(IDD_ENV* env, int channelID, BasicSinkInput* keeper) {
    TracePrinter tp(env, "BasicSinkTerminal~releaseChannelID");
    if (channelID < 0 || channelID >= kTerminalChannels) {
        tp.logError("%s: Invalid, channelID=%d", logIdent_.get(), channelID);
        return;
    }
    uint64_t bit = uint64_t{1} << channelID;
    bool allocated;
    {
        LightLockGuard channels(channelLock_);
        if (keeper) {
            // A change to state 5 has taken the channel back meanwhile.
            if (keeper->terminalChannel_.load(std::memory_order_relaxed) != channelID) return;
            keeper->terminalChannel_.store(-1, std::memory_order_relaxed);
        }
        allocated = (channelFlags_ & bit) != 0;
        channelFlags_ &= ~bit;
    }
    if (!allocated) tp.logError("%s: Not allocated, channelID=%d", logIdent_.get(), channelID);
}

// ---- input --------------------------------------------------------------------------

BasicSinkInput::BasicSinkInput(BasicSinkService* service, BasicSinkTerminal* terminal)
    : SinkInput(service), terminal_(terminal), adoptedChannel_(-1), terminalChannel_(-1), linger_(0) {
    logIdent_.setString("BasicSinkInput<%s>", service->parameterMap().getLabel());
}

BasicSinkInput::~BasicSinkInput() {
    uint32_t linger = linger_.load(std::memory_order_acquire);
    if (linger) logError("BasicSinkInput|dtor: Linger active, count=%u", linger);
}

void BasicSinkInput::fini(IDD_ENV* env) {
    // Unlinked first, so that walks over the terminal's inputs no longer meet this one while the
    // base class finishes it.
    terminal_->linkoutInput(env, this);
    SinkInput::fini(env);
}

SinkInput* BasicSinkInput::clone(IDD_ENV* env) {
    return service()->requestInput(env, terminal_->admin()->clockDomain());
}

// Returns what the input still holds before it is finished: an open terminal channel, then any
// linger. The terminal is kept in a local and offered for cleanup last, so the last input to leave
// takes its terminal along.
void BasicSinkInput::dismissNode(IDD_ENV* env) {
    BasicSinkTerminal* terminal = terminal_;
    if (terminalChannel() >= 0) terminal->retract(env, this);
    if (lingerCount() > 0) basicService()->abortLinger(env, this);
    SinkInput::dismissNode(env);
    cleanupParent(env, terminal);
}

uint16_t BasicSinkInput::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    // Forgetting the adopted channel lets the next routing message choose a new one. The terminal
    // is shared, so going offline here also takes the terminal channels of its other inputs.
    if (state == STREAM_STATE_OFFLINE) adoptedChannel_.store(-1, std::memory_order_relaxed);
    return terminal_->changeState(env, timeUS, state);
}

// Lets one incoming channel through and frees messages of all others. Until a routing message is
// adopted, adopted is -1 and matches no channel, so everything else is dropped. Once channel 3 is
// adopted, a routing message on channel 7 is logged and dropped, while plain messages on 3 pass.
void BasicSinkInput::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    MessageHead head;
    if (!readHead(buffer, &head)) {
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    int channel = static_cast<int>(head.channelID);
    int adopted = adoptedChannel();
    if (head.configFlags & IDNFLG_CHNCFG_ROUTING) {
        if (adopted < 0) {
            adopted = channel;
            adoptedChannel_.store(static_cast<int8_t>(channel), std::memory_order_relaxed);
        } else if (channel != adopted) {
            TracePrinter tp(env, "BasicSinkInput~process");
            tp.logWarn("%s|Process: Further channels ignored, channelID=%u", logIdent_.get(), head.channelID);
        }
        buffer->data[IDN_OFS_CHNCFG_SERVICE_ID] = static_cast<uint8_t>(basicService()->trackingID());
    }
    if (channel != adopted) {
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    // Read before the message is passed on, because the terminal takes over the buffer. The
    // adoption ends only afterwards, so the closing message itself still gets through.
    bool closes = (head.configFlags & IDNFLG_CHNCFG_CLOSE) != 0;
    // The terminal receives nothing but the buffer and finds the sending input again through this
    // link.
    buffer->holderLink = holderLinkOf(this);
    passMessage(env, buffer);
    if (closes) adoptedChannel_.store(-1, std::memory_order_relaxed);
}

// Adds linger to the channel status. When linger is all that is left, the service is first asked
// to check it, and the count is read again, because that check may have ended it; the result is
// then the linger flag or 0.
int BasicSinkInput::getStatus(IDD_ENV* env) {
    int status = gatherStatus(env);
    if (lingerCount() == 0) return status;
    if (status != 0) return status | SINK_STATUS_LINGER;
    basicService()->checkLinger(env);
    return lingerCount() > 0 ? SINK_STATUS_LINGER : 0;
}

void BasicSinkInput::passMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) { terminal_->process(env, buffer); }

int BasicSinkInput::gatherStatus(IDD_ENV*) {
    int status = 0;
    if (adoptedChannel() >= 0) status |= SINK_STATUS_ADOPTED;
    if (terminalChannel() >= 0) status |= SINK_STATUS_CHANNEL;
    return status;
}

void BasicSinkInput::incLinger() {
    if (!stepCountUp(linger_)) logError("BasicSinkInput|incLinger: Linger counter increment failed");
}

void BasicSinkInput::decLinger() {
    if (!stepCountDown(linger_)) logError("BasicSinkInput|decLinger: Linger counter decrement failed");
}
