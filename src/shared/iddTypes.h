// Interface records that cross between the manager and the drivers: taxi
// buffers and their accounting interface, clock domains, setup parameters.
// Every interface table starts with two reserved null slots; all but the
// driver tables continue with getIFVersion, which answers 0x100.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ddenv.h"

#define IDD_IF_VERSION 0x100

// ---- taxi buffers -----------------------------------------------------------

// One message in flight. Exactly one holder at a time: handing a buffer to an
// input hands it over; the last holder frees it through the environment.
struct IDD_TAXI_BUFFER {
    uint8_t recordSize;
    uint8_t reserved;
    uint16_t length;        // message bytes at data
    uint32_t timestampUS;   // domain time of the message, wrapping
    uint8_t* data;          // first message byte
    IDD_TAXI_SOURCE* source;  // producer's accounting, or null
    uint32_t arrivalUS;
    uint32_t producerWord;
    char origin[64];
    uint64_t holderLink;
    uint64_t holderWord1;
    uint64_t holderWord2;
    uint8_t holderArea[40];
    IDD_TAXI_BUFFER* queuePrev;
    IDD_TAXI_BUFFER* queueNext;
    void* routingHandle;
};
static_assert(sizeof(IDD_TAXI_BUFFER) == 184, "taxi buffer record layout");

// Room between the record and the message for transport headers.
#define TAXI_TRANSPORT_ROOM 40u
// Bytes between the end of the record and data.
inline unsigned taxiTransportSize(const IDD_TAXI_BUFFER* b) {
    return (unsigned)(b->data - reinterpret_cast<const uint8_t*>(b + 1));
}

struct TAXI_SOURCE_FUNC_TABLE {
    void* reserved1;
    void* reserved2;
    int (*getIFVersion)(IDD_TAXI_SOURCE* source);
    int (*incBufferCount)(IDD_TAXI_SOURCE* source, IDD_ENV* env);
    uint32_t (*decBufferCount)(IDD_TAXI_SOURCE* source, IDD_ENV* env);
};

struct IDD_TAXI_SOURCE {
    const TAXI_SOURCE_FUNC_TABLE* funcs;
    uint32_t bufferCount;  // accessed atomically
};

// ---- clock domains ------------------------------------------------------------

struct IDD_TIME_US {
    uint64_t streamUS;  // time in the base of message timestamps
    uint32_t domainUS;  // the same instant in the base sinks deliver in
    uint32_t clockUS;   // environment clock at the query
};

struct IDD_CLOCK_DOMAIN;
struct CLOCK_DOMAIN_FUNC_TABLE {
    void* reserved1;
    void* reserved2;
    int (*getIFVersion)(IDD_CLOCK_DOMAIN* domain);
    int (*incRefCount)(IDD_CLOCK_DOMAIN* domain, IDD_ENV* env);
    uint32_t (*decRefCount)(IDD_CLOCK_DOMAIN* domain, IDD_ENV* env);
    int (*getTimeUS)(IDD_CLOCK_DOMAIN* domain, IDD_ENV* env, IDD_TIME_US* time);
};

struct IDD_CLOCK_DOMAIN {
    const CLOCK_DOMAIN_FUNC_TABLE* funcs;
    uint32_t refCount;  // accessed atomically
};

// ---- setup parameters -----------------------------------------------------------

// Settings of one object being created; lives only during the create call.
struct IDD_SETUP_PARAM {
    const char* name;
    const char* style;
    uint16_t objectID;
    uint16_t reserved1;
    uint8_t noParameters;
    uint8_t reserved2;
    int16_t paramLength;
    const char* paramText;  // paramLength bytes, not necessarily terminated
};

// ---- stream state codes ----------------------------------------------------------
enum : uint16_t {
    STREAM_STATE_NONE = 0,
    STREAM_STATE_TRANSITION = 2,
    STREAM_STATE_ERROR = 4,
    STREAM_STATE_OFFLINE = 5,
    STREAM_STATE_PRELOAD = 8,
    STREAM_STATE_PAUSE = 9,
    STREAM_STATE_RUNNING = 15,
};
