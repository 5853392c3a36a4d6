/*
 * Implements a source, a filter and a sink driver as plain tables of functions that log what is
 * done with them. Entities, feeds, trunks, jacks and modules are Obj handles built by make and
 * freed by drop, while services and inputs are structs that begin with their interface. A payload
 * enters through emit, may pass a filter input that changes it in place, and ends in a sink input
 * that stores a copy and frees the buffer. Events, payloads, counters and the switches that force
 * failures share one process-wide Record.
 */
#include "support/TestDrivers.h"

#include <cstring>

#include "platform/memsan.h"

namespace testdrv {

Record& record() {
    // Built on the first call and kept until the process ends, so its contents carry over from
    // test to test until clear() is called.
    static Record r;
    return r;
}

namespace {

std::string nameOf(IDD_SETUP_PARAM* s) { return s && s->name ? s->name : ""; }

// Takes the lock itself. The mutex is not recursive, so a caller that holds record().lock must
// release it before calling this.
void note(const std::string& e) {
    std::lock_guard<std::mutex> g(record().lock);
    record().events.push_back(e);
}

// Every driver object: a name and, for jacks and filters, a patch.
struct Obj {
    std::string kind, name, setup;
    IDD_PATCH* patch = nullptr;
};

// Returns the new object as the opaque handle type H. A set failNextCreate is used up by one call:
// that call answers null, counts and logs nothing, and the next one succeeds again.
template <typename H>
H make(const char* kind, IDD_SETUP_PARAM* s, IDD_PATCH* patch = nullptr) {
    if (record().failNextCreate) {
        record().failNextCreate = false;
        return nullptr;
    }
    Obj* o = MEM_NEW(Obj, "testObj");
    o->kind = kind;
    o->name = nameOf(s);
    // The length comes from paramLength, so the text needs no closing zero byte.
    if (s && s->paramText) o->setup.assign(s->paramText, (size_t)s->paramLength);
    o->patch = patch;
    record().liveObjects++;
    // A feed f1 with the setup text "enable: fail" logs "create feed f1 [enable: fail]"; with an
    // empty setup the brackets are left out.
    note(std::string("create ") + kind + " " + o->name + (o->setup.empty() ? "" : " [" + o->setup + "]"));
    return reinterpret_cast<H>(o);
}

// Undoes the cast in make, so it fits only handles that make returned, not services or inputs.
Obj* obj(void* h) { return static_cast<Obj*>(h); }

// Detach, abandon and destroy all end here and free the object, so a handle may be given to only
// one of them. The event is logged first because it reads the kind and name from the object. A
// null handle is ignored and leaves no event.
void drop(const char* what, void* h) {
    if (!h) return;
    note(std::string(what) + " " + obj(h)->kind + " " + obj(h)->name);
    record().liveObjects--;
    MEM_DELETE(obj(h));
}

// A negative length means that the request ends with a zero byte; otherwise exactly length bytes
// are taken. The reply text is a temporary, so the callback must copy what it wants to keep.
// Answers -1 for a null handle and 1 otherwise, with or without a reply function.
int rpc(IDD_ENV*, void* h, const char* request, int length, IDD_REPLY_FUNC reply, void* context) {
    if (!h) return -1;
    std::string req = length < 0 ? std::string(request) : std::string(request, (size_t)length);
    note("rpc " + obj(h)->name + " " + req);
    if (reply) reply(context, ("reply from " + obj(h)->name).c_str());
    return 1;
}

// ---- sink service: inputs record payloads ----------------------------------------------

struct SinkService;
// The interface must stay the first member: the table functions receive an IDD_INPUT pointer and
// cast it back to the whole struct.
struct SinkInput {
    IDD_INPUT iface;
    // Not owned. State changes and payloads read the service's name through it, so the service
    // must outlive its inputs, clones included.
    SinkService* service;
};
struct SinkService {
    IDD_SERVICE iface;
    std::string name;
};

const char* sinkInDiag(IDD_INPUT*) { return "TestSinkInput"; }
// Declared ahead because of a circle: the clone needs newSinkInput, which needs sinkInputTable,
// which names the clone.
IDD_INPUT* sinkInClone(IDD_INPUT* in, IDD_ENV* env);
void sinkInAbandon(IDD_INPUT* in, IDD_ENV*) {
    {
        std::lock_guard<std::mutex> g(record().lock);
        record().liveObjects--;
        record().liveInputs--;
    }
    MEM_FREE(in);
}
// Logs the requested state even when stateAnswer overrides the reply. With stateAnswer at -1 a
// request for 15 answers 15; with stateAnswer at 0 it answers 0.
uint16_t sinkInState(IDD_INPUT* in, IDD_ENV*, uint32_t, uint16_t state) {
    note("input " + reinterpret_cast<SinkInput*>(in)->service->name + " " + std::to_string(state));
    return record().stateAnswer >= 0 ? (uint16_t)record().stateAnswer : state;
}
void sinkInProcess(IDD_INPUT* in, IDD_ENV* env, IDD_TAXI_BUFFER* b) {
    SinkInput* si = reinterpret_cast<SinkInput*>(in);
    {
        // One lock spans both lists, so a reader that holds it finds the payload and the timestamp
        // of a message at the same index.
        std::lock_guard<std::mutex> g(record().lock);
        record().received[si->service->name].push_back(std::string(reinterpret_cast<char*>(b->data), b->length));
        record().timestamps[si->service->name].push_back(b->timestampUS);
    }
    // The input owns the buffer once process is called, so it has to give it back here. The
    // payload was copied into a string above and stays valid.
    ddenv::freeTaxiBuffer(env, b);
}
uint32_t sinkInStatus(IDD_INPUT*, IDD_ENV*) {
    std::lock_guard<std::mutex> g(record().lock);
    return record().busyStatus;
}
// Filled by position: two reserved slots, then version, diagnostic text, clone, abandon, state
// change, process and status. Moving an entry would bind it to another call.
const IDD_INPUT_FUNC_TABLE sinkInputTable = {nullptr,        nullptr,       [](IDD_INPUT*) { return 0x100; },
                                             sinkInDiag,     sinkInClone,   sinkInAbandon,
                                             sinkInState,    sinkInProcess, sinkInStatus};
// Counts the input in both liveObjects and liveInputs; sinkInAbandon takes it out of both. The
// zeroed C allocation suits the plain struct and pairs with MEM_FREE there.
IDD_INPUT* newSinkInput(SinkService* s) {
    SinkInput* in = static_cast<SinkInput*>(MEM_CALLOC(1, sizeof(SinkInput), "testInput"));
    in->iface.funcs = &sinkInputTable;
    in->service = s;
    std::lock_guard<std::mutex> g(record().lock);
    record().liveObjects++;
    record().liveInputs++;
    return &in->iface;
}
// The clone is an input of its own that must be abandoned separately, but it records under the
// same service name.
IDD_INPUT* sinkInClone(IDD_INPUT* in, IDD_ENV*) { return newSinkInput(reinterpret_cast<SinkInput*>(in)->service); }

const char* sinkSvcDiag(IDD_SERVICE* s) { return reinterpret_cast<SinkService*>(s)->name.c_str(); }
// Logs before deleting, since the name lives in the service. MEM_DELETE pairs with the MEM_NEW in
// createService and runs the string's destructor.
void sinkSvcAbandon(IDD_SERVICE* s, IDD_ENV*) {
    note("abandon service " + reinterpret_cast<SinkService*>(s)->name);
    record().liveObjects--;
    MEM_DELETE(reinterpret_cast<SinkService*>(s));
}
int sinkSvcRpc(IDD_SERVICE* s, IDD_ENV*, const char* req, int len, IDD_REPLY_FUNC reply, void* ctx) {
    std::string name = reinterpret_cast<SinkService*>(s)->name;
    note("rpc " + name + " " + (len < 0 ? std::string(req) : std::string(req, (size_t)len)));
    if (reply) reply(ctx, ("reply from " + name).c_str());
    return 1;
}
// Each request overwrites the domain noted for this service name, so only the latest one can be
// read back.
IDD_INPUT* sinkSvcRequest(IDD_SERVICE* s, IDD_ENV*, IDD_CLOCK_DOMAIN* domain) {
    SinkService* ss = reinterpret_cast<SinkService*>(s);
    {
        // The lock ends with this block because newSinkInput takes the same mutex.
        std::lock_guard<std::mutex> g(record().lock);
        record().domains[ss->name] = domain;
    }
    return newSinkInput(ss);
}
const IDD_SERVICE_FUNC_TABLE sinkServiceTable = {nullptr,        nullptr,    [](IDD_SERVICE*) { return 0x100; },
                                                 sinkSvcDiag,    sinkSvcAbandon, sinkSvcRpc,
                                                 sinkSvcRequest};

// ---- filter service: passes buffers into its own patch ------------------------------------

struct FilterService {
    // First member for the same reason as in the sink structs: the service pointer is cast back to
    // FilterService.
    IDD_SERVICE iface;
    std::string name;
    IDD_PATCH* patch;
};
struct FilterInput {
    IDD_INPUT iface;
    IDD_INPUT* out;  // the input of the service's own patch
};
// Releases the input further down before its own memory, since the pointer to it is stored here.
// Filter inputs count in liveObjects only, so Record::inputs() does not include them.
void fltInAbandon(IDD_INPUT* in, IDD_ENV* env) {
    FilterInput* fi = reinterpret_cast<FilterInput*>(in);
    if (fi->out) idd::abandon(fi->out, env);
    record().liveObjects--;
    MEM_FREE(fi);
}
// The answer comes from the input further down, so a refusal by a sink reaches the caller through
// the filter. Without such an input the requested state is accepted.
uint16_t fltInState(IDD_INPUT* in, IDD_ENV* env, uint32_t t, uint16_t state) {
    FilterInput* fi = reinterpret_cast<FilterInput*>(in);
    return fi->out ? idd::changeState(fi->out, env, t, state) : state;
}
void fltInProcess(IDD_INPUT* in, IDD_ENV* env, IDD_TAXI_BUFFER* b) {
    FilterInput* fi = reinterpret_cast<FilterInput*>(in);
    // Works in the buffer itself and touches ASCII letters only: 'a' (97) becomes 'A' (65), so
    // "abc1" goes on as "ABC1".
    for (uint16_t i = 0; i < b->length; i++)  // the filter's work: upper case
        if (b->data[i] >= 'a' && b->data[i] <= 'z') b->data[i] = (uint8_t)(b->data[i] - 32);
    // Ownership moves on with the buffer; when there is no next input, the filter must free it.
    if (fi->out)
        idd::process(fi->out, env, b);
    else
        ddenv::freeTaxiBuffer(env, b);
}
// The clone slot is null, so a filter input cannot be cloned through this table. Its status is a
// constant 0, not that of the input further down.
const IDD_INPUT_FUNC_TABLE filterInputTable = {nullptr,    nullptr,      [](IDD_INPUT*) { return 0x100; },
                                               [](IDD_INPUT*) { return "TestFilterInput"; },
                                               nullptr,    fltInAbandon, fltInState,
                                               fltInProcess, [](IDD_INPUT*, IDD_ENV*) { return 0u; }};
// Each filter input requests its own input from the patch at once, on the caller's domain and with
// group 0. With no patch, out stays null and the other functions check for that.
IDD_INPUT* fltSvcRequest(IDD_SERVICE* s, IDD_ENV* env, IDD_CLOCK_DOMAIN* domain) {
    FilterService* fs = reinterpret_cast<FilterService*>(s);
    FilterInput* fi = static_cast<FilterInput*>(MEM_CALLOC(1, sizeof(FilterInput), "testInput"));
    fi->iface.funcs = &filterInputTable;
    fi->out = fs->patch ? idd::requestInput(fs->patch, env, domain, 0) : nullptr;
    record().liveObjects++;
    return &fi->iface;
}
void fltSvcAbandon(IDD_SERVICE* s, IDD_ENV*) {
    note("abandon service " + reinterpret_cast<FilterService*>(s)->name);
    record().liveObjects--;
    MEM_DELETE(reinterpret_cast<FilterService*>(s));
}
// The null entry is the rpcInvoke slot: unlike sink services, filter services take no calls.
const IDD_SERVICE_FUNC_TABLE filterServiceTable = {
    nullptr, nullptr, [](IDD_SERVICE*) { return 0x100; },
    [](IDD_SERVICE* s) { return reinterpret_cast<FilterService*>(s)->name.c_str(); },
    fltSvcAbandon, nullptr, fltSvcRequest};

}  // namespace

// ---- the three driver tables --------------------------------------------------------------

IDD_SOURCE_DRIVER sourceDriver = {
    nullptr, nullptr, [] { return (uint16_t)IDD_API_SOURCE; }, [] { return "TestSource"; },
    [] { return (uint16_t)0x100; }, [] { return ""; }, nullptr, nullptr, nullptr, nullptr,
    [](IDD_ENV*, IDD_CLOCK_DOMAIN*, IDD_SETUP_PARAM* s) { return make<IDDHND_SOURCE_ENTITY>("source", s); },
    [](IDD_ENV*, IDDHND_SOURCE_ENTITY e) { drop("destroy", e); },
    [](IDD_ENV* env, IDDHND_SOURCE_ENTITY e, const char* r, int l, IDD_REPLY_FUNC rep, void* c) {
        return rpc(env, e, r, l, rep, c);
    },
    [](IDD_ENV*, IDDHND_SOURCE_ENTITY e, uint32_t, uint16_t state) -> uint16_t {
        // A null entity answers state 0 and logs nothing; otherwise the whole requested state is
        // accepted.
        if (!e) return 0;
        note("state " + obj(e)->name + " " + std::to_string(state));
        return state;
    },
    [](IDD_ENV*, IDDHND_SOURCE_ENTITY e, IDD_SETUP_PARAM* s) { return e ? make<IDDHND_SOURCE_FEED>("feed", s) : nullptr; },
    [](IDD_ENV*, IDDHND_SOURCE_FEED f) { drop("detach", f); },
    [](IDD_ENV*, IDDHND_SOURCE_FEED f) { drop("abandon", f); },
    [](IDD_ENV* env, IDDHND_SOURCE_FEED f, const char* r, int l, IDD_REPLY_FUNC rep, void* c) {
        return rpc(env, f, r, l, rep, c);
    },
    [](IDD_ENV*, IDDHND_SOURCE_FEED f) -> int {
        // Logged before the answer is chosen, so a refused enable shows up in the events too.
        note("enable " + obj(f)->name);
        // The feed's setup text picks the result: exactly "enable: fail" makes enabling fail with
        // -1, and other texts give 0.
        return obj(f)->setup == "enable: fail" ? -1 : 0;
    },
    [](IDD_ENV*, IDDHND_SOURCE_FEED f) { note("disable " + obj(f)->name); },
    [](IDD_ENV*, IDDHND_SOURCE_FEED, IDD_SETUP_PARAM* s) { return make<IDDHND_SOURCE_TRUNK>("trunk", s); },
    [](IDD_ENV*, IDDHND_SOURCE_TRUNK t) { drop("detach", t); },
    [](IDD_ENV*, IDDHND_SOURCE_TRUNK t) { drop("abandon", t); },
    [](IDD_ENV* env, IDDHND_SOURCE_TRUNK t, const char* r, int l, IDD_REPLY_FUNC rep, void* c) {
        return rpc(env, t, r, l, rep, c);
    },
    [](IDD_ENV*, IDDHND_SOURCE_TRUNK, IDD_PATCH* p, IDD_SETUP_PARAM* s) {
        IDDHND_SOURCE_JACK j = make<IDDHND_SOURCE_JACK>("jack", s, p);
        // Lets a test look up the patch by jack name and pass it to emit. A second jack of that
        // name replaces the entry, and dropping the jack does not remove it.
        if (j) record().jackPatches[obj(j)->name] = p;
        return j;
    },
    [](IDD_ENV*, IDDHND_SOURCE_JACK j) { drop("detach", j); },
    [](IDD_ENV*, IDDHND_SOURCE_JACK j) { drop("abandon", j); },
    [](IDD_ENV* env, IDDHND_SOURCE_JACK j, const char* r, int l, IDD_REPLY_FUNC rep, void* c) {
        return rpc(env, j, r, l, rep, c);
    },
};

IDD_FILTER_DRIVER filterDriver = {
    nullptr, nullptr, [] { return (uint16_t)IDD_API_FILTER; }, [] { return "TestFilter"; },
    [] { return (uint16_t)0x100; }, [] { return ""; }, nullptr, nullptr, nullptr, nullptr,
    [](IDD_ENV*, IDD_CLOCK_DOMAIN*, IDD_PATCH* p, IDD_SETUP_PARAM* s) {
        return make<IDDHND_FILTER_ENTITY>("filter", s, p);
    },
    [](IDD_ENV*, IDDHND_FILTER_ENTITY e) { drop("destroy", e); },
    [](IDD_ENV* env, IDDHND_FILTER_ENTITY e, const char* r, int l, IDD_REPLY_FUNC rep, void* c) {
        return rpc(env, e, r, l, rep, c);
    },
    [](IDD_ENV*, IDDHND_FILTER_ENTITY, IDD_PATCH* p, IDD_SETUP_PARAM* s) -> IDD_SERVICE* {
        // The service is not an Obj and so does not go through make; the one-time failure switch
        // has to be handled here again.
        if (record().failNextCreate) {
            record().failNextCreate = false;
            return nullptr;
        }
        FilterService* fs = MEM_NEW(FilterService, "testService");
        fs->iface.funcs = &filterServiceTable;
        fs->name = nameOf(s);
        fs->patch = p;
        record().liveObjects++;
        note("create fservice " + fs->name);
        // The caller gets the address of the first member, which the service functions cast back.
        return &fs->iface;
    },
};

IDD_SINK_DRIVER sinkDriver = {
    nullptr, nullptr, [] { return (uint16_t)IDD_API_SINK; }, [] { return "TestSink"; },
    [] { return (uint16_t)0x100; }, [] { return ""; }, nullptr, nullptr, nullptr, nullptr,
    [](IDD_ENV*, IDD_SETUP_PARAM* s) { return make<IDDHND_SINK_ENTITY>("sink", s); },
    [](IDD_ENV*, IDDHND_SINK_ENTITY e) { drop("destroy", e); },
    [](IDD_ENV* env, IDDHND_SINK_ENTITY e, const char* r, int l, IDD_REPLY_FUNC rep, void* c) {
        return rpc(env, e, r, l, rep, c);
    },
    [](IDD_ENV*, IDDHND_SINK_ENTITY, IDD_SETUP_PARAM* s) { return make<IDDHND_SINK_MODULE>("module", s); },
    [](IDD_ENV*, IDDHND_SINK_MODULE m) { drop("detach", m); },
    [](IDD_ENV*, IDDHND_SINK_MODULE m) { drop("abandon", m); },
    [](IDD_ENV* env, IDDHND_SINK_MODULE m, const char* r, int l, IDD_REPLY_FUNC rep, void* c) {
        return rpc(env, m, r, l, rep, c);
    },
    [](IDD_ENV*, IDDHND_SINK_MODULE, IDD_SETUP_PARAM* s) -> IDD_SERVICE* {
        // The same one-time failure as in make, repeated because a SinkService carries a function
        // table and is not an Obj.
        if (record().failNextCreate) {
            record().failNextCreate = false;
            return nullptr;
        }
        SinkService* ss = MEM_NEW(SinkService, "testService");
        ss->iface.funcs = &sinkServiceTable;
        ss->name = nameOf(s);
        record().liveObjects++;
        note("create sservice " + ss->name);
        return &ss->iface;
    },
};

namespace {
// The casts rely on the three driver types starting with the same slots as IDD_DRIVER. The closing
// null marks the end of the list.
const IDD_DRIVER* const table[] = {reinterpret_cast<const IDD_DRIVER*>(&sourceDriver),
                                   reinterpret_cast<const IDD_DRIVER*>(&filterDriver),
                                   reinterpret_cast<const IDD_DRIVER*>(&sinkDriver), nullptr};
}  // namespace

const IDD_DRIVER* const* driverTable() { return table; }

void registerTestDrivers(BasicManager* mgr) { mgr->proxyTray().addLibrary(table); }

// Runs the whole life of an input in one call: request, process, abandon. The buffer length is 16
// bits wide, so text must not exceed 65535 bytes.
void emit(IDD_ENV* env, IDD_PATCH* patch, const std::string& text, uint8_t group) {
    IDD_INPUT* in = idd::requestInput(patch, env, nullptr, group);
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)text.size());
    memcpy(b->data, text.data(), text.size());
    // The input takes over the buffer here, so b must not be used or freed afterwards.
    idd::process(in, env, b);
    idd::abandon(in, env);
}

}  // namespace testdrv
