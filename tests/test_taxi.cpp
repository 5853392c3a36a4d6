/*
 * Checks how message buffers are taken from size-classed blocks, recycled, counted against their
 * source and handed from one thread to another through a queue. Some tests go through the ddenv
 * calls, while the cache and pool concurrency tests drive a pool of their own, with or without a
 * cache per thread. A freed block serves the next request of its class; a cache has to be flushed
 * before its pool is finished, so that its blocks reach the shared lists. The queue tests use
 * made-up pointers and compare heap statistics to see when segments are allocated and released.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "Tessara/TaxiPool.h"
#include "shared/TaxiQueue.h"
#include "shared/TaxiSource.h"
#include "support/TestSupport.h"

class TaxiTest : public ManagerTest {};

// The sizes sit around class borders. A block gives up 232 bytes to overhead, so 792 + 232 = 1024
// still fits the first class, while 793 moves on to 2048.
TEST_F(TaxiTest, RequestsGoToTheFirstClassThatFits) {
    struct Case {
        unsigned size;
        uint32_t capacity;
    } cases[] = {{0, 1024}, {792, 1024}, {793, 2048}, {1816, 2048}, {1817, 4096}, {16152, 16384},
                 {16153, 32768}, {65280, 65536}};
    for (const Case& c : cases) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, (unsigned short)c.size);
        ASSERT_NE(b, nullptr) << c.size;
        EXPECT_EQ(TaxiPool::blockCapacity(b), c.capacity) << c.size;
        EXPECT_EQ(b->length, c.size);
        EXPECT_EQ(b->recordSize, sizeof(IDD_TAXI_BUFFER));
        EXPECT_EQ(taxiTransportSize(b), 40u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % 8, 0u);
        // The whole message fits inside the block.
        b->data[c.size ? c.size - 1 : 0] = 0xAB;
        ddenv::freeTaxiBuffer(env(), b);
    }
    // 65281 + 232 would still fit into 65536 bytes, so the refusal comes from a length limit of
    // 65280 that is tighter than the room in the block.
    EXPECT_EQ(ddenv::allocTaxiBuffer(env(), nullptr, 65281), nullptr);
}

TEST_F(TaxiTest, FreedBlocksAreReusedWithoutHeapCalls) {
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, 100);
    ddenv::freeTaxiBuffer(env(), b);
    // The round trip above already took the block from the heap, so the statistics start with a
    // free block at hand. 500 bytes fall into the same class as 100, which is why each pass gets b
    // again.
    MemSanStats before, after;
    ms_getStats(&before);
    for (int i = 0; i < 100; i++) {
        IDD_TAXI_BUFFER* again = ddenv::allocTaxiBuffer(env(), nullptr, 500);
        EXPECT_EQ(again, b);
        EXPECT_EQ(again->timestampUS, 0u) << "the record is cleared";
        // The leftover value lets the next pass prove that allocation clears the record, rather
        // than finding memory that happened to be zero.
        again->timestampUS = 99;
        ddenv::freeTaxiBuffer(env(), again);
    }
    ms_getStats(&after);
    EXPECT_EQ(after.heapCalls, before.heapCalls);
}

TEST(TaxiCacheTest, FullCacheHandsHalfBackAndFlushEmptiesIt) {
    TaxiPool pool;
    TaxiCache cache{};
    std::vector<IDD_TAXI_BUFFER*> out;
    for (unsigned i = 0; i < TaxiCache::kDepth + 1; i++) out.push_back(pool.allocBuffer(10, &cache));
    for (IDD_TAXI_BUFFER* b : out) pool.freeBuffer(b, &cache);
    // The first kDepth frees fill the cache; the last one finds it full, so half goes to the
    // shared lists before the block is stored. A depth of 8 would give 8 - 4 + 1 = 5.
    EXPECT_EQ(cache.count[0], TaxiCache::kDepth / 2 + 1);
    // The blocks handed back are served to a thread without a cache.
    std::set<IDD_TAXI_BUFFER*> fromList;
    for (unsigned i = 0; i < TaxiCache::kDepth / 2; i++) fromList.insert(pool.allocBuffer(10));
    for (IDD_TAXI_BUFFER* b : fromList) EXPECT_NE(std::find(out.begin(), out.end(), b), out.end());
    for (IDD_TAXI_BUFFER* b : fromList) pool.freeBuffer(b);
    // The lists know nothing of blocks still held in a cache, and fini() is expected to release
    // all kDepth + 1 of them, so the flush has to come first.
    pool.flushCache(&cache);
    EXPECT_EQ(cache.count[0], 0u);
    MemSanStats s0, s1;
    ms_getStats(&s0);
    pool.fini();
    ms_getStats(&s1);
    EXPECT_EQ(s0.blocks - s1.blocks, TaxiCache::kDepth + 1) << "every block is back in the lists";
}

TEST_F(TaxiTest, RoutingHandleIsReportedAndBlockStillRecycled) {
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, 10);
    // A handle still set at free time leads to a message on stdout, but the block goes back to the
    // pool all the same: the next allocation returns b.
    b->routingHandle = b;
    StdoutCapture cap;
    ddenv::freeTaxiBuffer(env(), b);
    EXPECT_NE(cap.text().find("TaxiPool|freeBuffer: Buffer 0x"), std::string::npos);
    EXPECT_EQ(ddenv::allocTaxiBuffer(env(), nullptr, 10), b);
    ddenv::freeTaxiBuffer(env(), b);
}

TEST_F(TaxiTest, SourceCountsBuffersUnderWay) {
    TaxiSource src;
    // Through the table a count of 0 is refused: the source has nothing under way.
    EXPECT_EQ(ddenv::allocTaxiBuffer(env(), src.iface(), 10), nullptr);
    EXPECT_NE(takeFault().find("{CR(-1)|TaxiSource~incBufferCount} Invalid buffer count"), std::string::npos);

    // A producer counts its own buffers up from 0.
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, 10);
    // Passing false lets the count leave 0, which the table path above refuses. Freeing b later
    // gives this unit back through b->source.
    ASSERT_EQ(src.incBufferCount(env(), false), 0);
    b->source = src.iface();
    b->timestampUS = 1234;
    b->arrivalUS = 55;
    b->producerWord = 7;
    strcpy(b->origin, "127.0.0.1");
    // The derived buffer takes over source, times, producer word and origin, but has its own
    // length. It also raises the source's count, which works because b already keeps it at 1.
    IDD_TAXI_BUFFER* derived = ddenv::allocTaxiBufferFrom(env(), b, 20);
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(src.getBufferCount(), 2u);
    EXPECT_EQ(derived->source, src.iface());
    EXPECT_EQ(derived->timestampUS, 1234u);
    EXPECT_EQ(derived->arrivalUS, 55u);
    EXPECT_EQ(derived->producerWord, 7u);
    EXPECT_STREQ(derived->origin, "127.0.0.1");
    EXPECT_EQ(derived->length, 20);
    ddenv::freeTaxiBuffer(env(), b);
    ddenv::freeTaxiBuffer(env(), derived);
    EXPECT_EQ(src.getBufferCount(), 0u);
    EXPECT_EQ(takeFault(), "");

    // One decrement too many is reported and the count stays at 0 instead of wrapping round to the
    // largest unsigned value.
    EXPECT_EQ(src.decBufferCount(env()), 0u);
    EXPECT_NE(takeFault().find("{CR(-1)|TaxiSource~decBufferCount} Buffer count mismatch"), std::string::npos);
    EXPECT_EQ(src.getBufferCount(), 0u);
}

TEST_F(TaxiTest, FreeWithoutSourceTouchesNoCount) {
    // Another producer has a buffer under way: freeing a buffer of no
    // producer leaves its count alone.
    TaxiSource src;
    IDD_TAXI_BUFFER* counted = ddenv::allocTaxiBuffer(env(), nullptr, 10);
    ASSERT_EQ(src.incBufferCount(env(), false), 0);
    counted->source = src.iface();
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->source, nullptr);
    ddenv::freeTaxiBuffer(env(), b);
    EXPECT_EQ(src.getBufferCount(), 1u);
    EXPECT_EQ(env()->faultCode, 0);
    // This free does reach the source, because the buffer carries it, and takes the count from 1
    // to 0.
    ddenv::freeTaxiBuffer(env(), counted);
    EXPECT_EQ(src.getBufferCount(), 0u);
    EXPECT_EQ(takeFault(), "");
}

namespace {
// Fake buffers: the queue only stores pointers with the lowest bit clear.
IDD_TAXI_BUFFER* fake(uintptr_t i) { return reinterpret_cast<IDD_TAXI_BUFFER*>((i + 1) * 8); }
}  // namespace

TEST(TaxiQueueTest, GrowsInDoublingSegmentsAndKeepsOrder) {
    MemSanStats s0, s1;
    ms_getStats(&s0);
    {
        TaxiQueue q(16, 1024);
        EXPECT_TRUE(q.isEmpty());
        // Null is accepted but not stored, as dequeue() returns null for an empty queue. Address 9
        // below is refused because its lowest bit is set.
        EXPECT_TRUE(q.enqueue(nullptr));
        EXPECT_TRUE(q.isEmpty());
        EXPECT_FALSE(q.enqueue(reinterpret_cast<IDD_TAXI_BUFFER*>(uintptr_t(9))));
        // Segments of 16, 32, 64 ... 1024, 1024: each holds capacity - 2 buffers plus the link.
        const unsigned n = 14 + 30 + 62 + 126 + 254 + 510 + 1022 + 100;
        // The first seven segments take 2018 of the 2118 buffers. The last 100 go to an eighth,
        // which stays at 1024 slots because that is the largest capacity.
        for (unsigned i = 0; i < n; i++) ASSERT_TRUE(q.enqueue(fake(i))) << i;
        ms_getStats(&s1);
        EXPECT_EQ(s1.blocks - s0.blocks, 8u);
        // A segment costs 8 bytes on top of its 8-byte slots: 64 + 8 * 3056 = 24512 bytes in all.
        EXPECT_EQ(s1.bytes - s0.bytes,
                  8u * 8 + 8u * (16 + 32 + 64 + 128 + 256 + 512 + 1024 + 1024));
        for (unsigned i = 0; i < n; i++) ASSERT_EQ(q.dequeue(), fake(i)) << i;
        EXPECT_EQ(q.dequeue(), nullptr);
        EXPECT_TRUE(q.isEmpty());
        ms_getStats(&s1);
        // The segment in use stays with the queue even when empty and is released by the
        // destructor at the closing brace.
        EXPECT_EQ(s1.blocks - s0.blocks, 1u) << "finished segments are released";
    }
    ms_getStats(&s1);
    EXPECT_EQ(s1.blocks, s0.blocks);
}

TEST(TaxiQueueTest, SegmentIsReusedAsRingWhileConsumerKeepsUp) {
    MemSanStats s0, s1;
    TaxiQueue q(16, 1024);
    // The first enqueue allocates the first segment, not the constructor, so one round trip has to
    // come before the statistics are read.
    q.enqueue(fake(0));
    q.dequeue();
    ms_getStats(&s0);
    // 2000 buffers pass through a segment that holds 14. At most two wait at a time, so slots are
    // reused and no new segment is needed.
    for (unsigned i = 0; i < 1000; i++) {
        ASSERT_TRUE(q.enqueue(fake(i)));
        ASSERT_TRUE(q.enqueue(fake(i + 1)));
        ASSERT_EQ(q.dequeue(), fake(i));
        ASSERT_EQ(q.dequeue(), fake(i + 1));
    }
    ms_getStats(&s1);
    EXPECT_EQ(s1.heapCalls, s0.heapCalls);
}

TEST(TaxiQueueTest, CapacitiesAreClamped) {
    // (8, 4): the first segment has 16 slots; a largest capacity below the
    // requested first one makes that request (8) the largest, so later segments have 8.
    TaxiQueue q(8, 4);
    MemSanStats s0, s1;
    ms_getStats(&s0);
    // The first segment takes 14 buffers and the 8-slot ones 6 each, so the other 15 need three
    // more: 6 + 6 + 3. That makes 136 + 3 * 72 = 352 bytes.
    for (unsigned i = 0; i < 14 + 14 + 1; i++) ASSERT_TRUE(q.enqueue(fake(i)));
    ms_getStats(&s1);
    EXPECT_EQ(s1.bytes - s0.bytes, (8 + 8u * 16) + 3u * (8 + 8u * 8));
    while (q.dequeue()) {
    }
}

TEST(TaxiQueueConcurrency, ProducerAndConsumerKeepOrder) {
    TaxiQueue q(16, 1024);
    const uintptr_t n = 200000;
    std::thread producer([&] {
        // The index moves on only after a successful enqueue, so a refused buffer is offered again
        // and the sequence has no gaps.
        for (uintptr_t i = 0; i < n;) {
            if (q.enqueue(fake(i)))
                i++;
            else
                std::this_thread::yield();
        }
    });
    uintptr_t expect = 0;
    while (expect < n) {
        IDD_TAXI_BUFFER* b = q.dequeue();
        // Null means that nothing is ready yet, not that the producer is done. It can't be a
        // stored buffer, since fake(0) is already address 8.
        if (!b) continue;
        ASSERT_EQ(b, fake(expect));
        expect++;
    }
    producer.join();
    EXPECT_TRUE(q.isEmpty());
}

TEST(TaxiPoolConcurrency, ThreadsAllocateAndFreeSameClassesWithoutSharingBlocks) {
    TaxiPool pool;
    std::atomic<bool> bad{false};
    // Odd threads keep a cache of their own, even threads go to the lists directly.
    auto worker = [&](uint8_t tag) {
        TaxiCache cacheStore{};
        TaxiCache* cache = (tag & 1) ? &cacheStore : nullptr;
        std::vector<IDD_TAXI_BUFFER*> held;
        for (int round = 0; round < 3000; round++) {
            for (int k = 0; k < 4; k++) {
                // Sizes 100, 1000, 1900 and 2800 need blocks of 1024, 2048, 4096 and 4096 bytes,
                // so the threads compete for three classes.
                IDD_TAXI_BUFFER* b = pool.allocBuffer(100 + 900 * (unsigned)k, cache);
                if (!b) continue;
                // Each thread fills its blocks with its own tag. If two threads held one block at
                // once, the sampling below could read the other's tag.
                memset(b->data, tag, b->length);
                held.push_back(b);
            }
            for (IDD_TAXI_BUFFER* b : held) {
                for (unsigned i = 0; i < b->length; i += 97)
                    if (b->data[i] != tag) bad = true;
                pool.freeBuffer(b, cache);
            }
            held.clear();
        }
        // cacheStore ends with the thread, so its blocks have to reach the lists here, before
        // fini() runs. Even threads pass null.
        pool.flushCache(cache);
    };
    std::vector<std::thread> threads;
    for (uint8_t t = 1; t <= 4; t++) threads.emplace_back(worker, t);
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad.load());
    pool.fini();
}
