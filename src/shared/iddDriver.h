// The driver interface: the tables through which the manager and the drivers
// meet. The manager sees a driver only as one of the three driver tables and
// the opaque handles it returns; objects pass messages and requests to each
// other through the interface objects IDD_INPUT, IDD_SERVICE and IDD_PATCH.
// An interface object's first member points to its table; every table starts
// with two reserved null slots.
#pragma once

#include "shared/iddTypes.h"

// Opaque handles: the address of the driver's own object.
typedef struct IDDHND_SOURCE_ENTITY_* IDDHND_SOURCE_ENTITY;
// Each handle points to its own incomplete struct type, so the compiler rejects a trunk passed
// where a feed is expected, which plain void pointers would let through.
typedef struct IDDHND_SOURCE_FEED_* IDDHND_SOURCE_FEED;
typedef struct IDDHND_SOURCE_TRUNK_* IDDHND_SOURCE_TRUNK;
typedef struct IDDHND_SOURCE_JACK_* IDDHND_SOURCE_JACK;
typedef struct IDDHND_FILTER_ENTITY_* IDDHND_FILTER_ENTITY;
typedef struct IDDHND_SINK_ENTITY_* IDDHND_SINK_ENTITY;
typedef struct IDDHND_SINK_MODULE_* IDDHND_SINK_MODULE;

// The values have the type getAPIType returns. The kind must be known before a common IDD_DRIVER
// pointer is cast to one of the full tables, because the slots after the head differ.
enum : uint16_t {
    IDD_API_SOURCE = 0x200,
    IDD_API_SINK = 0x300,
    IDD_API_FILTER = 0x400,
};

// ---- input: a place to which a producer passes buffers ------------------------

struct IDD_INPUT;
// Functions are found by their position in the table, so a slot inserted or moved here shifts the
// ones behind it for every implementer and caller. The wrappers at the end of this header accept a
// null slot for all functions but getIFVersion, which has no wrapper.
struct IDD_INPUT_FUNC_TABLE {
    void* reserved1;
    void* reserved2;
    int (*getIFVersion)(IDD_INPUT* input);
    const char* (*getDiagString)(IDD_INPUT* input);
    IDD_INPUT* (*clone)(IDD_INPUT* input, IDD_ENV* env);
    void (*abandon)(IDD_INPUT* input, IDD_ENV* env);
    // Answers with a stream state code; the wrapper reports STREAM_STATE_NONE when the slot is
    // null.
    uint16_t (*changeState)(IDD_INPUT* input, IDD_ENV* env, uint32_t timeUS, uint16_t state);
    // Takes over the buffer: the receiver passes it on or frees it.
    void (*process)(IDD_INPUT* input, IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    uint32_t (*getStatus)(IDD_INPUT* input, IDD_ENV* env);
};
// Each function receives the object's own address, so an implementer can put this record at the
// start of a larger object and cast the pointer back to reach its data.
struct IDD_INPUT {
    const IDD_INPUT_FUNC_TABLE* funcs;
};

// ---- service: a place that hands out inputs --------------------------------------

struct IDD_SERVICE;
// The slots do not line up with those of the input table: abandon is the fifth slot here but the
// sixth there, after clone. A service pointer must therefore never be used as an input pointer.
struct IDD_SERVICE_FUNC_TABLE {
    void* reserved1;
    void* reserved2;
    int (*getIFVersion)(IDD_SERVICE* service);
    const char* (*getDiagString)(IDD_SERVICE* service);
    void (*abandon)(IDD_SERVICE* service, IDD_ENV* env);
    // The request is passed with an explicit length, and answers go through the reply callback
    // together with the caller's context. The wrapper returns -1 when the slot is null, so a
    // driver without requests can leave it empty.
    int (*rpcInvoke)(IDD_SERVICE* service, IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply,
                     void* context);
    // The clock domain comes with each request for an input, not with the creation of the service.
    IDD_INPUT* (*requestInput)(IDD_SERVICE* service, IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain);
};
struct IDD_SERVICE {
    const IDD_SERVICE_FUNC_TABLE* funcs;
};

// ---- patch: the routing object a jack or a filter service sends into ---------------

struct IDD_PATCH;
// Close to the service table, but without rpcInvoke, which makes requestInput the sixth slot
// instead of the seventh.
struct IDD_PATCH_FUNC_TABLE {
    void* reserved1;
    void* reserved2;
    int (*getIFVersion)(IDD_PATCH* patch);
    const char* (*getDiagString)(IDD_PATCH* patch);
    void (*abandon)(IDD_PATCH* patch, IDD_ENV* env);
    // Unlike the request of a service, this one also carries a group number, 0 to 255, so one
    // patch can be asked for inputs of different groups.
    IDD_INPUT* (*requestInput)(IDD_PATCH* patch, IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain, uint8_t group);
};
struct IDD_PATCH {
    const IDD_PATCH_FUNC_TABLE* funcs;
};

// ---- driver tables -------------------------------------------------------------------

typedef int (*IDD_RPC_FUNC)(IDD_ENV* env, void* handle, const char* request, int length, IDD_REPLY_FUNC reply,
                            void* context);

// A macro rather than a nested struct, so that the members can be named directly in each table. It
// holds ten slots, which makes createEntity the eleventh in all three driver tables, yet with
// different parameters in each. A slot added here moves everything behind it in all three. The
// last member has no semicolon; the user of the macro supplies it.
#define IDD_DRIVER_HEAD                              \
    void* reserved1;                                 \
    void* reserved2;                                 \
    uint16_t (*getAPIType)();                        \
    const char* (*getDriverID)();                    \
    uint16_t (*getDriverVersion)();                  \
    const char* (*getDescription)();                 \
    void* reserved7;                                 \
    void* reserved8;                                 \
    void* reserved9;                                 \
    void* reserved10

// Common head of the three driver tables.
struct IDD_DRIVER {
    IDD_DRIVER_HEAD;
};

// Objects form a chain: entity, feed, trunk, jack. Each create function takes the handle of the
// level above, and every level has its own request function.
struct IDD_SOURCE_DRIVER {
    IDD_DRIVER_HEAD;
    // The setup record lives only during the call and its text may lack a terminator, so a driver
    // that needs a setting later has to copy it, using paramLength.
    IDDHND_SOURCE_ENTITY (*createEntity)(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain, IDD_SETUP_PARAM* setup);
    void (*destroyEntity)(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity);
    int (*rpcEntity)(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, const char* request, int length, IDD_REPLY_FUNC reply,
                     void* context);
    uint16_t (*changeState)(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, uint32_t timeUS, uint16_t state);
    IDDHND_SOURCE_FEED (*createFeed)(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, IDD_SETUP_PARAM* setup);
    // Feeds, trunks and jacks leave in two separate calls, detach and abandon, whereas the entity
    // has a single destroyEntity.
    void (*detachFeed)(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
    void (*abandonFeed)(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
    int (*rpcFeed)(IDD_ENV* env, IDDHND_SOURCE_FEED feed, const char* request, int length, IDD_REPLY_FUNC reply,
                   void* context);
    // Enabling can report a result to the caller; disabling returns nothing.
    int (*enableFeed)(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
    void (*disableFeed)(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
    IDDHND_SOURCE_TRUNK (*createTrunk)(IDD_ENV* env, IDDHND_SOURCE_FEED feed, IDD_SETUP_PARAM* setup);
    void (*detachTrunk)(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk);
    void (*abandonTrunk)(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk);
    int (*rpcTrunk)(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk, const char* request, int length, IDD_REPLY_FUNC reply,
                    void* context);
    // The jack is the only level that is given a patch, since it is the end of the chain that
    // sends messages on.
    IDDHND_SOURCE_JACK (*createJack)(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk, IDD_PATCH* patch,
                                     IDD_SETUP_PARAM* setup);
    void (*detachJack)(IDD_ENV* env, IDDHND_SOURCE_JACK jack);
    void (*abandonJack)(IDD_ENV* env, IDDHND_SOURCE_JACK jack);
    int (*rpcJack)(IDD_ENV* env, IDDHND_SOURCE_JACK jack, const char* request, int length, IDD_REPLY_FUNC reply,
                   void* context);
};

// A filter has no levels below its entity other than services. A patch is passed both when the
// entity is created and again for each service.
struct IDD_FILTER_DRIVER {
    IDD_DRIVER_HEAD;
    IDDHND_FILTER_ENTITY (*createEntity)(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain, IDD_PATCH* patch,
                                         IDD_SETUP_PARAM* setup);
    void (*destroyEntity)(IDD_ENV* env, IDDHND_FILTER_ENTITY entity);
    int (*rpcEntity)(IDD_ENV* env, IDDHND_FILTER_ENTITY entity, const char* request, int length, IDD_REPLY_FUNC reply,
                     void* context);
    // Returns an interface object instead of an opaque handle, so this table has no functions to
    // release or query a service: callers use the service's own table for that.
    IDD_SERVICE* (*createService)(IDD_ENV* env, IDDHND_FILTER_ENTITY entity, IDD_PATCH* patch,
                                  IDD_SETUP_PARAM* setup);
};

// The chain here is entity, module, service. No clock domain is passed to any create function; a
// sink first meets one when an input is requested from its service.
struct IDD_SINK_DRIVER {
    IDD_DRIVER_HEAD;
    IDDHND_SINK_ENTITY (*createEntity)(IDD_ENV* env, IDD_SETUP_PARAM* setup);
    void (*destroyEntity)(IDD_ENV* env, IDDHND_SINK_ENTITY entity);
    int (*rpcEntity)(IDD_ENV* env, IDDHND_SINK_ENTITY entity, const char* request, int length, IDD_REPLY_FUNC reply,
                     void* context);
    IDDHND_SINK_MODULE (*createModule)(IDD_ENV* env, IDDHND_SINK_ENTITY entity, IDD_SETUP_PARAM* setup);
    void (*detachModule)(IDD_ENV* env, IDDHND_SINK_MODULE module);
    void (*abandonModule)(IDD_ENV* env, IDDHND_SINK_MODULE module);
    int (*rpcModule)(IDD_ENV* env, IDDHND_SINK_MODULE module, const char* request, int length, IDD_REPLY_FUNC reply,
                     void* context);
    IDD_SERVICE* (*createService)(IDD_ENV* env, IDDHND_SINK_MODULE module, IDD_SETUP_PARAM* setup);
};

// The built-in drivers: a null-terminated array of driver tables.
const IDD_DRIVER* const* getIDNDriverTable();

// ---- wrappers for callers of the interface objects ------------------------------------
namespace idd {
// The wrappers test the slot only. The object and its table pointer are dereferenced unchecked, so
// neither may be null.
inline const char* diagString(IDD_INPUT* in) { return in->funcs->getDiagString ? in->funcs->getDiagString(in) : ""; }
// Null can mean that the slot is empty or that the function itself returned null; callers cannot
// tell the two apart and must handle both.
inline IDD_INPUT* clone(IDD_INPUT* in, IDD_ENV* env) { return in->funcs->clone ? in->funcs->clone(in, env) : nullptr; }
inline void abandon(IDD_INPUT* in, IDD_ENV* env) {
    if (in->funcs->abandon) in->funcs->abandon(in, env);
}
// The cast keeps both branches of the conditional at uint16_t.
inline uint16_t changeState(IDD_INPUT* in, IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    return in->funcs->changeState ? in->funcs->changeState(in, env, timeUS, state) : (uint16_t)STREAM_STATE_NONE;
}
// Without a process slot the buffer is freed: ownership has passed.
inline void process(IDD_INPUT* in, IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    // Whichever branch runs, the caller has given the buffer away and must not touch it
    // afterwards.
    if (in->funcs->process)
        in->funcs->process(in, env, buffer);
    else
        ddenv::freeTaxiBuffer(env, buffer);
}
// A result of 0 also stands for an object without this function.
inline uint32_t getStatus(IDD_INPUT* in, IDD_ENV* env) { return in->funcs->getStatus ? in->funcs->getStatus(in, env) : 0; }

inline const char* diagString(IDD_SERVICE* s) { return s->funcs->getDiagString ? s->funcs->getDiagString(s) : ""; }
inline void abandon(IDD_SERVICE* s, IDD_ENV* env) {
    if (s->funcs->abandon) s->funcs->abandon(s, env);
}
inline int rpcInvoke(IDD_SERVICE* s, IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* ctx) {
    return s->funcs->rpcInvoke ? s->funcs->rpcInvoke(s, env, request, length, reply, ctx) : -1;
}
inline IDD_INPUT* requestInput(IDD_SERVICE* s, IDD_ENV* env, IDD_CLOCK_DOMAIN* domain) {
    return s->funcs->requestInput ? s->funcs->requestInput(s, env, domain) : nullptr;
}
// Overloads are chosen by the pointer type, so the extra group argument goes only with a patch. As
// with services, null means that no input was obtained.
inline IDD_INPUT* requestInput(IDD_PATCH* p, IDD_ENV* env, IDD_CLOCK_DOMAIN* domain, uint8_t group) {
    return p->funcs->requestInput ? p->funcs->requestInput(p, env, domain, group) : nullptr;
}
inline void abandon(IDD_PATCH* p, IDD_ENV* env) {
    if (p->funcs->abandon) p->funcs->abandon(p, env);
}
}  // namespace idd
