// State of the 64 channels of one IDN-Stream (one network peer, one file being
// played, one sink's incoming stream). The session parses the channel message
// and channel configuration headers, opens and closes channels, asks its
// subclass for a service handle and a conduit handle when a channel is routed
// and hands every message of a routed channel to the subclass's input.
//
// A session owns no threads and takes no locks: one thread at a time drives
// it. Handles are opaque to the session; the subclass creates them in
// requestService / requestConduit and gets them back in the release calls.
// All channels must be closed (cancel, reset) before the session is destroyed.
#pragma once

#include <cstdint>

#include "platform/wraptime.h"
#include "shared/iddTypes.h"
#include "shared/idnStream.h"

// Opaque handles of the subclass; never dereferenced by the session.
struct SERVICE_HANDLE_;
struct CONDUIT_HANDLE_;

// Bits of IDN_CHANNEL::state.
enum : uint8_t {
    IDN_CHANNEL_OPEN = 0x01,
    IDN_CHANNEL_ROUTING_MASK = 0x30,
    IDN_CHANNEL_NOT_ROUTED = 0x00,      // no routing message seen since opening
    IDN_CHANNEL_SERVICE_FAILED = 0x10,  // requestService answered null
    IDN_CHANNEL_CONDUIT_FAILED = 0x20,  // requestConduit answered null
    IDN_CHANNEL_ROUTED = 0x30,          // both handles held, or serviceMode 0 and none
};

struct IDN_CHANNEL {
    uint8_t channelID;  // index of the record, set at construction
    uint8_t state;
    uint8_t serviceID;    // of the last routing
    uint8_t serviceMode;  // of the last routing
    SERVICE_HANDLE_* service;
    CONDUIT_HANDLE_* conduit;
};

class IDNSession {
public:
    // The name is copied, truncated to 63 characters; null or empty: "(N/A)".
    explicit IDNSession(const char* name);
    IDNSession(const IDNSession&) = delete;
    IDNSession& operator=(const IDNSession&) = delete;

    // Marks the channel open and counts it.
    virtual void openChannel(IDD_ENV* env, IDN_CHANNEL* channel);
    // Releases the handles, clears state, serviceID and serviceMode, uncounts
    // the channel. abort: the whole session is being reset, drop the conduit
    // at once instead of letting it drain.
    virtual void closeChannel(IDD_ENV* env, IDN_CHANNEL* channel, bool abort);

    // A service handle for the channel, or null.
    virtual SERVICE_HANDLE_* requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                            uint8_t serviceMode) = 0;
    virtual void releaseService(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) = 0;
    // A conduit handle into the service, or null.
    virtual CONDUIT_HANDLE_* requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                            uint8_t serviceMode) = 0;
    // service may be null when a conduit was left without its service.
    virtual void releaseConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                CONDUIT_HANDLE_* conduit, bool abort) = 0;
    // Takes over the buffer. conduit may be null on an inconsistent record.
    virtual void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                       IDD_TAXI_BUFFER* buffer) = 0;

    // Releases nothing; complains when a channel is still open.
    virtual ~IDNSession();

    // Closes an open channel (abort false); IDs above 63 and closed channels are ignored.
    virtual void cancel(IDD_ENV* env, unsigned channelID);
    // Closes every open channel in ascending channel ID, abort true.
    virtual void reset(IDD_ENV* env);
    // 0: the buffer went to input and belongs to the subclass now. -1: refused
    // or dropped; the caller still owns the buffer and frees it.
    virtual int32_t processChannelMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);

    // Releases the conduit and the service of the channel and clears them.
    void releaseHandles(IDD_ENV* env, IDN_CHANNEL* channel, bool abort);
    // What a routing configuration (serviceID, serviceMode) does to the
    // channel, without a message to hand on: a closed channel opens, the
    // handles are kept, replaced or requested. For a reader that positions
    // past the messages that routed its channels.
    void routeChannel(IDD_ENV* env, unsigned channelID, uint8_t serviceID, uint8_t serviceMode);

    const char* name() const { return name_; }
    int32_t openChannelCount() const { return openCount_; }
    // channelID 0 to 63.
    const IDN_CHANNEL& channel(unsigned channelID) const { return channels_[channelID]; }

protected:
    char name_[64];
    IDN_CHANNEL channels_[IDN_CHANNEL_COUNT];
    int32_t openCount_;

private:
    // The per-message warnings: the first at once, then one line a second
    // with the number of messages it stands for.
    void warnMessage(IDD_ENV* env, EventThrottle& throttle, const char* format, unsigned value);

    EventThrottle closedReport_{1000000};
    EventThrottle headerReport_{1000000};
    EventThrottle configReport_{1000000};
    EventThrottle configBufferReport_{1000000};

    // Step of a routing message on an open channel: keeps, replaces or
    // (re)requests the handles.
    void route(IDD_ENV* env, IDN_CHANNEL* channel, uint8_t serviceID, uint8_t serviceMode);
};
