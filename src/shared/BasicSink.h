// Hooks of the basic sink layer (on top of those of SinkDriver.h; the input
// operations of SinkInput are done here):
//   BasicSinkDriver    must: newAdmin(env)                 thread that requests an input
//   BasicSinkModule    must: newTerminal(env, admin)       thread that requests an input
//   BasicSinkService   must: newInput(env, terminal)       thread that requests an input
//                      may:  checkLinger(env)              holder's thread (getStatus)
//                      may:  abortLinger(env, input)       dismissing thread
//   BasicSinkTerminal  must: drainControl(env, active)     thread that carries out a state change
//                      must: drainMessage(env, buffer)     producer's or sink thread
//                      must: drainCancel(env, channelID)   thread that retracts an input
//                      may:  init, fini                    requesting / dismissing thread
//                      may:  changeState, process, retract (the queued layer does)
//   BasicSinkInput     may:  passMessage, gatherStatus     producer's / holder's thread
// The other virtual operations of admins, terminals and modules (orphanCleanup,
// dismissNode, inUse, the linkin/linkout pairs, getAdmin, getTerminal,
// getTime, the tracking IDs, incLinger, decLinger) keep their slots but are
// the layer's own steps.
//
// Basic layer of the sink drivers, on top of the generic tree of
// SinkDriver.h. A sink merges the channels of many producers into one
// outgoing stream per module and clock domain:
//
//   driver ── admins (one per clock domain; each holds a reference on its domain)
//     └ modules ── services (each with a tracking ID, 0 to 255, unique in its module)
//          │           └ inputs (one per producer; each carries one stream channel)
//          └ terminals (one per clock domain, shared by the inputs of all
//                       services of the module in that domain)
//
// A terminal owns the outgoing channel space: each input that opens a channel
// gets one of 64 terminal channel IDs, and the terminal rewrites the messages
// to it before handing them to its drain (drainControl, drainMessage,
// drainCancel), which the concrete sinks implement. The input writes its
// service's tracking ID into the service ID byte of every routing
// configuration, so that the transport behind the terminal finds the service
// again (BasicSinkModule::requestService).
//
// Admins and terminals come into being with the first input of their clock
// domain and go with the last: the input's dismissal takes an empty terminal
// along, the terminal an empty admin and an abandoned module without
// services. Creation and dismissal run under the driver's lifecycle lock
// (SinkDriver.h); lists change under the driver's graph lock held
// exclusively; terminal channels change under the terminal's channel lock;
// tracking IDs under the graph lock held exclusively.
//
// A buffer that an input passes on names the input in its holderLink
// (holderLinkOf, fromHolderLink); whoever keeps such a buffer downstream
// counts it on the input with incLinger/decLinger, and a lingering input
// reports itself busy (status 0x04).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/LightLock.h"
#include "shared/SinkDriver.h"

struct AdminNode;
struct TerminalNodeModule;
struct TerminalNodeAdmin;
struct InputNodeTerminal;

class BasicSinkAdmin;
class BasicSinkModule;
class BasicSinkService;
class BasicSinkTerminal;
class BasicSinkInput;

// Status bits of a basic sink input (getStatus).
enum : int {
    SINK_STATUS_ADOPTED = 0x01,   // carries a stream channel
    SINK_STATUS_CHANNEL = 0x02,   // holds a terminal channel
    SINK_STATUS_LINGER = 0x04,    // buffers it passed on are still held downstream
};

// ---- driver -------------------------------------------------------------------------

// Who reads and who writes: the admin list is read under the graph lock held
// shared and changed under it held exclusively, by the thread that requests
// or dismisses an input (holding the lifecycle lock).
class BasicSinkDriver : public SinkDriver {
public:
    explicit BasicSinkDriver(IDD_SETUP_PARAM* setup);

    // Finishes the admins still listed ("Driver has admins"), then the base fini.
    void fini(IDD_ENV* env) override;
    ~BasicSinkDriver() override;

    // Factory of the concrete admin; null on failure.
    virtual BasicSinkAdmin* newAdmin(IDD_ENV* env) = 0;
    virtual void linkinAdmin(IDD_ENV* env, BasicSinkAdmin* admin);
    virtual void linkoutAdmin(IDD_ENV* env, BasicSinkAdmin* admin);
    // The admin of that clock domain, created on first use; null on failure.
    // Caller holds the lifecycle lock.
    virtual BasicSinkAdmin* getAdmin(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain);

    // First admin (the most recently created); caller holds the graph lock.
    BasicSinkAdmin* firstAdmin() const;

private:
    TreeList<BasicSinkAdmin, AdminNode> admins_;
};

// ---- admin --------------------------------------------------------------------------

// One clock domain of the driver. Who reads and who writes: the domain and
// its flag are set before the admin is linked and dropped in its fini, both
// under the lifecycle lock; afterwards any thread reads them (getTime from
// sink threads). The terminal list as the driver's admin list.
class BasicSinkAdmin : public DDNode<AdminNode> {
public:
    // The identity reads "<className><driver's label>".
    explicit BasicSinkAdmin(BasicSinkDriver* driver, const char* className = "BasicSinkAdmin");

    // Logs "++"; fails with "No clock domain" when none is held. 0 or -1.
    virtual int init(IDD_ENV* env);
    // Finishes the terminals still listed ("Admin has terminals"), drops the
    // domain reference, unlinks from the driver.
    virtual void fini(IDD_ENV* env);
    virtual ~BasicSinkAdmin();
    // When not in use: dismissNode; true: the caller destroys and frees it.
    virtual bool orphanCleanup(IDD_ENV* env);
    // The admin's fini.
    virtual void dismissNode(IDD_ENV* env);
    // Terminals listed.
    virtual bool inUse();
    virtual void linkinTerminal(IDD_ENV* env, BasicSinkTerminal* terminal);
    virtual void linkoutTerminal(IDD_ENV* env, BasicSinkTerminal* terminal);
    // The domain's time (its getTimeUS answer); -1 while no domain is held.
    virtual int getTime(IDD_ENV* env, IDD_TIME_US* time);

    // Drops the reference on a domain held before, then takes one on the new
    // domain. -1 (and none held) when that fails, else 0; a null domain
    // leaves none held.
    int setClockDomain(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain);

    // The domain held, or null.
    IDD_CLOCK_DOMAIN* clockDomain() const { return domainHeld_ ? clockDomain_ : nullptr; }
    BasicSinkDriver* driver() const { return driver_; }
    BasicSinkAdmin* nextAdmin() const { return static_cast<BasicSinkAdmin*>(DDNode<AdminNode>::nextNode()); }
    // First terminal (the most recently created); caller holds the graph lock.
    BasicSinkTerminal* firstTerminal() const;
    const LogIdent& logIdent() const { return logIdent_; }

protected:
    LogIdent logIdent_;

private:
    void dropClockDomain(IDD_ENV* env);

    BasicSinkDriver* driver_;
    TreeList<BasicSinkTerminal, TerminalNodeAdmin> terminals_;
    uint32_t domainHeld_;
    IDD_CLOCK_DOMAIN* clockDomain_;
};

// ---- module -------------------------------------------------------------------------

// Who reads and who writes: the tracking-ID map is read and changed under
// the driver's graph lock held exclusively (services are initialised on the
// manager's thread and finished on whichever thread dismisses them); the
// terminal list as the driver's admin list.
class BasicSinkModule : public SinkModule {
public:
    BasicSinkModule(BasicSinkDriver* driver, IDD_SETUP_PARAM* setup);

    // Finishes the terminals still listed ("Module has terminals"), runs the
    // base fini, then names tracking IDs still allocated.
    void fini(IDD_ENV* env) override;
    ~BasicSinkModule() override;
    // Also in use while it has terminals.
    bool inUse() override;

    // Factory of the concrete terminal; null on failure.
    virtual BasicSinkTerminal* newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) = 0;
    virtual void linkinTerminal(IDD_ENV* env, BasicSinkTerminal* terminal);
    virtual void linkoutTerminal(IDD_ENV* env, BasicSinkTerminal* terminal);
    // The terminal of that clock domain, created on first use (with the
    // driver's admin); null on failure. Caller holds the lifecycle lock.
    virtual BasicSinkTerminal* getTerminal(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain);
    // The lowest free tracking ID (0 to 255), or -1 with "TrackingID overrun".
    virtual int requestTrackingID(IDD_ENV* env);
    virtual void releaseTrackingID(IDD_ENV* env, int trackingID);

    // The service with that tracking ID (low 8 bits compared) with a
    // reference taken on it (low 16 bits of its retain word), or null when
    // none matches or it cannot be referenced (abandoned, 0xFFFF references).
    // The holder gives the reference back with the service's giveUse. Any
    // thread.
    BasicSinkService* requestService(int trackingID);

    BasicSinkDriver* basicDriver() const { return static_cast<BasicSinkDriver*>(driver()); }
    // First terminal (the most recently created); caller holds the graph lock.
    BasicSinkTerminal* firstTerminal() const;
    // Snapshot of one 64-bit word of the tracking-ID map (word 0 to 3).
    uint64_t trackingMapWord(int word);

private:
    uint64_t trackingMap_[4];
    TreeList<BasicSinkTerminal, TerminalNodeModule> terminals_;
};

// ---- service ------------------------------------------------------------------------

// Who reads and who writes: the tracking ID is set by init and cleared by
// fini; producers' threads read it for every routing message and lookups
// read it under the shared graph lock (relaxed: it publishes nothing).
class BasicSinkService : public SinkService {
public:
    BasicSinkService(BasicSinkModule* module, IDD_SETUP_PARAM* setup);

    // The base init, then a tracking ID from the module; -1 when none is left.
    int init(IDD_ENV* env) override;
    // Gives the tracking ID back, then the base fini.
    void fini(IDD_ENV* env) override;
    // The module's terminal for the domain, the concrete input on it, linked
    // into the terminal's input list.
    SinkInput* newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) override;

    // Factory of the concrete input on that terminal; null on failure.
    virtual BasicSinkInput* newInput(IDD_ENV* env, BasicSinkTerminal* terminal) = 0;
    // Asked by a lingering input that has nothing else to do (getStatus):
    // lets go of buffers that are done with. Base: nothing.
    virtual void checkLinger(IDD_ENV* env);
    // A lingering input is going away: forget its buffers. Base: nothing.
    virtual void abortLinger(IDD_ENV* env, BasicSinkInput* input);

    // 0 to 255, -1 while none is held.
    int trackingID() const { return trackingID_.load(std::memory_order_relaxed); }
    BasicSinkModule* basicModule() const { return static_cast<BasicSinkModule*>(module()); }

private:
    std::atomic<int16_t> trackingID_;
};

// ---- terminal -----------------------------------------------------------------------

// One outgoing stream of a module in one clock domain. Who reads and who
// writes: producers' threads call process concurrently; the channel flags
// (and the terminal channels of the inputs) change only under the channel
// lock; the drain-active flag is changed by the threads that change the
// state or dismiss the last input, and read by the destructor; the input
// list as the driver's admin list.
class BasicSinkTerminal : public DDNode<TerminalNodeModule>, public DDNode<TerminalNodeAdmin> {
public:
    BasicSinkTerminal(BasicSinkModule* module, BasicSinkAdmin* admin);

    // The terminal's output starts (true) or stops (false).
    virtual void drainControl(IDD_ENV* env, bool active) = 0;
    // Takes over a message whose channel ID is a terminal channel.
    virtual void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) = 0;
    // A terminal channel is dropped without a closing message.
    virtual void drainCancel(IDD_ENV* env, int channelID) = 0;
    // Logs "++". 0 or -1.
    virtual int init(IDD_ENV* env);
    // Names open channels, finishes inputs still listed ("Terminal has
    // inputs"), unlinks from the module and the admin.
    virtual void fini(IDD_ENV* env);
    virtual ~BasicSinkTerminal();
    // When not in use: dismissNode; true: the caller destroys and frees it.
    virtual bool orphanCleanup(IDD_ENV* env);
    // Stops an active drain, fini, then the admin's and the module's cleanup.
    virtual void dismissNode(IDD_ENV* env);
    // Inputs listed.
    virtual bool inUse();
    virtual void linkinInput(IDD_ENV* env, BasicSinkInput* input);
    virtual void linkoutInput(IDD_ENV* env, BasicSinkInput* input);
    // 5: drain stopped, every terminal channel dropped (without drainCancel);
    // any other state: drain started. Answers the state.
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state);
    // A message from the input named by the buffer's holderLink: maps its
    // channel onto the input's terminal channel (taken on a routing message)
    // and drains it; a closing message gives the terminal channel back after
    // the drain.
    virtual void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    // process, answering the terminal channel the message was drained on
    // (-1: freed without a drain).
    int processOnChannel(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    // An input that still holds a terminal channel goes away: drainCancel,
    // then the channel is given back.
    virtual void retract(IDD_ENV* env, BasicSinkInput* input);

    // The lowest free terminal channel (0 to 63), or -1 with "ChannelID overrun".
    int requestChannelID(IDD_ENV* env);
    void releaseChannelID(IDD_ENV* env, int channelID);

    uint64_t channelFlags();
    bool isDrainActive() const { return drainActive_.load(std::memory_order_acquire) != 0; }
    BasicSinkModule* module() const { return module_; }
    BasicSinkAdmin* admin() const { return admin_; }
    BasicSinkTerminal* nextInModule() const {
        return static_cast<BasicSinkTerminal*>(DDNode<TerminalNodeModule>::nextNode());
    }
    // First input (the most recently linked); caller holds the graph lock.
    BasicSinkInput* firstInput() const;
    const LogIdent& logIdent() const { return logIdent_; }

protected:
    LogIdent logIdent_;

private:
    // requestChannelID and releaseChannelID that also set or clear the
    // keeper's terminal channel under the channel lock (keeper may be null).
    int takeChannelID(IDD_ENV* env, BasicSinkInput* keeper);
    void giveChannelID(IDD_ENV* env, int channelID, BasicSinkInput* keeper);

    uint64_t channelFlags_;
    std::atomic<uint8_t> drainActive_;
    LightLock channelLock_;
    BasicSinkModule* module_;
    BasicSinkAdmin* admin_;
    TreeList<BasicSinkInput, InputNodeTerminal> inputs_;
};

// ---- input --------------------------------------------------------------------------

// Who reads and who writes: the adopted channel is changed by the holder's
// threads (process, changeState); the terminal channel under the terminal's
// channel lock (by process, changeState and retract on any thread); both
// are read without the lock for decisions of the holder's own thread and for
// the status (relaxed: they publish nothing). The linger count changes by
// compare-and-swap on whichever thread keeps or lets go of a buffer;
// lowering it releases what that thread did with the buffer to the thread
// that then sees 0 and lets the input go.
class BasicSinkInput : public SinkInput, public DDNode<InputNodeTerminal> {
public:
    BasicSinkInput(BasicSinkService* service, BasicSinkTerminal* terminal);

    // Unlinks from the terminal, then the base fini.
    void fini(IDD_ENV* env) override;
    ~BasicSinkInput() override;
    // A new input of the same service in the clock domain of this one.
    SinkInput* clone(IDD_ENV* env) override;
    // Retracts a terminal channel still held, aborts linger, the generic
    // dismissal, then takes the terminal along if it has no inputs left.
    void dismissNode(IDD_ENV* env) override;
    // Forwards to the terminal; state 5 first drops the adopted channel.
    uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) override;
    // Carries one stream channel: the first routed channel it sees, until
    // that channel closes; messages of other channels are freed.
    void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    // gatherStatus, plus 0x04 while lingering.
    int getStatus(IDD_ENV* env) override;

    // Hands on a message of the adopted channel. Base: the terminal's process.
    virtual void passMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    // 0x01 while a channel is adopted, 0x02 while a terminal channel is held.
    virtual int gatherStatus(IDD_ENV* env);
    virtual void incLinger();
    virtual void decLinger();

    BasicSinkTerminal* terminal() const { return terminal_; }
    BasicSinkService* basicService() const { return static_cast<BasicSinkService*>(service()); }
    BasicSinkInput* nextInTerminal() const {
        return static_cast<BasicSinkInput*>(DDNode<InputNodeTerminal>::nextNode());
    }
    // Stream channel carried, -1 while none.
    int adoptedChannel() const { return adoptedChannel_.load(std::memory_order_relaxed); }
    // Terminal channel held, -1 while none.
    int terminalChannel() const { return terminalChannel_.load(std::memory_order_relaxed); }
    uint32_t lingerCount() const { return linger_.load(std::memory_order_acquire); }

    // The holderLink of the buffers this input passes on, and back.
    static uint64_t holderLinkOf(const BasicSinkInput* input) { return reinterpret_cast<uintptr_t>(input); }
    static BasicSinkInput* fromHolderLink(const IDD_TAXI_BUFFER* buffer) {
        return reinterpret_cast<BasicSinkInput*>(static_cast<uintptr_t>(buffer->holderLink));
    }

private:
    friend class BasicSinkTerminal;  // sets the terminal channel under its channel lock

    BasicSinkTerminal* terminal_;
    std::atomic<int8_t> adoptedChannel_;
    std::atomic<int8_t> terminalChannel_;
    std::atomic<uint32_t> linger_;
};
