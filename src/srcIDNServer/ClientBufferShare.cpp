#include "srcIDNServer/ClientBufferShare.h"

#include <new>

#include "platform/memsan.h"
#include "platform/trace.h"

namespace {
int share_getIFVersion(IDD_TAXI_SOURCE*) { return IDD_IF_VERSION; }
}  // namespace


ClientBufferShare::ClientBufferShare(TaxiSource* feed, std::atomic<uint32_t>* heldTotal)
    : feed_(feed), heldTotal_(heldTotal) {
    static const TAXI_SOURCE_FUNC_TABLE table = {
        nullptr, nullptr, share_getIFVersion, &ClientBufferShare::incCount, &ClientBufferShare::decCount,
    };
    iface_.funcs = &table;
    iface_.bufferCount = 1;  // the connection's own count
}

ClientBufferShare* ClientBufferShare::create(TaxiSource* feed, std::atomic<uint32_t>* heldTotal) {
    void* memory = MEM_MALLOC(sizeof(ClientBufferShare), "ClientBufferShare");
    if (!memory) return nullptr;
    return new (memory) ClientBufferShare(feed, heldTotal);
}

void ClientBufferShare::release(IDD_ENV*) { drop(); }

uint32_t ClientBufferShare::drop() {
    uint32_t before = __atomic_fetch_sub(&iface_.bufferCount, 1, __ATOMIC_ACQ_REL);
    if (before == 1) {
        this->~ClientBufferShare();
        MEM_FREE(this);
    }
    return before;
}

void ClientBufferShare::take(IDD_TAXI_BUFFER* buffer) {
    __atomic_fetch_add(&iface_.bufferCount, 1, __ATOMIC_RELAXED);
    heldTotal_->fetch_add(1, std::memory_order_relaxed);
    buffer->source = &iface_;
}

int ClientBufferShare::incCount(IDD_TAXI_SOURCE* source, IDD_ENV* env) {
    // A copy of a buffer the share holds: the share is alive (the buffer
    // holds a count), and so is the feed.
    ClientBufferShare* share = reinterpret_cast<ClientBufferShare*>(source);
    if (share->feed_->incBufferCount(env, true) != 0) return -1;
    __atomic_fetch_add(&share->iface_.bufferCount, 1, __ATOMIC_RELAXED);
    share->heldTotal_->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t ClientBufferShare::decCount(IDD_TAXI_SOURCE* source, IDD_ENV* env) {
    ClientBufferShare* share = reinterpret_cast<ClientBufferShare*>(source);
    // The feed first: the share may be gone once its own count drops.
    share->heldTotal_->fetch_sub(1, std::memory_order_relaxed);
    share->feed_->decBufferCount(env);
    return share->drop();
}
