/*
 * Exercises the path that log lines, host posts and data events take from the thread that writes
 * them to the thread that dispatches them. Cases built on a manager write through an environment,
 * a TracePrinter or a thread's own heap, then call runDispatch with collect, which copies code,
 * text and flags for checking. Writers must be done, and a short sleep must pass, before a drain
 * can be expected to be complete. The ring cases leave the manager out and drive one PickupHeap by
 * pairing hasPrecedingEntry with dispatchPeeked. An entry's code carries the receiver in its upper
 * 16 bits and a parameter in the lower 16.
 */
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "Tessara/PickupHeap.h"
#include "support/TestSupport.h"

namespace {

// A copy of one dispatched entry, so that checks can run after the callback has returned. In the
// cases below flags is -1 for text and the byte count for data events.
struct Entry {
    unsigned code;
    std::string text;
    short flags;
};

// Reads data as a zero-terminated string, so the text alone would not show bytes behind a zero;
// the cases check flags for the length as well. ctx has to be a vector of Entry.
void collect(void* ctx, unsigned code, void* data, short flags) {
    static_cast<std::vector<Entry>*>(ctx)->push_back({code, static_cast<const char*>(data), flags});
}

// Calls runDispatch until it answers false and returns what came out during this call. With
// writers still running, entries can stay behind for the next call.
std::vector<Entry> dispatchAll(TSRManager* mgr) {
    std::vector<Entry> got;
    sleepUS(2000);  // entries stamped at the dispatcher's now wait for a later call
    while (mgr->runDispatch(collect, &got)) {
    }
    return got;
}

class HostLogTest : public ManagerTest {
protected:
    HostLogTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(26)) {}
};

}  // namespace

TEST_F(ManagerTest, PostToHostReceiverComesBackThroughDispatch) {
    TSRErr err;
    tsrErr_init(&err);
    EXPECT_EQ(mgr()->remotePost(&err, 0x8001, "{\"jsonrpc\":\"2.0\"}"), 1);
    std::vector<Entry> got = dispatchAll(mgr());
    ASSERT_EQ(got.size(), 1u);
    // The receiver moves to the upper half and a plain post leaves the lower half zero: 0x8001
    // becomes 0x80010000.
    EXPECT_EQ(got[0].code, 0x8001u << 16);
    EXPECT_EQ(got[0].text, "{\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(got[0].flags, -1);
    // A dispatched entry is consumed, so a further call has nothing to hand out.
    EXPECT_FALSE(mgr()->runDispatch(collect, &got));
}

TEST_F(ManagerTest, RemoteCallsToMissingObjectsFailWithText) {
    TSRErr err;
    tsrErr_init(&err);
    int rc = mgr()->remoteCall(&err, 0x7FFF, "{}", nullptr, nullptr);
    EXPECT_LT(rc, 0);
    // This has to be an ASSERT: building a std::string from a null pointer in the next line would
    // be undefined.
    ASSERT_NE(tsrErr_getMessage(&err), nullptr);
    EXPECT_NE(std::string(tsrErr_getMessage(&err)).find("Call on unassigned objectID 32767"), std::string::npos);
    // err still holds the first failure here; the second call has to leave its own text in it.
    rc = mgr()->remoteCall(&err, 0, "{}", nullptr, nullptr);
    EXPECT_LT(rc, 0);
    ASSERT_NE(tsrErr_getMessage(&err), nullptr);
    EXPECT_NE(std::string(tsrErr_getMessage(&err)).find("Invalid receiver RLA 0"), std::string::npos);
    tsrErr_reset(&err);
}

TEST_F(ManagerTest, DataEventsLeaveOutZeroBytes) {
    const char data[] = {'a', 0, 'b', 0, 0, 'c'};
    EXPECT_EQ(ddenv::remotePost(env(), 0x9000, 0x0042, data, sizeof data), 1);
    std::vector<Entry> got = dispatchAll(mgr());
    ASSERT_EQ(got.size(), 1u);
    // The shift binds before the or, so receiver 0x9000 with parameter 0x42 gives 0x90000042.
    EXPECT_EQ(got[0].code, 0x9000u << 16 | 0x42u);
    EXPECT_EQ(got[0].text, "abc");
    // Three of the six bytes are zero, so the count that arrives is 3 and not the 6 that were
    // posted.
    EXPECT_EQ(got[0].flags, 3);
}

TEST_F(HostLogTest, LogLinesArriveWithTheirTypeReceiver) {
    {
        TracePrinter tp(env(), "Host~test");
        tp.logWarn("careful %d", 1);
        tp.logInfo("fyi");
        tp.logError("bad");
    }
    std::vector<Entry> got = dispatchAll(mgr());
    ASSERT_EQ(got.size(), 3u);
    // The log type selects the receiver: 0xFF03 for the warning, 0xFF01 for the info line, 0xFF02
    // for the error. The entries keep the order of the calls, not an order by type.
    EXPECT_EQ(got[0].code, 0xFF03u << 16);
    EXPECT_EQ(got[0].flags, -1);
    EXPECT_NE(got[0].text.find("W::] careful 1"), std::string::npos);
    EXPECT_EQ(got[1].code, 0xFF01u << 16);
    EXPECT_EQ(got[2].code, 0xFF02u << 16);
    EXPECT_NE(got[2].text.find("{Host~test} bad"), std::string::npos);
}

TEST_F(HostLogTest, GrowingQueueLosesNothingAndKeepsOrder) {
    TracePrinter tp(env(), "Host~flood");
    // Nothing is dispatched during this loop, so the queue has to hold all 3000 lines at once.
    for (int i = 0; i < 3000; i++) tp.logInfo("line %04d %s", i, "padding-padding-padding");
    std::vector<Entry> got = dispatchAll(mgr());
    ASSERT_EQ(got.size(), 3000u);
    // Samples indexes 0, 499, 998 and so on up to 2994. One lost or swapped line ahead of a sample
    // would put a different number at its index.
    for (int i = 0; i < 3000; i += 499) {
        char want[32];
        snprintf(want, sizeof want, "line %04d", i);
        EXPECT_NE(got[i].text.find(want), std::string::npos) << i;
    }
}

TEST_F(HostLogTest, HeapStopsAtItsByteLimitAndReportsTheDroppedEntries) {
    // A host that does not dispatch while lines keep coming: the heap stops
    // at its limit, and once dispatch has caught up the next line brings
    // the count of what was dropped. Nothing is lost without being counted.
    const unsigned kLines = 40000;  // about 5 MB of lines
    MemSanStats before, after;
    ms_getStats(&before);
    {
        TracePrinter tp(env(), "Host~flood");
        for (unsigned i = 0; i < kLines; i++) tp.logInfo("line %05u %s", i, "padding-padding-padding-padding-padding-padding-padding-padding-padding");
    }
    ms_getStats(&after);
    // Measured before dispatch, while the heap is still full. The 65536 bytes leave room for other
    // allocations made in the meantime.
    EXPECT_LE(after.bytes, before.bytes + PickupHeap::kMaxBytes + 65536) << "the heap keeps to its limit";
    std::vector<Entry> got = dispatchAll(mgr());
    unsigned lines = (unsigned)got.size();
    EXPECT_LT(lines, kLines);
    {
        TracePrinter tp(env(), "Host~flood");
        tp.logInfo("after");
    }
    got = dispatchAll(mgr());
    // One new line brings two entries: first the warning with the drop count, then the line
    // itself.
    ASSERT_EQ(got.size(), 2u);
    size_t at = got[0].text.find("PickupHeap|Dispatch: ");
    ASSERT_NE(at, std::string::npos) << got[0].text;
    EXPECT_EQ(got[0].code, 0xFF03u << 16) << "a warning";
    // 21 is the length of "PickupHeap|Dispatch: ", so parsing starts at the count, and strtoul
    // stops at the first character that is not a digit.
    unsigned dropped = (unsigned)strtoul(got[0].text.c_str() + at + 21, nullptr, 10);
    EXPECT_EQ(lines + dropped, kLines);
    EXPECT_NE(got[1].text.find("after"), std::string::npos);
}

namespace {
// Arguments of one writer thread. The thread keeps pointers into it, so it must stay alive until
// ack is nonzero.
struct Writer {
    std::atomic<int>* done;
    int ack = 0;
    const char* word;
    int delayUS;
};
void writerThread(IDD_ENV* env, int, void* p) {
    Writer* w = static_cast<Writer*>(p);
    // The delay comes before the log call, so it moves the entry's stamp: "second" is written
    // about 30 ms after its thread starts.
    sleepUS(w->delayUS);
    TracePrinter tp(env, "W~run");
    tp.logInfo("%s", w->word);
    w->done->fetch_add(1);
    ddenv::setThreadEndAck(env, &w->ack, 1);
}
}  // namespace

TEST_F(HostLogTest, EntriesOfSeveralHeapsMergeInTimeOrderAndEndedHeapsAreFreed) {
    std::atomic<int> done{0};
    // The later writer starts first, so its heap sits further down the list.
    Writer late{&done, 0, "second", 30000};
    Writer early{&done, 0, "first", 0};
    ASSERT_EQ(ddenv::createDetachedThread(env(), writerThread, &late), 0);
    ASSERT_EQ(ddenv::createDetachedThread(env(), writerThread, &early), 0);
    // Both threads must have ended before memory is measured, since heaps that are still in use
    // would not be freed by dispatch.
    while (__atomic_load_n(&late.ack, __ATOMIC_SEQ_CST) == 0 || __atomic_load_n(&early.ack, __ATOMIC_SEQ_CST) == 0)
        sleepUS(1000);
    MemSanStats before, after;
    ms_getStats(&before);
    std::vector<Entry> got = dispatchAll(mgr());
    std::vector<std::string> words;
    // Other log lines may arrive as well, so entries are picked by their message and cut to the
    // part after "] ".
    for (const Entry& e : got)
        if (e.text.find("] first") != std::string::npos || e.text.find("] second") != std::string::npos)
            words.push_back(e.text.substr(e.text.find("] ") + 2));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "first");
    EXPECT_EQ(words[1], "second");
    // One more dispatch after the last entry went out, so that ended and emptied heaps have been
    // released before memory is measured again.
    mgr()->runDispatch(collect, &got);
    ms_getStats(&after);
    EXPECT_EQ(before.blocks - after.blocks, 4u) << "two heaps and their rings are freed";
}

namespace {
// Writes log entries with given stamps (microseconds after base) into its
// own heap, then waits until the test lets it end.
struct StampWriter {
    uint32_t base;
    std::vector<std::pair<uint32_t, const char*>> entries;
    // Keeps the thread alive, and with it the heap in use, while the test dispatches.
    std::atomic<int>* release;
    std::atomic<int> written{0};
    int ack = 0;
};
void stampThread(IDD_ENV* env, int, void* p) {
    StampWriter* w = static_cast<StampWriter*>(p);
    // Bypasses TracePrinter so that the stamp is the given one and not the clock's. The offsets of
    // one writer must ascend, as they would with a real clock.
    for (auto& e : w->entries) env->pickupHeap->writeLog(w->base + e.first, LOGLINE_INFO, e.second);
    w->written.store(1);
    while (!w->release->load()) sleepUS(1000);
    ddenv::setThreadEndAck(env, &w->ack, 1);
}
}  // namespace

TEST_F(HostLogTest, InterleavedStampsOfSeveralHeapsComeOutInTimeOrder) {
    std::atomic<int> release{0};
    // Lies 100 ms in the past, so that even the largest offset of 80 us is older than the
    // dispatcher's now and nothing is held back.
    uint32_t base = ddenv::getClockUS(env()) - 100000;
    // Runs of one heap that precede the other's next entry, single entries
    // in turn, and equal stamps across heaps.
    StampWriter a{base, {{10, "a10"}, {11, "a11"}, {12, "a12"}, {30, "a30"}, {50, "a50"}, {70, "a70"}}, &release};
    StampWriter b{base, {{20, "b20"}, {40, "b40"}, {41, "b41"}, {60, "b60"}, {70, "b70"}, {80, "b80"}}, &release};
    ASSERT_EQ(ddenv::createDetachedThread(env(), stampThread, &a), 0);
    while (!a.written.load()) sleepUS(1000);
    ASSERT_EQ(ddenv::createDetachedThread(env(), stampThread, &b), 0);
    while (!b.written.load()) sleepUS(1000);
    std::vector<Entry> got = dispatchAll(mgr());
    // Lines written straight to the heap carry no prefix, so a length of three and the first
    // letter tell them from other log lines.
    std::string order;
    for (const Entry& e : got)
        if (e.text.size() == 3 && (e.text[0] == 'a' || e.text[0] == 'b')) order += e.text + " ";
    // b's heap was pushed later, so it heads the list and wins equal stamps.
    EXPECT_EQ(order, "a10 a11 a12 b20 a30 b40 b41 a50 b60 b70 a70 b80 ");
    // Released only after dispatch, then both acks are awaited, because a, b and release live on
    // this stack frame.
    release.store(1);
    while (!__atomic_load_n(&a.ack, __ATOMIC_SEQ_CST) || !__atomic_load_n(&b.ack, __ATOMIC_SEQ_CST)) sleepUS(1000);
}

TEST(PickupHeapRing, DestroyDiscardsUnreadEntries) {
    MemSanStats s0, s1;
    ms_getStats(&s0);
    PickupHeap* h = MEM_NEW(PickupHeap, "PickupHeap");
    for (int i = 0; i < 500; i++) h->writeEvent(i, 0x80010000u, "some text that fills rings", -1);
    // hasPrecedingEntry takes its limit by reference: with an entry earlier than 1000 it answers 1
    // and lowers t to that entry's stamp, here 0.
    uint32_t t = 1000;
    EXPECT_EQ(h->hasPrecedingEntry(t), 1);
    EXPECT_EQ(t, 0u);
    t = 0;
    EXPECT_EQ(h->hasPrecedingEntry(t), 0) << "not earlier than the first entry";
    // Deleting must also give back the rings that still hold the 500 unread entries, which the
    // block count proves.
    MEM_DELETE(h);
    ms_getStats(&s1);
    EXPECT_EQ(s1.blocks, s0.blocks);
}

// Written and read in turn, entries of every length from 1 to 199 bytes
// cycle through the first ring many times: entries that end exactly at the
// ring's end, wrap across it or start at its first byte all come out whole,
// in order, and nothing is reported as damaged.
TEST(PickupHeapRing, EntriesAcrossTheRingsEndComeOutWhole) {
    PickupHeap h;
    // Damage reports would go to stdout, so it is captured from before the first write until the
    // final check.
    testing::internal::CaptureStdout();
    std::vector<Entry> got;
    unsigned written = 0;
    // The step grows from 7 to 11 with the round, which shifts the lengths and so the places where
    // entries meet the ring's end. The 60 rounds write 1392 texts and 464 data events.
    for (unsigned round = 0; round < 60; round++)
        for (unsigned len = 1; len < 200; len += 7 + round % 5) {
            // The fill letter follows the entry number and the last letter the length, so a mix-up
            // with a neighbour or a wrong end shows in the text.
            std::string text(len, (char)('a' + written % 26));
            text.back() = (char)('A' + len % 26);
            h.writeEvent(written, 0x80020001u, text.c_str(), -1);
            if (written % 3 == 0) {
                std::string data = "\x01" + text;  // a data event, one byte more
                h.writeEvent(written, 0x80020001u, data.data(), (int)data.size());
            }
            written++;
            // Far above every stamp used here, so a waiting entry precedes it. It must be set
            // again for each entry because the peek lowers it.
            uint32_t t = 0xFFFFFFFFu >> 1;
            while (h.hasPrecedingEntry(t) > 0) {
                h.dispatchPeeked(collect, &got);
                t = 0xFFFFFFFFu >> 1;
            }
        }
    // Generates the same sequence a second time: n follows the entry number from the first pass,
    // while i walks through got, which also holds the data events.
    unsigned n = 0, i = 0;
    for (unsigned round = 0; round < 60; round++)
        for (unsigned len = 1; len < 200; len += 7 + round % 5, n++) {
            std::string text(len, (char)('a' + n % 26));
            text.back() = (char)('A' + len % 26);
            ASSERT_LT(i, got.size());
            EXPECT_EQ(got[i].text, text) << "entry " << n;
            EXPECT_EQ(got[i++].flags, -1);
            if (n % 3 == 0) {
                ASSERT_LT(i, got.size());
                EXPECT_EQ(got[i].text, "\x01" + text) << "data entry " << n;
                EXPECT_EQ(got[i++].flags, (short)(len + 1));
            }
        }
    EXPECT_EQ(i, got.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no entry reported short or damaged";
}

TEST(PickupHeapRing, EmptyAndEndedHeapReportsMinusOne) {
    PickupHeap h;
    uint32_t t = 5;
    // The three answers: 0 when nothing precedes t, 1 when an entry does, and -1 once the heap is
    // both ended and empty. An ended heap with an unread entry still answers 1.
    EXPECT_EQ(h.hasPrecedingEntry(t), 0);
    h.writeLog(1, LOGLINE_INFO, "x");
    h.markEnded();
    EXPECT_EQ(h.hasPrecedingEntry(t), 1);
    std::vector<Entry> got;
    h.dispatchPeeked(collect, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0xFF01u << 16);
    EXPECT_EQ(h.hasPrecedingEntry(t), -1);
}

namespace {
struct Spammer {
    int index;
    int count;
    int ack = 0;
};
void spamThread(IDD_ENV* env, int, void* p) {
    Spammer* s = static_cast<Spammer*>(p);
    TracePrinter tp(env, "Spam~run");
    for (int i = 0; i < s->count; i++) {
        tp.logInfo("t%d n%d", s->index, i);
        // Posts at i = 0, 64, 128 and so on, mixing a second kind of entry into the same heap.
        if (i % 64 == 0) ddenv::remotePost(env, 0x8100, (unsigned short)s->index, "post", -1);
    }
    ddenv::setThreadEndAck(env, &s->ack, 1);
}
}  // namespace

TEST_F(HostLogTest, PickupHeapConcurrencyWritersAndOneDispatcher) {
    const int kThreads = 4, kLines = 2000;
    std::vector<Spammer> spam;
    // The vector is filled before a thread starts, since a later push_back could move elements
    // that running threads point to.
    for (int i = 0; i < kThreads; i++) spam.push_back({i, kLines});
    for (auto& s : spam) ASSERT_EQ(ddenv::createDetachedThread(env(), spamThread, &s), 0);
    std::map<int, int> nextOf;
    int posts = 0;
    bool ordered = true;
    // Captures nothing, so that it converts to the plain function pointer runDispatch takes; its
    // state travels through ctx as a tuple of pointers.
    auto take = [](void* ctx, unsigned code, void* data, short) {
        auto* st = static_cast<std::tuple<std::map<int, int>*, int*, bool*>*>(ctx);
        const char* text = static_cast<const char*>(data);
        if ((code >> 16) == 0x8100) {
            ++*std::get<1>(*st);
            return;
        }
        const char* t = strstr(text, "] t");
        if (!t) return;
        int thread = 0, n = 0;
        if (sscanf(t, "] t%d n%d", &thread, &n) != 2) return;
        int& expect = (*std::get<0>(*st))[thread];
        if (n != expect) *std::get<2>(*st) = false;
        // Continues from the number seen, so one gap does not make later lines look wrong; the
        // flag stays false once it is cleared.
        expect = n + 1;
    };
    std::tuple<std::map<int, int>*, int*, bool*> ctx{&nextOf, &posts, &ordered};
    auto allDone = [&] {
        for (auto& s : spam)
            if (!__atomic_load_n(&s.ack, __ATOMIC_SEQ_CST)) return false;
        return true;
    };
    while (!allDone()) mgr()->runDispatch(take, &ctx);
    sleepUS(2000);
    while (mgr()->runDispatch(take, &ctx)) {
    }
    EXPECT_TRUE(ordered);
    for (int i = 0; i < kThreads; i++) EXPECT_EQ(nextOf[i], kLines) << i;
    // Rounds up: (2000 + 63) / 64 is 32 posts per thread, 128 in total.
    EXPECT_EQ(posts, kThreads * ((kLines + 63) / 64));
}
