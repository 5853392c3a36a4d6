// Patch: connects one source jack (or filter service) to the services that
// receive its traffic. A requested input fans every buffer out to one input
// of each service of the requested group: copies to all but the last, the
// buffer itself to the last. Owned by the registry; set up and torn down on
// the manager thread; a patch input is used by the one thread that owns it.
#pragma once

#include "platform/LightLock.h"
#include "platform/trace.h"
#include "shared/DDNode.h"
#include "shared/iddDriver.h"

class ServiceProxy;
class PatchInput;
struct PatchListTag;
struct PatchInputTag;

class Patch : public DDNode<PatchListTag> {
public:
    static constexpr unsigned kSlots = 20;

    Patch();
    virtual int init(IDD_ENV* env);
    virtual void fini(IDD_ENV* env);
    virtual ~Patch();
    virtual void release() {}  // the registry owns the patch
    virtual void linkinInput(IDD_ENV* env, PatchInput* input);
    virtual void linkoutInput(IDD_ENV* env, PatchInput* input);
    virtual IDD_INPUT* requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain, uint8_t group);

    // Puts the pair into the first free slot; false when all are taken. A
    // null proxy is accepted and changes nothing.
    bool addService(uint8_t group, ServiceProxy* proxy);
    void removeServices();
    // The service of slot i (0 to kSlots - 1), or null.
    ServiceProxy* slotService(unsigned i) const { return i < kSlots ? slots_[i].proxy : nullptr; }

    // Scratch of the registry's walk over all patches (ProxyTray::checkPatches).
    uint8_t walkState = 0;
    unsigned walkDepth = 0;

    IDD_PATCH* iface() { return &iface_.iface; }
    static Patch* fromIface(IDD_PATCH* p) { return reinterpret_cast<Iface*>(p)->owner; }

private:
    struct Iface {
        IDD_PATCH iface;
        Patch* owner;
    };
    struct Slot {
        uint8_t group;
        ServiceProxy* proxy;
    };
    Iface iface_;
    Slot slots_[kSlots];
    DDList<PatchInput, PatchInputTag> inputs_;
    LightLock inputLock_;  // inputs come and go on source threads
};

class PatchInput : public DDNode<PatchInputTag> {
public:
    explicit PatchInput(Patch* patch);
    virtual int init(IDD_ENV* env);
    virtual void fini(IDD_ENV* env);
    virtual ~PatchInput();
    virtual IDD_INPUT* clone(IDD_ENV* env);
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state);
    virtual void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    virtual uint32_t getStatus(IDD_ENV* env);

    // Stores a service input in the first free slot; false when none is free.
    bool addForward(IDD_INPUT* input);
    // Writes the diagnostic text: the service inputs' texts, "; " between
    // them (once the forwards are in place; read by any thread after).
    void describe();
    const char* diagText() const;
    IDD_INPUT* iface() { return &iface_.iface; }
    static PatchInput* fromIface(IDD_INPUT* in) { return reinterpret_cast<Iface*>(in)->owner; }
    Patch* patch() const { return patch_; }

private:
    struct Iface {
        IDD_INPUT iface;
        PatchInput* owner;
    };
    Iface iface_;
    Patch* patch_;
    IDD_INPUT* forward_[Patch::kSlots];
    char diag_[192] = {};
};
