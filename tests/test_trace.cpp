/*
 * Checks how faults are collected as text along a chain of trace frames, and how log lines are
 * filtered and laid out. A TracePrinter names the current frame; raiseFault() records a cause and
 * addFollowup() adds context while the error code travels back through the callers. takeFault()
 * hands over the collected text and leaves no fault pending. Log lines are observed through a
 * RecordingWriter put in place by WriterSwap, and direct console messages through StdoutCapture.
 */
#include <regex>

#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

class TraceTest : public ManagerTest {};

int raiseInner(IDD_ENV* env) {
    TracePrinter tp(env, "Inner~run");
    // Without an explicit code the fault gets -1, which is also returned, so callers can test for
    // rc < 0.
    return tp.raiseFault("first cause %d", 7);
}
int middle(IDD_ENV* env) {
    TracePrinter tp(env, "Middle~run");
    int rc = raiseInner(env);
    return rc < 0 ? tp.addFollowup("middle failed") : 0;
}
int outer(IDD_ENV* env) {
    TracePrinter tp(env, "Outer~run");
    int rc = middle(env);
    return rc < 0 ? tp.addFollowup("outer failed") : 0;
}

}  // namespace

// Each followup goes in front of the text collected so far. Older entries are indented by two
// spaces once, not deeper with every level.
TEST_F(TraceTest, FollowupsReadFromOutermostToFirstCause) {
    EXPECT_EQ(outer(env()), -1);
    EXPECT_EQ(takeFault(),
              "{F(-1)|Outer~run} outer failed\n"
              "  {F(-1)|Middle~run|Outer~run} middle failed\n"
              "  {CR(-1)|Inner~run|Middle~run|Outer~run} first cause 7");
    EXPECT_EQ(env()->faultCode, 0);
}

TEST_F(TraceTest, IndependentSecondRaiseStartsNewBlockAndTakesLaterFollowups) {
    TracePrinter tp(env(), "A~b");
    tp.raiseFault("one");
    // A second raise keeps the first: it opens a new block after an empty line, without the C. The
    // followup then goes in front of that last block only and takes its code, -5.
    tp.raiseFault(-5, "two");
    tp.addFollowup("three");
    EXPECT_EQ(takeFault(), "{CR(-1)|A~b} one\n\n{F(-5)|A~b} three\n  {R(-5)|A~b} two");
}

TEST_F(TraceTest, FaultPrefixNamesAtMostThreeFrames) {
    TracePrinter a(env(), "F1~x");
    TracePrinter b(env(), "F2~x");
    TracePrinter c(env(), "F3~x");
    TracePrinter d(env(), "F4~x");
    // The prefix runs from the innermost frame outwards, so the outermost one, F1~x, is dropped.
    d.raiseFault("deep");
    EXPECT_EQ(takeFault(), "{CR(-1)|F4~x|F3~x|F2~x} deep");
}

TEST_F(TraceTest, FollowupWithoutPendingFaultStartsChain) {
    TracePrinter tp(env(), "A~b");
    // With nothing pending, the followup itself becomes the start of the chain, marked CF, and
    // keeps the code it was given.
    EXPECT_EQ(tp.addFollowup(-3, "alone"), -3);
    EXPECT_EQ(takeFault(), "{CF(-3)|A~b} alone");
}

TEST_F(TraceTest, NonNegativeCodeIsReportedAndReplaced) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    TracePrinter tp(env(), "A~b");
    // Callers recognise a fault by a negative code, so 5 is replaced by -1. The complaint quotes
    // the format unexpanded and comes before the echo of the fault.
    EXPECT_EQ(tp.raiseFault(5, "bad %s", "code"), -1);
    ASSERT_GE(w.lines.size(), 2u);
    EXPECT_NE(w.lines[0].text.find("{env_trace} env_trace: Message <bad %s> invalid fault code 5"), std::string::npos);
    EXPECT_NE(w.lines[1].text.find("E::] {CR(-1)|A~b} bad code"), std::string::npos);
    EXPECT_EQ(takeFault(), "{CR(-1)|A~b} bad code");
}

TEST_F(TraceTest, LevelsGateLinesAndEchoes) {
    struct Case {
        unsigned level;
        size_t lines;  // fatal, error, warn, info, debug, then one raise echo
    } cases[] = {{17, 0}, {19, 1}, {21, 3}, {23, 4}, {25, 5}, {26, 6}};
    // Levels add up: 21 passes f, e and w for 3 lines, and 26 passes all five plus the echo of the
    // raise.
    for (const Case& c : cases) {
        RecordingWriter w;
        WriterSwap swap(env(), &w, c.level);
        TracePrinter tp(env(), "Lv~x");
        tp.logFatal("f");
        tp.logError("e");
        tp.logWarn("w");
        tp.logInfo("i");
        tp.logDebug("d");
        tp.raiseFault("r");
        EXPECT_EQ(w.lines.size(), c.lines) << "level " << c.level;
        // Taking the fault also clears it; otherwise the next case would add a second block
        // instead of starting with CR again.
        EXPECT_EQ(takeFault(), "{CR(-1)|Lv~x} r") << "faults are collected at every level";
    }
}

TEST_F(TraceTest, LineFormatCarriesTypeIdentAndFrame) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    TracePrinter tp(env(), "BasicManager~setup");
    // The error line names the frame in braces, the warning line doesn't. The time changes from
    // run to run, hence the patterns.
    tp.logError("Profile thread create failed, rc=%d", 11);
    tp.logWarn("careful");
    tp.logInfo("%s", "");  // empty message: no line at all
    ASSERT_EQ(w.lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(w.lines[0].text,
                                 std::regex(R"(\[\d\d\.\d\d E::\] \{BasicManager~setup\} Profile thread create failed, rc=11)")))
        << w.lines[0].text;
    EXPECT_EQ(w.lines[0].type, LOGLINE_ERROR);
    EXPECT_TRUE(std::regex_match(w.lines[1].text, std::regex(R"(\[\d\d\.\d\d W::\] careful)"))) << w.lines[1].text;
    EXPECT_EQ(w.lines[1].type, LOGLINE_WARNING);
}

TEST(LogWriterLine, TimeFieldWrapsAtHundredSecondsAndIdentFallsBack) {
    RecordingWriter w;
    w.logInfo(99990000u, "07", nullptr, "a");
    w.logInfo(100000000u + 420000u, nullptr, "", "b");
    w.logError(1000000u, "", "Frame~x", "c");
    ASSERT_EQ(w.lines.size(), 3u);
    EXPECT_EQ(w.lines[0].text, "[99.99  07] a");
    EXPECT_EQ(w.lines[1].text, "[00.42  ???] b");
    EXPECT_EQ(w.lines[2].text, "[01.00  ???] {Frame~x} c");
}

TEST(LogWriterLine, FaultIsWrittenWithTextOrBareCode) {
    RecordingWriter w;
    LOG_BUFFER* text = nullptr;
    // Code 0 without text writes nothing, whereas a nonzero code still leaves a line with the bare
    // number.
    w.logFault(0, "::", 0, nullptr);
    EXPECT_TRUE(w.lines.empty());
    w.logFault(0, "::", -4, nullptr);
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0].text, "[00.00  ::] \nNo trace but faultCode: -4\n");
    log_reset(&text);
}

TEST(LogIdentText, LongTextsAreCutWithEllipsis) {
    LogIdent id;
    std::string s34(34, 'x');
    id.setString("%s", s34.c_str());
    EXPECT_EQ(std::string(id.get()), s34);
    // The full text would have 42 characters. The first 35 are kept, and the ending "...>" brings
    // the result to 39.
    id.setString("IDNPullServerFeed<%s>", "a-rather-long-feed-name");
    EXPECT_EQ(std::string(id.get()), "IDNPullServerFeed<a-rather-long-fee...>");
    EXPECT_EQ(strlen(id.get()), 39u);
}

TEST_F(TraceTest, BrokenCallChainIsReportedAndResetsStack) {
    StdoutCapture cap;
    IDD_ENV_TRACE_FRAME a{nullptr, nullptr, "A"}, b{nullptr, nullptr, "B"};
    env()->funcs->pushTraceFrame(env(), &a);
    env()->funcs->pushTraceFrame(env(), &b);
    // Frame b is still on top, so popping a breaks the order. The whole stack is dropped, not just
    // one frame.
    env()->funcs->popTraceFrame(env(), &a);
    EXPECT_EQ(env()->traceTop, nullptr);
    EXPECT_NE(cap.text().find("<::> env_popTraceFrame: Invalid call chain"), std::string::npos);
}

TEST_F(TraceTest, InvalidTraceOpIsReported) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    va_list none{};
    // An unknown operation is answered with one log line and a result of 0.
    EXPECT_EQ(env()->funcs->trace(env(), 99, 0, "x", none), 0);
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_NE(w.lines[0].text.find("{env_trace} Invalid invocation, traceOp=99"), std::string::npos);
}

TEST(ConsoleOutput, BinDumpLayout) {
    StdoutCapture cap;
    unsigned char bytes[18];
    // A to P are 41 to 50 in hex and fill one row of 16. The last two bytes start the next row at
    // offset 0010, which is 16 in hex.
    for (int i = 0; i < 18; i++) bytes[i] = (unsigned char)(i < 16 ? 'A' + i : 1);
    binDump(bytes, 18);
    std::string out = cap.text();
    EXPECT_NE(out.find("; 18 Bytes\n0000 41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50   ABCDEFGHIJKLMNOP\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("0010 01 01 "), std::string::npos);
}
