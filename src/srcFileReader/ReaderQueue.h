// The reader driver's queue and the sessions that fill it.
//
// All feeds of a reader driver put their messages into one ReaderQueue,
// ordered by timestamp (stream time). Each routed channel of a reading
// session has a routing record: the sink input (a clone of the track's
// template input) and the count of queued messages that still point to it.
// A queued buffer names its routing through routingHandle. A channel that
// closes while messages of it are still queued keeps its routing until the
// last of them has been passed; then the routing and its input go.
//
// Who reads and who writes: the fetch thread (and the transition steps)
// enqueue and open and close routings; the drain thread dequeues, passes and
// discards routings whose last message has left. The buffer list and the
// routing list are touched only under the queue's light lock. A routing's
// use count and open flag share one atomic word: the fetch thread raises the
// count (under the lock, with the buffer's insertion) and clears the flag,
// the drain thread lowers the count without the lock; whichever of the two
// leaves the word at "closed, no message" discards the routing. Sink inputs
// are called outside the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/LightLock.h"
#include "platform/memsan.h"
#include "shared/ClosingInputKeeper.h"
#include "shared/DDNode.h"
#include "shared/IDNSession.h"
#include "shared/MeldQueue.h"
#include "shared/iddDriver.h"

class SourceJack;
class TracePrinter;

struct ReaderRoutingNode {};

// Links in the queue's routing list: the DDNode base.
struct READER_ROUTING : DDNode<ReaderRoutingNode> {
    // Queued messages that point here (times 2) plus 1 while the session's
    // channel holds the routing.
    std::atomic<uint64_t> state;
    uint8_t abortDone;   // the channel was aborted: drop the input once its messages are out
    IDD_INPUT* input;    // may be null
};

// A buffer bound for the queue with its routing.
struct READER_ROUTED {
    IDD_TAXI_BUFFER* buffer;
    READER_ROUTING* routing;
};

class ReaderQueue : public MeldQueue {
public:
    static constexpr uint32_t kSpanLimitUS = 250000;

    ReaderQueue();
    // Complains on the console when routings remain.
    ~ReaderQueue() override;

    // A new routing record (open, no messages), linked in; null when none
    // could be allocated.
    READER_ROUTING* newRouting(IDD_INPUT* input);
    // Puts the buffer in time order and points it to the routing. The buffer
    // is dropped (freed) when the routing's use count is exhausted ("Dropped,
    // use count wrapped") or when it would be late. Takes over the buffer.
    void enqueueRouted(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, READER_ROUTING* routing);
    // The same for count buffers in order, under one hold of the lock.
    void enqueueRouted(IDD_ENV* env, const READER_ROUTED* items, unsigned count);
    // The session lets go of a routing: discarded now when no queued message
    // uses it, else when its last message has been passed.
    void closeRouting(IDD_ENV* env, const char* session, unsigned channelID, READER_ROUTING* routing, bool abort);
    // Unlinks the routing, lets go of its input (through the closing-input
    // keeper when the input is still busy) and frees the record.
    void discardRouting(IDD_ENV* env, READER_ROUTING* routing, bool abort);
    // The passed message no longer uses its routing; discards the routing
    // when that was its last message and its channel is closed. Answers the
    // use count before the release.
    uint32_t releaseUse(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, READER_ROUTING* routing);
    // Takes the head when its timestamp lies before dueLimit (any head when
    // anyTime). Null when empty (*early -1) or not yet due (*early: how
    // many microseconds before dueLimit it lies, 0 or more). With a fetch
    // time, a taken head arms the late check at it (MeldQueue::setFetchTime).
    IDD_TAXI_BUFFER* takeHead(uint32_t dueLimit, bool anyTime, int32_t* early, const uint32_t* fetchTimeUS = nullptr);

    // Under the lock.
    void enqueue(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    bool dequeueFirst(IDD_TAXI_BUFFER* buffer) override;
    bool isFull() const override;
    // The tail's timestamp; false when empty.
    bool tailTimestamp(uint32_t* timestampUS) const;
    // Frees every queued buffer, discards every routing (abort) and abandons
    // every input of the keeper.
    void discard(IDD_ENV* env) override;
    // Abandons kept inputs that have gone idle; true while some remain.
    bool processClosing(IDD_ENV* env) { return keeper_.processClosing(env); }
    bool hasRoutings() const;

private:
    typedef DDList<READER_ROUTING, ReaderRoutingNode> RoutingList;

    mutable LightLock lock_;
    ClosingInputKeeper keeper_;
    RoutingList routings_;
};

// The session of one stream being read: each routed channel gets a routing
// record in the queue with a sink input from requestSinkInput, and its
// messages go into the queue instead of straight into the input.
class ReaderSession : public IDNSession {
public:
    ReaderSession(const char* name, ReaderQueue* queue) : IDNSession(name), queue_(queue) {}

    // The sink input for a routed channel of the service, or null (muted).
    virtual IDD_INPUT* requestSinkInput(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) = 0;

    CONDUIT_HANDLE_* requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                    uint8_t serviceMode) override;
    void releaseConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                        bool abort) override;
    void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) override;

    // Hands a message built by the feed to the session with its stream
    // timestamp (low 32 bits); frees it when the session refuses it.
    void sendMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, uint32_t timestampUS);

    // Between holdMessages and flushMessages the routed messages collect in
    // the session and go into the queue together (earlier when the batch is
    // full or a channel lets go of its routing). Fetch thread.
    void holdMessages() { holding_ = true; }
    void flushMessages(IDD_ENV* env);

    // Resets and frees a feed's session (any kind); nothing when null, null
    // afterwards.
    template <typename S>
    static void destroy(IDD_ENV* env, S*& session) {
        if (!session) return;
        session->reset(env);
        MEM_DELETE(session);
        session = nullptr;
    }

protected:
    // The steps the sessions share, with their lines ("<session>|Attach<ch>:
    // ..." in tp's frame).
    // The jack as the service of a channel, with a use taken; null (and
    // "Muted, no jack, serviceID=%u, serviceMode=%u") when there is none or
    // it is going.
    SERVICE_HANDLE_* serveJack(TracePrinter& tp, SourceJack* jack, uint8_t channelID, uint8_t serviceID,
                               uint8_t serviceMode);
    static SourceJack* jackOf(SERVICE_HANDLE_* service) { return reinterpret_cast<SourceJack*>(service); }
    // Gives back the use of a service from serveJack.
    static void releaseJack(SERVICE_HANDLE_* service);
    // A clone of the template input for a routed channel ("Routed"; "Failed
    // to clone sink input" when it fails); without a template "Muted, no
    // sink input" and null. With a track name the lines end in
    // ", trackName=<name>".
    IDD_INPUT* cloneTemplate(IDD_ENV* env, TracePrinter& tp, uint8_t channelID, IDD_INPUT* templateInput,
                             const char* trackName = nullptr);

    ReaderQueue* queue_;

private:
    static constexpr unsigned kBatchSize = 16;
    void enqueuePending(IDD_ENV* env);

    bool holding_ = false;
    unsigned pending_ = 0;
    READER_ROUTED batch_[kBatchSize];
};
