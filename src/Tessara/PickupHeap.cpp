/*
 * Queues log lines and events as byte items in a chain of rings and hands them to a callback on
 * the reading side. writeLog and writeEvent get room from ensure, place bytes with putAt and
 * putEnd, and nothing becomes visible until publish moves the write index. When a ring is too
 * full, ensure allocates another and ends the old one with a link item, which peekEntry follows
 * before it frees the old ring. consume relies on the header that peekEntry has just checked, so a
 * successful headTime or hasPrecedingEntry must come first.
 */
#include "Tessara/PickupHeap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/wraptime.h"
#include "platform/memsan.h"

namespace {

// Second byte of each item, after a zero mark. The two drop items end there, a link adds eight
// address bytes, and log, text and data items go on with a header, the payload and an ending zero.
const uint8_t TOK_DATA = 251;
const uint8_t TOK_TEXT = 250;
const uint8_t TOK_LOG = 252;
const uint8_t TOK_LINK = 253;
const uint8_t TOK_DROP_MALLOC = 254;
const uint8_t TOK_DROP_SPACE = 255;
const unsigned kFirstRing = 1024;
const unsigned kLargestRing = 16384;
const unsigned kLogHeader = 9;
const unsigned kEventHeader = 12;
const unsigned kLinkRoom = 10;  // mark, token, 8 address bytes

}  // namespace

// Header and data share one block, with bytes running past its declared size. One byte always
// stays unused, so that equal read and write positions mean empty and can never mean full.
struct PickupHeap::Ring {
    uint32_t capacity;
    std::atomic<uint32_t> read;
    std::atomic<uint32_t> write;
    uint8_t bytes[1];

    // Capacities are powers of two: positions wrap by masking.
    uint32_t wrap(uint32_t pos) const { return pos & (capacity - 1); }
    uint32_t freeSpace() const {
        // With capacity 1024, read at 10 and write at 1000, this gives 1024 + 10 - 1000 - 1 = 33.
        // The acquire load pairs with the reader's release store, so bytes count as free only once
        // the reader has finished with them.
        return wrap(capacity + read.load(std::memory_order_acquire) - write.load(std::memory_order_relaxed) - 1);
    }
    uint8_t at(uint32_t pos) const { return bytes[wrap(pos)]; }
};


PickupHeap::PickupHeap() : next(nullptr), ended_(0), readRing_(nullptr), writeRing_(nullptr), writePos_(0) {}

PickupHeap::~PickupHeap() {
    // Read out whatever is left without delivering it, then free the ring.
    uint32_t t;
    while (peekEntry(&t) > 0) consume(nullptr, nullptr, false);
    // Draining has followed all links and freed the rings before them, so this is the last of the
    // chain, or null when nothing was ever written. No writer may still be active here.
    Ring* r = readRing_.load(std::memory_order_acquire);
    if (r) freeRing(r);
}

PickupHeap::Ring* PickupHeap::newRing(unsigned cap) {
    // The block is raw memory, so the capacity is assigned and both atomics are constructed in
    // place before the ring is shown to the reader.
    void* mem = MEM_MALLOC(offsetof(Ring, bytes) + cap, "PICKUP_QUEUE");
    if (!mem) return nullptr;
    Ring* r = static_cast<Ring*>(mem);
    r->capacity = cap;
    new (&r->read) std::atomic<uint32_t>(0);
    new (&r->write) std::atomic<uint32_t>(0);
    ringBytes_.fetch_add(cap, std::memory_order_relaxed);
    return r;
}

void PickupHeap::freeRing(Ring* r) {
    // The capacity has to be read before the block that holds it is freed.
    ringBytes_.fetch_sub(r->capacity, std::memory_order_relaxed);
    MEM_FREE(r);
}

// ---- writer ------------------------------------------------------------------

bool PickupHeap::ensure(unsigned n) {
    // Makes room for n bytes or returns false with the entry given up. It may move writeRing_ and
    // writePos_ to a new ring, so callers must place their bytes after this call.
    Ring* w = writeRing_;
    if (!w) {
        unsigned cap = kFirstRing;
        while (cap < n + kLinkRoom + 1 && cap < kLargestRing) cap *= 2;
        w = newRing(cap);
        if (!w) return false;
        writeRing_ = w;
        writePos_ = 0;
        // The reader takes a null readRing_ as an empty heap, so the ring is stored here only once
        // it is complete.
        readRing_.store(w, std::memory_order_release);
    }
    uint32_t f = w->freeSpace();
    // Ten bytes beyond the entry stay in reserve, because a full ring could otherwise no longer
    // take the link to its successor.
    if (f >= n + kLinkRoom) return true;
    // The reserve itself has been used, which happens after drop marks: each takes two bytes, so
    // ten free bytes become eight. No link fits until the reader advances, and the entry is
    // dropped with a mark if two bytes are left.
    if (f < kLinkRoom) {
        if (f >= 2) {
            w->bytes[writePos_] = 0;
            w->bytes[w->wrap(writePos_ + 1)] = TOK_DROP_SPACE;
            writePos_ = w->wrap(writePos_ + 2);
            publish();
        }
        return false;
    }
    // Doubles the ring up to 16384 and further if the entry needs it: from 1024, an entry of 3000
    // bytes needs 3011, so 2048 becomes 4096. At the largest size the next ring is simply another
    // of 16384.
    unsigned cap = w->capacity * 2 > kLargestRing ? kLargestRing : w->capacity * 2;
    while (cap < n + kLinkRoom + 1 && cap < kLargestRing) cap *= 2;
    if (ringBytes_.load(std::memory_order_relaxed) + cap > kMaxBytes) {
        // The host is not keeping up: drop, count, and keep the memory.
        dropped_++;
        return false;
    }
    Ring* r = cap >= n + kLinkRoom + 1 ? newRing(cap) : nullptr;
    if (!r) {
        w->bytes[writePos_] = 0;
        w->bytes[w->wrap(writePos_ + 1)] = TOK_DROP_MALLOC;
        writePos_ = w->wrap(writePos_ + 2);
        publish();
        return false;
    }
    uint8_t link[kLinkRoom];
    link[0] = 0;
    link[1] = TOK_LINK;
    uint64_t addr = reinterpret_cast<uintptr_t>(r);
    for (int i = 0; i < 8; i++) link[2 + i] = (uint8_t)(addr >> (8 * i));
    // writeRing_ still names the old ring, so the link and publish go there. Switching before
    // publish would store the new write index in the wrong ring and leave the reader without the
    // link.
    putAt(0, link, kLinkRoom);
    writePos_ = w->wrap(writePos_ + kLinkRoom);
    publish();
    // From here on the old ring belongs to the reader.
    writeRing_ = r;
    writePos_ = 0;
    return true;
}

void PickupHeap::putAt(unsigned offset, const void* bytes, unsigned count) {
    Ring* w = writeRing_;
    uint32_t at = w->wrap(writePos_ + offset);
    uint32_t first = count < w->capacity - at ? count : w->capacity - at;  // up to the end of the ring
    memcpy(w->bytes + at, bytes, first);
    if (count > first) memcpy(w->bytes, static_cast<const uint8_t*>(bytes) + first, count - first);
}

void PickupHeap::putEnd(unsigned offset) { writeRing_->bytes[writeRing_->wrap(writePos_ + offset)] = 0; }

void PickupHeap::publish() { writeRing_->write.store(writePos_, std::memory_order_release); }

namespace {

void putLE(uint8_t* to, uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; i++) to[i] = (uint8_t)(value >> (8 * i));
}

// Bytes of an item that fit into the largest ring beside its header and
// the zero that ends it.
unsigned clampPayload(unsigned header, size_t length) {
    // For a log line this is 16384 - 1 - 10 - 9 - 1 = 16363 bytes, for an event 16360. Longer
    // payloads are cut, which also keeps the length within its two header bytes.
    size_t room = kLargestRing - 1 - kLinkRoom - header - 1;
    return (unsigned)(length < room ? length : room);
}

}  // namespace

void PickupHeap::writeLog(uint32_t timeUS, uint8_t type, const char* text) {
    if (!text) return;
    if (writerLock_) writerLock_->lock();
    if (dropped_) reportDropped(timeUS);
    putLog(timeUS, type, text);
    if (writerLock_) writerLock_->unlock();
}

void PickupHeap::reportDropped(uint32_t timeUS) {
    // Once the reader has freed rings again (dispatch caught up), so that
    // the count does not take the room it reports on.
    if (ringBytes_.load(std::memory_order_relaxed) + kLargestRing > kMaxBytes) return;
    char text[160];
    // A stamp of 123456789 microseconds prints as 23.45: seconds modulo 100, then hundredths.
    snprintf(text, sizeof text, "[%02u.%02u W--] PickupHeap|Dispatch: %u entries dropped, limit %u bytes",
             (timeUS / 1000000u) % 100u, (timeUS % 1000000u) / 10000u, dropped_, kMaxBytes);
    uint32_t before = dropped_;
    dropped_ = 0;
    putLog(timeUS, LOGLINE_WARNING, text);
    if (dropped_) dropped_ += before;  // still no room: keep counting
}

void PickupHeap::putLog(uint32_t timeUS, uint8_t type, const char* text) {
    unsigned len = clampPayload(kLogHeader, strlen(text));
    // Header, text and ending zero are reserved as one piece, so "abc" takes 9 + 3 + 1 = 13 bytes.
    // If ensure refuses, nothing of the entry is written.
    if (ensure(kLogHeader + len + 1)) {
        uint8_t h[kLogHeader];
        h[0] = 0;
        h[1] = TOK_LOG;
        putLE(h + 2, timeUS, 4);
        putLE(h + 6, len, 2);
        h[8] = type;
        putAt(0, h, kLogHeader);
        putAt(kLogHeader, text, len);
        putEnd(kLogHeader + len);
        writePos_ = writeRing_->wrap(writePos_ + kLogHeader + len + 1);
        publish();
    }
}

void PickupHeap::writeEvent(uint32_t timeUS, uint32_t code, const void* data, int length) {
    if (!data) return;
    if (writerLock_) writerLock_->lock();
    if (dropped_) reportDropped(timeUS);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bool text = length < 0;
    size_t total = text ? strlen(static_cast<const char*>(data)) : (size_t)length;
    // The header carries the length without zero bytes, and the callback gets that shortened
    // length, not the caller's.
    size_t stored = total;
    if (!text)
        for (size_t i = 0; i < total; i++)
            if (!p[i]) stored--;
    unsigned len = clampPayload(kEventHeader, stored);
    if (ensure(kEventHeader + len + 1)) {
        uint8_t h[kEventHeader];
        h[0] = 0;
        h[1] = text ? TOK_TEXT : TOK_DATA;
        putLE(h + 2, timeUS, 4);
        putLE(h + 6, len, 2);
        putLE(h + 8, code & 0xFFFFu, 2);  // sender first
        putLE(h + 10, code >> 16, 2);     // then receiver
        putAt(0, h, kEventHeader);
        if (text) {
            putAt(kEventHeader, p, len);
        } else {
            // Zero bytes of data events are left out: copy the runs between them.
            unsigned put = 0;
            // For the bytes 5, 0, 0, 7 the runs have lengths 1, 0 and 1, so 5 and 7 are stored
            // with length 2. Adding run + 1 steps over the zero that ended the run.
            for (size_t i = 0; i < total && put < len;) {
                const uint8_t* zero = static_cast<const uint8_t*>(memchr(p + i, 0, total - i));
                size_t run = (zero ? (size_t)(zero - p) : total) - i;
                if (run > len - put) run = len - put;
                putAt(kEventHeader + put, p + i, (unsigned)run);
                put += (unsigned)run;
                i += run + 1;
            }
        }
        putEnd(kEventHeader + len);
        writePos_ = writeRing_->wrap(writePos_ + kEventHeader + len + 1);
        publish();
    }
    if (writerLock_) writerLock_->unlock();
}

// ---- reader --------------------------------------------------------------------

// Skips control items; 1 when an entry starts at the read position (its time
// stamp in *time), 0 when the heap holds no entry.
int PickupHeap::peekEntry(uint32_t* time) {
    for (;;) {
        Ring* r = readRing_.load(std::memory_order_acquire);
        if (!r) return 0;
        uint32_t rd = r->read.load(std::memory_order_relaxed);
        uint32_t wr = r->write.load(std::memory_order_acquire);
        if (rd == wr) return 0;
        // Adding the capacity before subtracting keeps the difference right when the write
        // position has wrapped behind the read position.
        uint32_t avail = r->wrap(wr + r->capacity - rd);
        uint8_t c = r->at(rd);
        if (c != 0) {
            ::logError("PickupQueue(peek): Jabber, queue=%p, c=%02X(%c), tail=%u", (void*)this, c,
                     c >= 32 && c < 127 ? c : '.', rd);
            // Moving on by a single byte lets the loop find the next zero mark and pick up the
            // sequence there.
            r->read.store(r->wrap(rd + 1), std::memory_order_release);
            continue;
        }
        if (avail < 2) {
            ::logError("PickupQueue(retrieve): Mark without token (queue empty), queue=%p", (void*)this);
            r->read.store(wr, std::memory_order_release);
            continue;
        }
        uint8_t tok = r->at(rd + 1);
        switch (tok) {
            case TOK_DROP_MALLOC:
            case TOK_DROP_SPACE:
                ::logError(tok == TOK_DROP_MALLOC ? "PickupQueue: Drop, malloc failed, queue=%p"
                                                : "PickupQueue: Drop, short of queue space, queue=%p",
                         (void*)this);
                r->read.store(r->wrap(rd + 2), std::memory_order_release);
                continue;
            case TOK_LINK: {
                if (avail < kLinkRoom) {
                    ::logError("PickupQueue: Short link entry, queue=%p, expected=%u, got=%u", (void*)this, kLinkRoom,
                             avail);
                    r->read.store(wr, std::memory_order_release);
                    continue;
                }
                uint64_t addr = 0;
                for (int i = 0; i < 8; i++) addr |= (uint64_t)r->at(rd + 2 + i) << (8 * i);
                // The address is taken out and readRing_ moved on before the free, since the ring
                // that holds the link is the one released. Later passes of the loop then look at
                // the new ring.
                readRing_.store(reinterpret_cast<Ring*>(addr), std::memory_order_release);
                freeRing(r);
                continue;
            }
            case TOK_LOG:
            case TOK_TEXT:
            case TOK_DATA: {
                unsigned need = tok == TOK_LOG ? kLogHeader : kEventHeader;
                if (avail < need) {
                    ::logError(tok == TOK_LOG ? "PickupHeap: Short log entry" : "PickupHeap: Short event entry");
                    r->read.store(wr, std::memory_order_release);
                    continue;
                }
                uint32_t t = 0;
                for (int i = 0; i < 4; i++) t |= (uint32_t)r->at(rd + 2 + i) << (8 * i);
                *time = t;
                return 1;
            }
            default:
                ::logError("PickupQueue(process): Jabber, queue=%p, token=%02X, tail=%u", (void*)this, tok, rd);
                r->read.store(r->wrap(rd + 2), std::memory_order_release);
                continue;
        }
    }
}

int PickupHeap::headTime(uint32_t& time) {
    bool ended = isEnded();  // read before peeking: an entry written before the end is then seen
    if (peekEntry(&time) == 0) return ended ? -1 : 0;
    return 1;
}

int PickupHeap::hasPrecedingEntry(uint32_t& time) {
    // The caller's time changes only when the head entry is earlier, so passing one variable
    // through several heaps leaves it at the earliest stamp found.
    uint32_t t;
    int r = headTime(t);
    if (r <= 0) return r;
    if (timeAfter(time, t)) {
        time = t;
        return 1;
    }
    return 0;
}

void PickupHeap::consume(TSRDispatchFunc callback, void* context, bool deliver) {
    // Reads the ring without checking for null, an empty ring or a control item, which is why an
    // entry must have been peeked just before on the same thread.
    Ring* r = readRing_.load(std::memory_order_acquire);
    uint32_t rd = r->read.load(std::memory_order_relaxed);
    uint32_t wr = r->write.load(std::memory_order_acquire);
    uint32_t avail = r->wrap(wr + r->capacity - rd);
    uint8_t tok = r->at(rd + 1);
    unsigned header = tok == TOK_LOG ? kLogHeader : kEventHeader;
    unsigned len = r->at(rd + 6) | (unsigned)r->at(rd + 7) << 8;
    uint32_t code;
    short flags;
    if (tok == TOK_LOG) {
        // A log line of type 3 gets the code 0xFF030000, with zero in the sender half.
        code = (0xFF00u + r->at(rd + 8)) << 16;
        flags = -1;
    } else {
        uint32_t sender = r->at(rd + 8) | (uint32_t)r->at(rd + 9) << 8;
        uint32_t receiver = r->at(rd + 10) | (uint32_t)r->at(rd + 11) << 8;
        code = receiver << 16 | sender;
        flags = tok == TOK_TEXT ? (short)-1 : (short)len;
    }
    // An entry that does not wrap is handed out where it lies: its payload
    // (no zero inside: the writers leave them out) is followed by the zero
    // that ends every entry. The read position moves
    // on only after the callback, so the writer cannot reuse those bytes.
    const uint32_t at = r->wrap(rd + header);
    // The strict comparison keeps the ending zero in the same run as the payload, so the callback
    // sees terminated text. Comparing with avail makes sure that this zero has been published.
    if (at + len < r->capacity && header + len < avail && r->bytes[at + len] == 0) {
        if (deliver && callback) callback(context, code, r->bytes + at, flags);
        r->read.store(r->wrap(rd + header + len + 1), std::memory_order_release);
        return;
    }
    // Takes a payload that wraps. In a ring of 1024 with read at 1000, a log text of 30 starts at
    // 1009: 15 bytes come from the end, 15 from the start, and the next read position is 16.
    char text[kLargestRing];
    // Otherwise copy up to len characters in at most two runs, stopping early
    // at a zero byte or at the end of the written data.
    unsigned want = len < avail - header ? len : avail - header;
    unsigned got = 0;
    uint32_t from = at;
    while (got < want) {
        unsigned chunk = want - got;
        if (chunk > r->capacity - from) chunk = r->capacity - from;
        const void* zero = memchr(r->bytes + from, 0, chunk);
        unsigned n = zero ? (unsigned)(static_cast<const uint8_t*>(zero) - (r->bytes + from)) : chunk;
        memcpy(text + got, r->bytes + from, n);
        got += n;
        if (n < chunk) break;
        from = r->wrap(from + n);
    }
    text[got] = 0;
    // A whole entry also takes its ending zero along.
    const bool ended = got == len && header + len < avail && r->at(rd + header + len) == 0;
    // The text is now a private copy, so the ring bytes can be released before the callback. After
    // a short entry the position stops where copying stopped, so a zero found there is looked at
    // as the next mark.
    r->read.store(r->wrap(rd + header + got + (ended ? 1 : 0)), std::memory_order_release);
    if (got < len) {
        ::logError(tok == TOK_DATA ? "PickupHeap: Short data, expected=%u, got=%u"
                                 : "PickupHeap: Short string, expected=%u, got=%u",
                 len, got);
        return;
    }
    if (deliver && callback) callback(context, code, text, flags);
}
