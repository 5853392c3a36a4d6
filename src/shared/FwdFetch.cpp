#include "shared/FwdFetch.h"

#include <cstring>

#include "platform/byteorder.h"
#include "platform/ddenv.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "platform/trace.h"
#include "platform/wraptime.h"
#include "shared/FwdProtocol.h"
#include "shared/TaxiSource.h"

namespace {
// A send that has made no progress for this long gives up: a peer that
// stops reading must not hold the sender forever.
const uint32_t kSendStallUS = 1000000;
// Bytes of the stream: from the read-ahead when there is one (refilled by
// one receive call when empty), else straight from the socket.
long takeBytes(FwdFetch* f, uint8_t* to, size_t length, int* error) {
    // May deliver less than length, so the caller adds up what it gets. With a read-ahead, closure
    // and errors surface only after the bytes already held have been taken.
    if (!f->readAhead) return netRecv(f->socket, to, length, error);
    if (f->aheadAt == f->aheadEnd) {
        long n = netRecv(f->socket, f->readAhead, f->readAheadSize, error);
        if (n <= 0) return n;
        f->aheadAt = 0;
        f->aheadEnd = (size_t)n;
    }
    size_t n = f->aheadEnd - f->aheadAt;
    if (n > length) n = length;
    memcpy(to, f->readAhead + f->aheadAt, n);
    f->aheadAt += n;
    return (long)n;
}

}  // namespace

// Needed after a message even when takeTaxi handed its buffer over: expected and received stay set
// until here, and the next receive would fail as already complete.
void FwdFetch::reset(IDD_ENV* env) {
    if (taxi) ddenv::freeTaxiBuffer(env, taxi);
    taxi = nullptr;
    target = nullptr;
    expected = 0;
    received = 0;
}

int fwd_fetchReceive(IDD_ENV* env, FwdFetch* f, TaxiSource* source) {
    TracePrinter tp(env, "FwdFetch~receive");
    if (f->complete()) {
        tp.logFatal("%s: Invocation with fully received message", f->owner);
        return 255;
    }
    if (!f->inProgress()) {
        f->target = f->staticBuffer;
        f->expected = 0;
        f->received = 0;
    }
    for (;;) {
        // Until the header is in, expect the header.
        uint16_t want = f->expected ? f->expected : (uint16_t)fwdproto::HEADER_SIZE;
        int error = 0;
        long n = takeBytes(f, f->target + f->received, (size_t)(want - f->received), &error);
        if (n < 0) {
            if (netWouldBlock(error) || netIsInterrupt(error)) return 0;
            if (netIsConnectionReset(error)) {
                if (!f->inProgress()) return 2;
                tp.logError("%s: Reset with partial reception", f->owner);
                return 255;
            }
            tp.logFatal("%s: recv() failed, error=%d", f->owner, error);
            return 255;
        }
        if (n == 0) {
            if (f->inProgress()) tp.logInfo("%s: Closed with partial reception", f->owner);
            return 1;
        }
        f->received = (uint16_t)(f->received + n);
        if (f->received < want) return 0;
        if (f->expected) return 0;  // the whole message is in

        uint16_t totalSize = getBE16(f->staticBuffer);
        if (totalSize < fwdproto::HEADER_SIZE) {
            tp.logFatal("%s: Invalid message, totalSize=%u", f->owner, totalSize);
            return 255;
        }
        f->expected = totalSize;
        if (totalSize == fwdproto::HEADER_SIZE) return 0;
        if (source) {
            if (f->taxi) {
                tp.logFatal("%s: Taxi buffer already allocated", f->owner);
                return 255;
            }
            TaxiSource::AllocStep failed;
            IDD_TAXI_BUFFER* b = source->allocBuffer(env, totalSize, &failed);
            if (!b) {
                if (failed == TaxiSource::ALLOC_BUFFER)
                    tp.logError("%s: allocTaxiBuffer(packet, %u) failed", f->owner, totalSize);
                else
                    tp.logError("%s: TaxiSource increment failed", f->owner);
                return 255;
            }
            b->length = totalSize;
            memcpy(b->data, f->staticBuffer, fwdproto::HEADER_SIZE);
            f->taxi = b;
            f->target = b->data;
        } else if (totalSize > FwdFetch::STATIC_SIZE) {
            tp.logFatal("%s: Size exceeds static buffer, totalSize=%u", f->owner, totalSize);
            return 255;
        }
        // Go on: the rest may already be there.
    }
}

// After -1, part of the message may already be on the stream, so the connection can no longer
// carry messages in frame.
int fwd_fetchSend(IDD_ENV* env, FwdFetch* f, const uint8_t* data, size_t length) {
    size_t sent = 0;
    int attempts = 0;
    bool stalled = false;
    uint32_t stallStart = 0;
    while (sent < length) {
        attempts++;
        int error = 0;
        long n = netSendStream(f->socket, data + sent, length - sent, &error);
        if (n > 0) {
            sent += (size_t)n;
            stalled = false;
            continue;
        }
        if (n < 0 && !netWouldBlock(error) && !netIsInterrupt(error)) {
            TracePrinter tp(env, "FwdFetch~send");
            tp.logFatal("%s: send() failed, error=%d", f->owner, error);
            return -1;
        }
        if (n == 0) {
            TracePrinter tp(env, "FwdFetch~send");
            tp.logFatal("%s: send() length mismatch, rc=%u, len=%u", f->owner, (unsigned)sent, (unsigned)length);
            return -1;
        }
        // The stall is timed from the first refused attempt since the last progress, and any byte
        // sent ends it. A slow peer that keeps reading may therefore take longer than a second in
        // total.
        uint32_t now = ddenv::getClockUS(env);
        if (!stalled) {
            stalled = true;
            stallStart = now;
        } else if (timeElapsed(now, stallStart, kSendStallUS)) {
            TracePrinter tp(env, "FwdFetch~send");
            tp.logError("%s: send() stalled, sent=%u, len=%u", f->owner, (unsigned)sent, (unsigned)length);
            return -1;
        }
        // attempts also counts successful sends and is not set back by progress.
        if (attempts > 16)
            sleepUS(100);
        else
            threadYield();
    }
    return attempts;
}
