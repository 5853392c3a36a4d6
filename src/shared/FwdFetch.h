// Framing of the TCP forwarding connection (FwdProtocol.h) on a
// non-blocking socket: receives one message at a time, in as many calls as
// the bytes take to arrive, and sends whole messages. Used by both ends: the
// pull side receives into taxi buffers of its own taxi source, the push side
// into the fetch state's static buffer.
//
// A fetch state belongs to one thread at a time (the thread that receives;
// senders serialize their sends by a lock of their own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/iddTypes.h"

class TaxiSource;

struct FwdFetch {
    // Room for the longest service list (255 serviceIDs after the header).
    enum : size_t { STATIC_SIZE = 260 };

    // Name for log lines and the socket; set by the owner.
    const char* owner = "";
    int socket = -1;
    // The message in progress: expected length (0: none started), bytes so
    // far, where they go (the static buffer or the taxi buffer's data).
    uint16_t expected = 0;
    uint16_t received = 0;
    uint8_t* target = nullptr;
    IDD_TAXI_BUFFER* taxi = nullptr;
    uint8_t staticBuffer[STATIC_SIZE];
    // Optional read-ahead (set by the owner): one receive call fills it and
    // the messages are taken from it, so a stream of small messages costs
    // far fewer system calls. Bytes held there belong to the socket's stream.
    uint8_t* readAhead = nullptr;
    size_t readAheadSize = 0;
    size_t aheadAt = 0;
    size_t aheadEnd = 0;

    // Bytes read ahead and not yet taken: the next receive needs no wait.
    bool staged() const { return aheadAt < aheadEnd; }
    // For a new connection: forgets the message in progress and what was read ahead.
    void restart(IDD_ENV* env) {
        reset(env);
        aheadAt = aheadEnd = 0;
    }

    bool inProgress() const { return expected != 0 || received != 0; }
    bool complete() const { return expected != 0 && received == expected; }
    // The complete message (static buffer or taxi buffer).
    const uint8_t* message() const { return target; }
    uint16_t length() const { return expected; }
    // Hands the taxi buffer over (the caller now owns it); null when the
    // message is in the static buffer.
    IDD_TAXI_BUFFER* takeTaxi() {
        IDD_TAXI_BUFFER* b = taxi;
        taxi = nullptr;
        return b;
    }
    // Ready for the next message; frees a taxi buffer still held (bytes
    // read ahead stay).
    void reset(IDD_ENV* env);
};

// Receives at most one message without blocking. 0: in progress or complete
// (check complete()); 1: the peer closed the connection; 2: the connection
// was reset before any byte of a message; 255: failure (logged). With a taxi
// source, messages longer than 4 bytes are received into a taxi buffer of
// that source; without one, messages up to 260 bytes into the static buffer.
int fwd_fetchReceive(IDD_ENV* env, FwdFetch* fetch, TaxiSource* source);

// Sends a whole message. Attempts made (1 or more), or -1 (logged) when the
// send failed or made no progress for a second.
int fwd_fetchSend(IDD_ENV* env, FwdFetch* fetch, const uint8_t* data, size_t length);
