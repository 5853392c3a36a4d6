/*
 * Offers patches and their inputs to drivers through function tables, whose functions find the
 * owning object from the interface pointer and call its method. addService fills the slots, and
 * requestInput asks the services of one group for an input each and bundles them in a PatchInput,
 * which passes state changes, buffers and status queries on to them. A PatchInput keeps the inputs
 * it got when it was made, so the services have to be in place before inputs are requested.
 * Abandoning it gives those inputs back and unlinks it from the patch.
 */
#include "Tessara/Patch.h"

#include <cstdio>

#include <cstring>

#include "Tessara/ObjectProxy.h"
#include "platform/memsan.h"

namespace {

int patch_getIFVersion(IDD_PATCH*) { return IDD_IF_VERSION; }
const char* patch_getDiagString(IDD_PATCH*) { return "(N/A)"; }
void patch_abandon(IDD_PATCH* p, IDD_ENV*) { Patch::fromIface(p)->release(); }
IDD_INPUT* patch_requestInput(IDD_PATCH* p, IDD_ENV* env, IDD_CLOCK_DOMAIN* domain, uint8_t group) {
    return Patch::fromIface(p)->requestInput(env, domain, group);
}

// Filled by position, so the entries must keep the order of the fields in IDD_PATCH_FUNC_TABLE.
const IDD_PATCH_FUNC_TABLE patchFuncTable = {
    nullptr, nullptr, patch_getIFVersion, patch_getDiagString, patch_abandon, patch_requestInput,
};

int patchInput_getIFVersion(IDD_INPUT*) { return IDD_IF_VERSION; }
const char* patchInput_getDiagString(IDD_INPUT* in) { return PatchInput::fromIface(in)->diagText(); }
IDD_INPUT* patchInput_clone(IDD_INPUT* in, IDD_ENV* env) { return PatchInput::fromIface(in)->clone(env); }
void patchInput_abandon(IDD_INPUT* in, IDD_ENV* env) {
    PatchInput* p = PatchInput::fromIface(in);
    // fini has to come before the delete, because the destructor neither gives the service inputs
    // back nor leaves the patch's list. The interface lies inside the object, so the pointer is
    // dead afterwards.
    p->fini(env);
    MEM_DELETE(p);
}
uint16_t patchInput_changeState(IDD_INPUT* in, IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    return PatchInput::fromIface(in)->changeState(env, timeUS, state);
}
void patchInput_process(IDD_INPUT* in, IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    // A null buffer is dropped here, so process can read its length without a check.
    if (buffer) PatchInput::fromIface(in)->process(env, buffer);
}
uint32_t patchInput_getStatus(IDD_INPUT* in, IDD_ENV* env) { return PatchInput::fromIface(in)->getStatus(env); }

const IDD_INPUT_FUNC_TABLE patchInputFuncTable = {
    nullptr,
    nullptr,
    patchInput_getIFVersion,
    patchInput_getDiagString,
    patchInput_clone,
    patchInput_abandon,
    patchInput_changeState,
    patchInput_process,
    patchInput_getStatus,
};

}  // namespace

// ---- Patch -----------------------------------------------------------------------------

Patch::Patch() {
    iface_.iface.funcs = &patchFuncTable;
    // fromIface casts the interface pointer back to the struct around it to read this owner, which
    // works only while the interface is the first member of that struct.
    iface_.owner = this;
    memset(slots_, 0, sizeof slots_);
}

Patch::~Patch() {
    // Inputs hold a plain pointer to the patch and use it to unlink themselves, so all of them
    // must be abandoned before the patch goes.
    if (!inputs_.empty()) logError("Patch|dtor: Unfreed input list %p", (void*)inputs_.first());
}

int Patch::init(IDD_ENV* env) {
    TracePrinter tp(env, "Patch~init");
    return 0;
}

void Patch::fini(IDD_ENV* env) { TracePrinter tp(env, "Patch~fini"); }

// Duplicates are not looked for: a service added twice to one group takes two slots, and each
// requested input then feeds it twice.
bool Patch::addService(uint8_t group, ServiceProxy* proxy) {
    if (!proxy) return true;
    for (Slot& s : slots_) {
        if (!s.proxy) {
            s.group = group;
            s.proxy = proxy;
            return true;
        }
    }
    return false;
}

// A null proxy marks a free slot. Inputs handed out earlier keep their service inputs.
void Patch::removeServices() { memset(slots_, 0, sizeof slots_); }

void Patch::linkinInput(IDD_ENV*, PatchInput* input) {
    LightLockGuard guard(inputLock_);
    inputs_.linkAtTail(input);
}

void Patch::linkoutInput(IDD_ENV*, PatchInput* input) {
    LightLockGuard guard(inputLock_);
    inputs_.unlink(input);
}

IDD_INPUT* Patch::requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain, uint8_t group) {
    PatchInput* in = MEM_NEW(PatchInput, "PatchInput", this);
    if (!in) return nullptr;
    // The slots are read without the lock, which covers only the input list, so they must not
    // change while inputs are being requested. A group that matches no slot still gives a valid
    // input, one that frees the buffers it gets.
    for (const Slot& s : slots_) {
        if (!s.proxy || s.group != group) continue;
        IDD_INPUT* forward = s.proxy->requestInput(env, clockDomain);
        if (forward && !in->addForward(forward)) idd::abandon(forward, env);
    }
    // The text is written before the input is linked and returned, since describe must not run
    // while another thread reads it.
    in->describe();
    linkinInput(env, in);
    return in->iface();
}

// ---- PatchInput ---------------------------------------------------------------------------

PatchInput::PatchInput(Patch* patch) : patch_(patch) {
    iface_.iface.funcs = &patchInputFuncTable;
    iface_.owner = this;
    memset(forward_, 0, sizeof forward_);
}

PatchInput::~PatchInput() {}

int PatchInput::init(IDD_ENV*) { return 0; }

bool PatchInput::addForward(IDD_INPUT* input) {
    for (IDD_INPUT*& f : forward_) {
        if (!f) {
            f = input;
            return true;
        }
    }
    return false;
}

// Uses the patch for the last step, so the patch must still exist when an input is abandoned.
void PatchInput::fini(IDD_ENV* env) {
    for (IDD_INPUT*& f : forward_) {
        if (f) idd::abandon(f, env);
        f = nullptr;
    }
    patch_->linkoutInput(env, this);
}

IDD_INPUT* PatchInput::clone(IDD_ENV* env) {
    PatchInput* copy = MEM_NEW(PatchInput, "PatchInput", patch_);
    if (!copy) return nullptr;
    for (IDD_INPUT* f : forward_) {
        if (!f) continue;
        // A service input that cannot be cloned is left out, so the clone may feed fewer services
        // than its source.
        IDD_INPUT* c = idd::clone(f, env);
        if (c && !copy->addForward(c)) idd::abandon(c, env);
    }
    copy->describe();
    patch_->linkinInput(env, copy);
    return copy->iface();
}

void PatchInput::describe() {
    size_t used = 0;
    diag_[0] = 0;
    for (IDD_INPUT* f : forward_) {
        if (!f || used + 3 >= sizeof diag_) continue;
        int n = snprintf(diag_ + used, sizeof diag_ - used, used ? "; %s" : "%s", idd::diagString(f));
        if (n < 0) break;
        used += (size_t)n;
        // snprintf returns the length the whole text would have had. With used at 180 and 32 more
        // characters wanted, used would become 212; it is set back to 191, the place of the
        // terminating zero, and the remaining texts are skipped.
        if (used >= sizeof diag_) used = sizeof diag_ - 1;
    }
}

const char* PatchInput::diagText() const { return diag_[0] ? diag_ : "(N/A)"; }

// Merges the answers by the same rule as SyncEntityProxy::changeState. With no service inputs the
// requested state counts as reached.
uint16_t PatchInput::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    uint16_t answer = state;
    for (IDD_INPUT* f : forward_) {
        if (!f) continue;
        uint16_t got = idd::changeState(f, env, timeUS, state);
        if (got == STREAM_STATE_NONE)
            answer = STREAM_STATE_NONE;
        else if (got != state && answer != STREAM_STATE_NONE)
            answer = STREAM_STATE_TRANSITION;
    }
    return answer;
}

// Takes over the buffer in every case. With service inputs in places 0, 1 and 2, the first two get
// copies and the third gets the buffer itself.
void PatchInput::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    int last = -1;
    for (int i = 0; i < (int)Patch::kSlots; i++)
        if (forward_[i]) last = i;
    if (last < 0) {
        // Nobody is there to receive the buffer, so it has to be freed here.
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    // Copies to all but the last; a copy that cannot be had is skipped.
    for (int i = 0; i < last; i++) {
        if (!forward_[i]) continue;
        IDD_TAXI_BUFFER* copy = ddenv::allocTaxiBufferFrom(env, buffer, buffer->length);
        if (!copy) continue;
        memcpy(copy->data, buffer->data, buffer->length);
        idd::process(forward_[i], env, copy);
    }
    // This must come last: the buffer now belongs to the receiver, and the copies above are read
    // from it.
    idd::process(forward_[last], env, buffer);
}

uint32_t PatchInput::getStatus(IDD_ENV* env) {
    // The status bits are joined with OR, so a bit is set if at least one service input reports
    // it, and the result is 0 without any.
    uint32_t status = 0;
    for (IDD_INPUT* f : forward_)
        if (f) status |= idd::getStatus(f, env);
    return status;
}
