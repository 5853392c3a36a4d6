/*
 * Tests the profiles that gather counts or extremes and print them as short texts such as drops(3)
 * or lat(120/480). Reading a profile also empties it, whether as text through its record or as
 * numbers through readAndReset. The first tests use a profile alone, the next ones link records
 * into the manager's list and read the line its profile thread writes to the console, and the last
 * ones dump while other threads still write, checking that no value is lost.
 */
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "shared/Profile.h"
#include "support/TestSupport.h"

namespace {

// Dumps through the record, as the profile thread does; checks the terminator.
std::string dump(Profile& p, unsigned size = 200) {
    // One byte more than the profile is told about, so that even size 0 leaves a byte to look at.
    // The filler shows whether it was touched.
    std::vector<char> buffer(size + 1, '#');
    IDD_ENV_PROFILE* record = p.record();
    int n = record->prf_dumpAndReset(record, buffer.data(), size);
    EXPECT_GE(n, 0);
    if (size > 0) {
        EXPECT_LT((unsigned)n, size);
        EXPECT_EQ(buffer[(size_t)n], '\0');
    } else {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(buffer[0], '#') << "nothing is written into an empty buffer";
    }
    return std::string(buffer.data(), (size_t)n);
}

}  // namespace

// Adding stops at 4294967295 instead of wrapping. Two adds of 0x80000000 would wrap to 0 and print
// nothing, and 0xFFFFFFF0 + 0x20 would wrap to 16. A count of 0 prints as nothing, just like a
// profile without adds.
TEST(CountProfile, PrintsCountSaturatingAtMaximum) {
    struct Case {
        std::vector<uint32_t> adds;
        const char* printed;
    } cases[] = {
        {{}, ""},
        {{0}, ""},
        {{3}, "drops(3)"},
        {{1, 2}, "drops(3)"},
        {{0xFFFFFFFEu, 1}, "drops(4294967295)"},
        {{0xFFFFFFFFu}, "drops(4294967295)"},
        {{0xFFFFFFFFu, 1}, "drops(4294967295)"},
        {{0x80000000u, 0x80000000u}, "drops(4294967295)"},
        {{0xFFFFFFF0u, 0x20, 0x20}, "drops(4294967295)"},
    };
    for (const Case& c : cases) {
        CountProfile p("drops");
        for (uint32_t n : c.adds) p.add(n);
        EXPECT_EQ(dump(p), c.printed) << "adds: " << c.adds.size();
        EXPECT_EQ(dump(p), "") << "the dump resets the count";
    }
}

TEST(CountProfile, ReadAndResetTakesTheCount) {
    CountProfile p("drops");
    p.add(7);
    unsigned count = 0;
    p.readAndReset(count);
    EXPECT_EQ(count, 7u);
    // The variable still holds 7 here, so reading 0 proves that the second call wrote to it.
    p.readAndReset(count);
    EXPECT_EQ(count, 0u);
}

// The first value has to set both ends, as with -5. Later values move an end only if they lie
// beyond it, so 300 between 120 and 480 leaves no trace.
TEST(MinMaxProfile, PrintsSmallestAndLargestValue) {
    struct Case {
        std::vector<int> updates;
        const char* printed;
    } cases[] = {
        {{}, ""},
        {{-5}, "lat(-5/-5)"},
        {{120, 480, 300}, "lat(120/480)"},
        {{480, 120}, "lat(120/480)"},
        // Extreme values move only one of the two fields.
        {{INT_MAX}, "lat(2147483647/2147483647)"},
        {{INT_MIN}, "lat(-2147483648/-2147483648)"},
        {{INT_MAX, INT_MIN}, "lat(-2147483648/2147483647)"},
    };
    for (const Case& c : cases) {
        MinMaxProfile p("lat");
        for (int v : c.updates) p.update(v);
        EXPECT_EQ(dump(p), c.printed) << "first update: " << (c.updates.empty() ? 0 : c.updates[0]);
        EXPECT_EQ(dump(p), "") << "the dump resets both values";
    }
}

TEST(MinMaxProfile, ReadAndResetTakesTheRawExtremes) {
    MinMaxProfile p("lat");
    p.update(INT_MAX);
    int min = 0, max = 0;
    p.readAndReset(min, max);
    // The minimum can look empty although a value was recorded. One empty field is therefore not
    // enough to treat the profile as unused, and INT_MAX alone must still be printed.
    EXPECT_EQ(min, MinMaxProfile::EMPTY_MIN) << "INT_MAX does not lower the minimum";
    EXPECT_EQ(max, INT_MAX);
    p.update(-3);
    p.update(9);
    // Discards -3 and 9 without giving them out, so the next read finds both fields empty.
    p.reset();
    p.readAndReset(min, max);
    EXPECT_EQ(min, MinMaxProfile::EMPTY_MIN);
    EXPECT_EQ(max, MinMaxProfile::EMPTY_MAX);
}

TEST(Profile, DumpIsCutToTheBufferAndResetsAnyway) {
    const std::string full = "drops(3)";
    // A buffer of n bytes takes n - 1 characters and the terminator: size 4 gives "dro", and size
    // 9 is the first to hold all of drops(3). Sizes beyond that must change nothing. What was cut
    // off is gone, as the count is reset even at size 0.
    for (unsigned size = 0; size <= full.size() + 3; size++) {
        CountProfile p("drops");
        p.add(3);
        std::string printed = dump(p, size);
        EXPECT_EQ(printed, full.substr(0, size > 0 ? size - 1 : 0)) << "size " << size;
        EXPECT_EQ(dump(p), "") << "size " << size;
    }
    MinMaxProfile m("lat");
    m.update(-5);
    EXPECT_EQ(dump(m, 2), "l");
    EXPECT_EQ(dump(m), "");
}

TEST(Profile, LabelIsOptionalAndTheBasePrintsNothing) {
    CountProfile p;
    p.add(3);
    EXPECT_EQ(dump(p), "(3)");
    p.setLabel("x");
    p.add(3);
    EXPECT_EQ(dump(p), "x(3)");
    // A null label works like none at all and leaves just the value in brackets.
    p.setLabel(nullptr);
    p.add(3);
    EXPECT_EQ(dump(p), "(3)");

    Profile base("base");
    EXPECT_EQ(dump(base), "");
    // Both links are null as long as the record is in no list.
    EXPECT_EQ(base.record()->next, nullptr);
    EXPECT_EQ(base.record()->backLink, nullptr);
}

// ---- with the manager's profile list and thread ------------------------------------------

namespace {

class ProfileThreadTest : public ManagerTest {
protected:
    ProfileThreadTest() : ManagerTest(TSR_CFG_LOG_CONSOLE | TSR_CFG_LOG_LEVEL(26)) {}

    // Sets the manager up (which starts the profile thread) and returns the
    // console output of its first 1.3 seconds.
    std::string consoleOfFirstSecond() {
        StdoutCapture capture;
        // The capture is already running at this point, so the line about the thread's start is
        // caught as well.
        EXPECT_GE(mgr()->play(nullptr, nullptr), 0);
        sleepUS(1300000);
        return capture.text();
    }

    // The text of the first info line written by the profile thread, or "none".
    static std::string profileLine(const std::string& console) {
        const std::string tag = " I:p] ";
        size_t at = console.find(tag);
        if (at == std::string::npos) return "none";
        // Steps over the tag, leaving the text up to the end of the line. If no newline follows,
        // the length becomes very large and substr takes the rest.
        at += tag.size();
        return console.substr(at, console.find('\n', at) - at);
    }

    void engage(const std::vector<Profile*>& profiles) {
        for (Profile* p : profiles) ASSERT_EQ(ddenv::engageProfile(env(), p->record()), 0);
    }
    // The manager's list runs through the records inside the profiles, so tests call this before
    // their local profiles go out of scope.
    void cancel(const std::vector<Profile*>& profiles) {
        for (Profile* p : profiles) EXPECT_EQ(ddenv::cancelProfile(env(), p->record()), 0);
    }
};

}  // namespace

TEST_F(ProfileThreadTest, EngagingARecordTwiceIsRefused) {
    CountProfile p("drops");
    ASSERT_EQ(ddenv::engageProfile(env(), p.record()), 0);
    StdoutCapture capture;
    EXPECT_EQ(ddenv::engageProfile(env(), p.record()), -1);
    EXPECT_NE(capture.text().find("BasicManager|engageProfile: Invalid list pointers"), std::string::npos)
        << capture.text();
    EXPECT_EQ(ddenv::cancelProfile(env(), p.record()), 0);
    // Cancelling clears both links, which is what lets the second cancel below recognise a record
    // that is in no list and still succeed.
    EXPECT_EQ(p.record()->next, nullptr);
    EXPECT_EQ(p.record()->backLink, nullptr);
    EXPECT_EQ(ddenv::cancelProfile(env(), p.record()), 0) << "a record in no list is not listed";
}

TEST_F(ProfileThreadTest, WithNoProfileNoLineIsWritten) {
    std::string console = consoleOfFirstSecond();
    // Shows that the thread did run, so the absent line is due to the empty list.
    EXPECT_NE(console.find("Thread start: Profile"), std::string::npos) << console;
    EXPECT_EQ(profileLine(console), "none") << console;
}

TEST_F(ProfileThreadTest, LineListsWhatEachProfileRecorded) {
    CountProfile drops("drops"), idle("idle");
    MinMaxProfile lat("lat");
    engage({&drops, &idle, &lat});
    // Recorded before the thread starts, so the first line already has these values. The line
    // follows the order of engaging, and idle, with nothing recorded, adds neither text nor an
    // extra blank.
    drops.add(3);
    lat.update(300);
    lat.update(120);
    lat.update(480);
    std::string console = consoleOfFirstSecond();
    cancel({&drops, &idle, &lat});
    EXPECT_EQ(profileLine(console), "drops(3) lat(120/480)") << console;
}

TEST_F(ProfileThreadTest, LineIsCutAt199Characters) {
    // Four profiles of 63 characters fill 191 + 1 blank; the fourth gets 7
    // characters, the fifth no room at all.
    std::vector<std::string> labels;
    for (char c = 'a'; c < 'f'; c++) labels.push_back(std::string(60, c));
    // Created at full size at once, because the list below keeps pointers to the elements.
    std::vector<CountProfile> counts(labels.size());
    std::vector<Profile*> profiles;
    std::string full;
    for (size_t i = 0; i < labels.size(); i++) {
        counts[i].setLabel(labels[i].c_str());
        counts[i].add(1);
        profiles.push_back(&counts[i]);
        // Builds the line as it would be without a limit: five texts of 63 characters and four
        // blanks, 319 in all, of which the first 199 are expected.
        full += (i ? " " : "") + labels[i] + "(1)";
    }
    engage(profiles);
    std::string console = consoleOfFirstSecond();
    cancel(profiles);
    EXPECT_EQ(profileLine(console), full.substr(0, 199)) << console;
    for (CountProfile& p : counts) {
        // Starts at 1 so that the 0 checked below must come from the profile.
        unsigned left = 1;
        p.readAndReset(left);
        EXPECT_EQ(left, 0u) << "every profile is reset, even one without room";
    }
}

// ---- several writers and one dumping thread ----------------------------------------------

TEST(ProfileConcurrency, CountsAreConservedAcrossDumps) {
    CountProfile p("c");
    const unsigned adders = 3, rounds = 50000;
    std::atomic<unsigned> running{adders};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < adders; t++)
        threads.emplace_back([&] {
            for (unsigned i = 0; i < rounds; i++) p.add(i % 3 + 1);  // 1 + 2 + 3 per three rounds
            running.fetch_sub(1, std::memory_order_release);
        });
    uint64_t total = 0;
    // Dumps once and adds the printed number to the total; a return of 0 means nothing was added
    // since the last dump. An add that fell between reading and clearing the count would be
    // missing from the total.
    auto take = [&] {
        char line[32];
        unsigned n = 0;
        if (p.dumpAndReset(line, sizeof line) > 0) {
            ASSERT_EQ(sscanf(line, "c(%u)", &n), 1) << line;
            total += n;
        }
    };
    while (running.load(std::memory_order_acquire) > 0) take();
    for (std::thread& t : threads) t.join();
    // Adds made after the last dump in the loop are still in the profile. With the threads joined,
    // this call takes the remainder.
    take();
    uint64_t expected = 0;
    // 50000 rounds are 16666 full groups of 6 plus 1 + 2, so 99999 per thread and 299997 for all
    // three.
    for (unsigned i = 0; i < rounds; i++) expected += i % 3 + 1;
    EXPECT_EQ(total, expected * adders);
}

TEST(ProfileConcurrency, ExtremesAreConservedAcrossDumps) {
    MinMaxProfile p("m");
    const int updaters = 3, rounds = 50000;
    // Thread t updates with values in [-t * 1000 - 100, t * 1000 + 100].
    auto value = [](int t, int i) { return (i % 2 ? 1 : -1) * (t * 1000 + i % 101); };
    std::atomic<int> running{updaters};
    std::vector<std::thread> threads;
    for (int t = 0; t < updaters; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) p.update(value(t, i));
            running.fetch_sub(1, std::memory_order_release);
        });
    // Thread 2 reaches both limits, -2100 and 2100: i = 100 is even and gives the negative one, i
    // = 201 is odd and gives the positive one, each with i % 101 equal to 100.
    const int lowest = -((updaters - 1) * 1000 + 100), highest = (updaters - 1) * 1000 + 100;
    int seenMin = INT_MAX, seenMax = INT_MIN;
    auto take = [&] {
        char line[48];
        int lo = 0, hi = 0;
        if (p.dumpAndReset(line, sizeof line) > 0) {
            ASSERT_EQ(sscanf(line, "m(%d/%d)", &lo, &hi), 2) << line;
            // Checked for every dump, since a pair read halfway through an update could show up as
            // lo above hi or as a value out of range.
            EXPECT_LE(lo, hi);
            EXPECT_GE(lo, lowest);
            EXPECT_LE(hi, highest);
            seenMin = std::min(seenMin, lo);
            seenMax = std::max(seenMax, hi);
        }
    };
    while (running.load(std::memory_order_acquire) > 0) take();
    for (std::thread& t : threads) t.join();
    take();
    // Each dump covers just the values since the one before, so the extremes are compared after
    // joining all dumps. A lost update of the rare value 2100 can show here.
    EXPECT_EQ(seenMin, lowest);
    EXPECT_EQ(seenMax, highest);
}
