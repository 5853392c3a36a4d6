/*
 * Checks the queue that sorts message buffers by a 32-bit microsecond timestamp. The fixture makes
 * buffers with chosen timestamps and reads the queue back through its links. Buffers taken out by
 * a test are freed by that test, and whatever is left goes through discard().
 */
#include <vector>

#include "shared/MeldQueue.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

class MeldQueueTest : public ManagerTest {
protected:
    // The origin carries the timestamp, so a log line about a dropped message can be traced to its
    // buffer.
    IDD_TAXI_BUFFER* msg(uint32_t ts, uint16_t len = 10) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, len);
        b->timestampUS = ts;
        snprintf(b->origin, sizeof b->origin, "peer<%u>", ts);
        return b;
    }
    // Follows the queueNext links without removing anything, so the queue can be checked again
    // afterwards.
    std::vector<IDD_TAXI_BUFFER*> order(MeldQueue& q) {
        std::vector<IDD_TAXI_BUFFER*> v;
        for (IDD_TAXI_BUFFER* b = q.head(); b; b = b->queueNext) v.push_back(b);
        return v;
    }
};

}  // namespace

TEST_F(MeldQueueTest, OrdersByTimestampAndKeepsArrivalOrderOfEquals) {
    MeldQueue q(10000);
    IDD_TAXI_BUFFER *a = msg(10), *b = msg(30), *c = msg(20), *d = msg(20);
    for (auto* x : {a, b, c, d}) q.enqueue(env(), x);
    // c and d share timestamp 20 and keep their order of arrival, between 10 and 30. Four buffers
    // of 10 bytes make the 40 counted below.
    EXPECT_EQ(order(q), (std::vector<IDD_TAXI_BUFFER*>{a, c, d, b}));
    EXPECT_EQ(q.count(), 4u);
    EXPECT_EQ(q.bytes(), 40u);
    EXPECT_FALSE(q.dequeueFirst(c)) << "not the head";
    EXPECT_EQ(q.count(), 4u);
    q.dequeue(d);  // from the middle
    EXPECT_EQ(d->queuePrev, nullptr);
    EXPECT_TRUE(q.dequeueFirst(a));
    EXPECT_EQ(order(q), (std::vector<IDD_TAXI_BUFFER*>{c, b}));
    ddenv::freeTaxiBuffer(env(), a);
    ddenv::freeTaxiBuffer(env(), d);
    q.discard(env());
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.count(), 0u);
}

TEST_F(MeldQueueTest, OrderHoldsAcrossTheClockWrap) {
    MeldQueue q(10000);
    // Plain unsigned comparison would put 0x100 first. The wrapped difference 0x00000100 -
    // 0xFFFFFF00 is 0x200, so late lies 512 us after early.
    IDD_TAXI_BUFFER *late = msg(0x00000100), *early = msg(0xFFFFFF00);
    q.enqueue(env(), late);
    q.enqueue(env(), early);
    EXPECT_EQ(order(q), (std::vector<IDD_TAXI_BUFFER*>{early, late}));
    q.discard(env());
}

TEST_F(MeldQueueTest, LateCheckDropsOnlyMessagesBeforeTheFetchTime) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    MeldQueue q(10000);
    q.enqueue(env(), msg(6000));
    IDD_TAXI_BUFFER* early = msg(100);
    q.enqueue(env(), early);
    EXPECT_EQ(q.head(), early) << "no late check yet";
    q.dequeue(early);
    ddenv::freeTaxiBuffer(env(), early);
    q.setFetchTime(5000);
    // 4000 is 1000 us before the fetch time of 5000, so the message is dropped and only the one at
    // 6000 stays.
    q.enqueue(env(), msg(4000));
    EXPECT_EQ(q.count(), 1u);
    EXPECT_NE(w.joined().find("peer<4000>: Late channel message (1000 us), dropped"), std::string::npos)
        << w.joined();
    // 5500 is after the fetch time, so it is accepted although it goes ahead of the waiting 6000.
    IDD_TAXI_BUFFER* ok = msg(5500);
    q.enqueue(env(), ok);
    EXPECT_EQ(q.head(), ok);
    q.discard(env());
    // A timestamp of 1 would be far too late for the fetch time of 5000 if that still applied.
    IDD_TAXI_BUFFER* again = msg(1);
    q.enqueue(env(), msg(6000));
    q.enqueue(env(), again);
    EXPECT_EQ(q.head(), again) << "discard disarms the late check";
    q.discard(env());
}

TEST_F(MeldQueueTest, FullOnceTheSpanReachesTheLimit) {
    MeldQueue q(10000);
    EXPECT_FALSE(q.isFull());
    q.enqueue(env(), msg(0));
    // The span runs from the oldest to the newest timestamp: 9999 - 0 is just under the limit, and
    // 10000 - 0 reaches it.
    IDD_TAXI_BUFFER* t = msg(9999);
    q.enqueue(env(), t);
    EXPECT_FALSE(q.isFull());
    q.enqueue(env(), msg(10000));
    EXPECT_TRUE(q.isFull());
    q.discard(env());
}

TEST_F(MeldQueueTest, LinkedBufferIsReported) {
    MeldQueue q(10000);
    IDD_TAXI_BUFFER* b = msg(5);
    IDD_TAXI_BUFFER fake{};
    // Enqueueing expects a buffer with no links. The fault text shows the null link first and then
    // the one set here.
    b->queueNext = &fake;
    q.enqueue(env(), b);
    EXPECT_NE(takeFault().find("Buffer linked (nil) 0x"), std::string::npos);
    q.discard(env());
}
