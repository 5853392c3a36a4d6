// The socket of the "IDN-RT" feed: opened at start, read by the receive
// thread into taxi buffers for the tap thread, closed at stop.
#include "srcIDNServer/IDNRTServerFeed.h"

#include <cstring>

#include "platform/memsan.h"

namespace {

const unsigned kRecvWaitMS = 50;
const unsigned kRecvBatch = 32;  // datagrams read by one system call
const unsigned kRecvRounds = 4;  // batch reads after one wait
// A flood must not grow the queues without bound. Buffers (and their bytes)
// of the feed that may wait in the receive queue for the tap thread before
// datagrams are dropped: a third of a second at 50 000 messages a second,
// for a tap thread that the system holds up.
const uint32_t kMaxQueued = 16384;
const uint32_t kMaxQueuedBytes = 16u << 20;
const int kRecvBufferBytes = 8388608;

}  // namespace

int IDNRTServerFeed::start(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTServerFeed~start");
    const char* id = logIdent().get();
    if (socket_ >= 0) return tp.raiseFault("%s: Invalid socket file descriptor", id);
    int fd = -1;
    int rc = netUdpSocket(&fd);
    if (rc) return tp.raiseFault("%s: socket() failed, error=%d", id, rc);
    if ((rc = netSetNonBlocking(fd)) != 0) {
        netClose(fd);
        return tp.raiseFault("%s: Set non-blocking failed, error=%d", id, rc);
    }
    // The address given, with the broadcasts of its interface (scans).
    bool broadcasts = false;
    if ((rc = netBindUdpInterface(fd, address_, port_, &broadcasts)) != 0) {
        netClose(fd);
        char text[128];
        return tp.raiseFault("%s: bind 0.0.0.0:%u failed: %s", id, port_, netErrorText(rc, text, sizeof text));
    }
    if (!broadcasts && address_ >> 24 != 127)
        tp.logWarn("%s|Start: Bound to %u.%u.%u.%u alone, broadcast scans do not reach it", id, address_ >> 24,
                   address_ >> 16 & 0xFF, address_ >> 8 & 0xFF, address_ & 0xFF);
    // Room for bursts: a controller may send many datagrams at once while
    // the receive thread waits for the processor.
    if ((rc = netSetReceiveBuffer(fd, kRecvBufferBytes)) != 0) {
        netClose(fd);
        return tp.raiseFault("%s: adjustRecvBufferSize() failed, error=%d", id, rc);
    }
    socket_ = fd;
    if (TapSourceFeed::start(env) < 0) return -1;

    return recvThread_.start(env, tp, recvThreadMain, this);
}

void IDNRTServerFeed::stop(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTServerFeed~stop");
    driveOffline(env);  // the idle transition aborts every client
    recvThread_.stop(env, nullptr, 5000);
    TapSourceFeed::stop(env);
    if (socket_ >= 0) {
        int rc = netClose(socket_);
        if (rc) tp.logError("%s: close() failed, error=%d", logIdent().get(), rc);
        socket_ = -1;
    }
    unsigned dropped = dropQueued(env);
    if (dropped) tp.logInfo("%s: Dropped %u packets from receive queue", logIdent().get(), dropped);
}

unsigned IDNRTServerFeed::dropQueued(IDD_ENV* env) {
    unsigned dropped = 0;
    while (void* p = queue_.dequeueNoBlock()) {
        IDD_TAXI_BUFFER* b = static_cast<IDD_TAXI_BUFFER*>(p);
        queuedBytes_.fetch_sub(b->length, std::memory_order_relaxed);
        if (b->length) dropped++;
        ddenv::freeTaxiBuffer(env, b);
    }
    return dropped;
}

void IDNRTServerFeed::stashSender(IDD_TAXI_BUFFER* b, const NetAddress& from) {
    static_assert(sizeof(IDD_TAXI_BUFFER::origin) >= kMaxAddressLength, "an address fits the origin field");
    memcpy(b->origin, from.bytes, from.length);
    b->holderLink = from.length;
}

void IDNRTServerFeed::recvThreadMain(IDD_ENV* env, int, void* p) {
    IDNRTServerFeed* feed = static_cast<IDNRTServerFeed*>(p);
    feed->recvThread_.markRunning();
    feed->receiveLoop(env);
}

void IDNRTServerFeed::wakeTap() { tapThread().wake(); }

void IDNRTServerFeed::receiveLoop(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTServerFeed~receiveLoop");
    // A burst is read into these slots at once, then each datagram is copied
    // into a taxi buffer of its size. The slots are as large as a datagram
    // can be; only the pages that datagrams reach are ever touched.
    uint8_t* scratch = static_cast<uint8_t*>(MEM_MALLOC(kMaxDatagram * kRecvBatch, "recvPacketBuffer"));
    if (!scratch) {
        tp.logError("%s: malloc(recvPacketBuffer) failed", logIdent().get());
        return;
    }
    NetDatagram slots[kRecvBatch];
    for (unsigned i = 0; i < kRecvBatch; i++) {
        slots[i].buffer = scratch + i * kMaxDatagram;
        slots[i].capacity = kMaxDatagram;
    }
    while (!recvThread_.stopRequested()) {
        int error = 0;
        int ready = netWaitReadable(socket_, kRecvWaitMS, &error);
        uint32_t now = ddenv::getClockUS(env);
        uint32_t unreported;
        if (overloadReport_.flush(now, &unreported))
            tp.logWarn("%s|Recv: Overload, %u packets dropped", logIdent().get(), unreported);
        if (ready < 0) {
            // A signal only interrupts the wait: keep serving.
            if (netIsInterrupt(error)) continue;
            tp.logError("select() failed, error=%d", error);
            break;
        }
        if (ready == 0) {
            IDD_TAXI_BUFFER* idle = ddenv::allocTaxiBuffer(env, nullptr, 0);
            if (!idle) {
                tp.logError("allocTaxiBuffer(idle) failed");
            } else {
                idle->arrivalUS = now;
                if (queue_.enqueue(idle) < 0) ddenv::freeTaxiBuffer(env, idle);
            }
            wakeTap();
            continue;
        }
        // Read what the socket holds (a batch at a time) before waiting
        // again: one wait per burst, not one per datagram.
        for (unsigned round = 0; round < kRecvRounds && !recvThread_.stopRequested(); round++) {
            int n = netRecvBatch(socket_, slots, kRecvBatch, &error);
            if (n < 0 && !netWouldBlock(error) && !netIsInterrupt(error))
                tp.logError("recvfrom() failed, error=%d", error);
            if (n <= 0) break;
            if (round > 0) now = ddenv::getClockUS(env);
            for (int i = 0; i < n; i++) takeDatagram(env, tp, slots[i], now);
            wakeTap();
            if ((unsigned)n < kRecvBatch) break;
        }
    }
    MEM_FREE(scratch);
}

// Copies one received datagram into a taxi buffer queued for the tap thread,
// or drops it with its line.
void IDNRTServerFeed::takeDatagram(IDD_ENV* env, TracePrinter& tp, const NetDatagram& d, uint32_t now) {
    long n = d.length;
    if (d.truncated) {
        tp.logError("recvfrom(): Receive size mismatch %u %u", (unsigned)n, (unsigned)kMaxDatagram);
        return;
    }
    if (d.from.length > kMaxAddressLength) {
        tp.logError("recvfrom(): Excessive remote address len %u %u", d.from.length, (unsigned)kMaxAddressLength);
        return;
    }
    // The feed counts the buffers its connections hold as well: the queue
    // holds the rest.
    uint32_t count = taxiSource().getBufferCount();
    uint32_t held = heldTotal_.load(std::memory_order_relaxed);
    if ((count > held && count - held >= kMaxQueued) ||
        queuedBytes_.load(std::memory_order_relaxed) + (uint32_t)n > kMaxQueuedBytes) {
        uint32_t dropped;
        if (overloadReport_.count(now, &dropped))
            tp.logWarn("%s|Recv: Overload, %u packets dropped", logIdent().get(), dropped);
        return;
    }
    TaxiSource::AllocStep step = TaxiSource::ALLOC_BUFFER;
    IDD_TAXI_BUFFER* b = n > 0xFFFF ? nullptr : taxiSource().allocBuffer(env, (unsigned short)n, &step);
    if (!b) {
        // Datagrams too large for any buffer come from a peer, possibly
        // by the thousand: one line a second.
        uint32_t failed;
        if (step == TaxiSource::ALLOC_COUNT)
            tp.logError("TaxiSource increment failed");
        else if (oversizeReport_.count(now, &failed))
            tp.logError("allocTaxiBuffer(packet, %u) failed", (unsigned)n);
        return;
    }
    memcpy(b->data, d.buffer, (size_t)n);
    b->arrivalUS = now;
    stashSender(b, d.from);
    // Counted before the tap thread can take it off.
    queuedBytes_.fetch_add(b->length, std::memory_order_relaxed);
    if (queue_.enqueue(b) < 0) {
        queuedBytes_.fetch_sub(b->length, std::memory_order_relaxed);
        ddenv::freeTaxiBuffer(env, b);
    }
}
