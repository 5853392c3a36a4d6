// The tessara command, driven as a user would run it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/IdnController.h"
#include "support/ILDAFile.h"
#include "support/ShowFile.h"
#include "support/ToolProcess.h"

#include <nlohmann/json.hpp>

namespace {

// The exit code and the captured text of one finished command. The status is -1 if the command did
// not end by a normal exit.
struct Result {
    int status;
    std::string out;
};

// The command's output (standard error too unless withStderr is false).
Result run(const std::string& args, const std::string& input = "", bool withStderr = true) {
    // A hanging command is stopped after 30 seconds. timeout then exits with 124, which none of
    // the tests expects, so the hang shows as a wrong status.
    std::string cmd = "timeout 30 " + std::string(TSR_TOOL) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null");
    // Callers write "\\n" and the shell's printf turns it into a line end. The text stands in
    // single quotes and is a format string, so it must hold neither a single quote nor a stray
    // percent sign. Without input the command reads end of file at once.
    if (!input.empty()) cmd = "printf '" + input + "' | " + cmd;
    else cmd += " </dev/null";
    Result r{0, ""};
    FILE* p = popen(cmd.c_str(), "r");
    char buf[1024];
    while (fgets(buf, sizeof buf, p)) r.out += buf;
    int st = pclose(p);
    // The shell reports the status of the last command in a pipeline, so this is the exit code of
    // tessara and not that of printf.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

using testnet::freeTcpPort;
using testnet::freeUdpPort;

// Both conditions are needed. Without the first, a run that printed no report at all would pass,
// since it names no unfreed block either.
bool cleanReport(const std::string& out) {
    return out.find("MemSan: Tessara") != std::string::npos && out.find("unfreed memory block") == std::string::npos;
}

// Gives each test a free UDP port and a document with one IDN server on it: service 1 is a laser,
// service 2 is audio, and neither is patched to a sink. TSR_MEMREPORT is set in the test process
// and inherited by the commands it starts.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The command writes the library's memory report only when asked
        // (or when a block is left); the tests read it from every run.
        setenv("TSR_MEMREPORT", "1", 1);
        port = freeUdpPort();
        // The pid keeps test processes that run at the same time apart. Tests derive the names of
        // their other files from this path.
        doc = "/tmp/tsr-tool-" + std::to_string(getpid()) + ".xml";
        std::ofstream(doc) << "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
                              "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:"
                           << port
                           << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 1' patch=''/>"
                              "<jack name='Audio' style='audio' setup='serviceID: 2' patch=''/></trunk>"
                              "</feed></sourceDriver></tsrSetup>";
    }
    // Removes the fixture's document; files derived from its name are removed by the test that
    // made them.
    void TearDown() override { unlink(doc.c_str()); }
    uint16_t port;
    std::string doc;
};

}  // namespace

namespace {

// Runs "tessara run DOC --play" in the background with its output in log.
pid_t startRun(const std::string& document, const std::string& log) {
    // Returns at once, without waiting until the command is ready. The caller has to signal the
    // process and collect it with waitpid.
    pid_t pid = fork();
    if (pid == 0) {
        freopen(log.c_str(), "w", stdout);
        // Standard error becomes a copy of the same open file, so both streams share one file
        // position and do not overwrite each other in the log.
        dup2(fileno(stdout), 2);
        freopen("/dev/null", "r", stdin);
        execl(TSR_TOOL, TSR_TOOL, "run", document.c_str(), "--play", "-v", (char*)nullptr);
        // Reached if exec fails. _exit keeps the child from running on into the test code.
        _exit(127);
    }
    return pid;
}

// Laser frames every 20 ms for the span, in real time, on one channel.
void sendLaser(uint16_t port, uint32_t spanMS, bool closeAtEnd) {
    // Sends one message per 20 ms step, with both ends of the span included: 1000 ms give 51
    // messages and 2600 ms give 131. The recording test counts on these numbers.
    testnet::Controller controller(port);
    auto start = std::chrono::steady_clock::now();
    uint16_t seq = 0;
    for (uint32_t ms = 0; ms <= spanMS; ms += 20) {
        // True for the final step even if the span is not a multiple of 20. With closeAtEnd that
        // message carries 0x03 in place of 0x01, otherwise the stream stops without a close.
        bool last = ms + 20 > spanMS;
        // The samples are filled with the low byte of the time, so neighbouring messages differ.
        testnet::Bytes samples(70, (uint8_t)ms);
        controller.send(testnet::realtime(
            0x40, seq++,
            testnet::channelMessage(0, 1000000 + ms * 1000, true, last && closeAtEnd ? 0x03 : 0x01, 1, 1, samples)));
        // Each wait aims at a time counted from the start, so the cost of sending does not add up
        // over a long span.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 20));
    }
}

}  // namespace

TEST_F(ToolTest, HelpAndUsageErrors) {
    Result r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos);
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
    for (const char* sub : {"run", "check", "play", "record", "scan", "pattern", "listen", "info"}) {
        r = run(std::string(sub) + " --help");
        EXPECT_EQ(r.status, 0) << sub;
        // Each subcommand prints a help text of its own, recognised by its heading, for example
        // "tessara run -".
        EXPECT_NE(r.out.find(std::string("tessara ") + sub + " -"), std::string::npos) << r.out;
    }
    // Status 2 stands for a wrong command line: an unknown subcommand, an absent document, an
    // unknown option or a value that does not parse. The port 99999 is beyond the 16-bit range.
    EXPECT_EQ(run("frobnicate").status, 2);
    EXPECT_EQ(run("run").status, 2);
    EXPECT_EQ(run("scan 1.2.3.4:99999").status, 2) << "a bad address is a usage error";
    EXPECT_EQ(run("run " + doc + " --bogus").status, 2);
    EXPECT_EQ(run("listen 7255 --for x").status, 2);
    r = run("--version");
    EXPECT_EQ(r.status, 0);
    // The version text has two parts in a row: the line with the API version, then the library's
    // build line, which starts with its name and a version of two numbers.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(library API version 0\nTessara \d+\.\d+, )"))) << r.out;
}

TEST_F(ToolTest, CheckPrintsTheGraphOrTheFault) {
    Result r = run("check " + doc);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sourceDriver driverID=IDNServer name=net"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("jack name=Laser style=lapro"), std::string::npos) << r.out;
    // check builds the graph inside the library, so the report shows whether taking it down again
    // freed each block.
    EXPECT_TRUE(cleanReport(r.out)) << r.out;

    std::string bad = doc + ".bad.xml";
    // The document is well-formed XML, and the fault lies in the value of serviceID. The test thus
    // reaches the jack's own check and not the parser's.
    std::ofstream(bad) << "<tsrSetup><sourceDriver driverID='IDNServer'><feed style='IDN-RT'><trunk>"
                          "<jack name='j' setup='serviceID: 0'/></trunk></feed></sourceDriver></tsrSetup>";
    r = run("check " + bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Invalid setup value <serviceID=0>"), std::string::npos) << r.out;
    // A build that stops halfway has to free what it had already made.
    EXPECT_TRUE(cleanReport(r.out)) << r.out;
    unlink(bad.c_str());
    // A file that cannot be read is a failed task with status 1, not a usage error.
    EXPECT_EQ(run("check /nonexistent.xml").status, 1);
}

TEST_F(ToolTest, ScanAgainstARunningServerListsItsServices) {
    std::string log = "/tmp/tsr-tool-run-" + std::to_string(getpid()) + ".log";
    // The ampersand makes system return as soon as the server is started. The test is not its
    // parent and cannot wait for it, so --for 3 ends it.
    std::string cmd = std::string(TSR_TOOL) + " run " + doc + " --play -v --for 3 </dev/null >" + log + " 2>&1 &";
    ASSERT_EQ(system(cmd.c_str()), 0);
    Result r;
    // The server needs a moment to bind its port. The scan is repeated until it gets an answer,
    // with up to 20 tries.
    for (int i = 0; i < 20; i++) {
        usleep(100000);
        r = run("scan 127.0.0.1:" + std::to_string(port) + " --timeout 300");
        if (r.status == 0) break;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("status     0x01 (online)"), std::string::npos) << r.out;
    // One row per service: the ID, the type byte, the type's name and the jack's name from the
    // document.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  1 +0x80 laser +Laser\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  2 +0x84 audio +Audio\n)"))) << r.out;
    std::string out;
    // Waits up to ten seconds for the line near the end of the memory report. Its presence is the
    // sign that the server has gone through its teardown, since there is no pid to wait for.
    for (int i = 0; i < 100 && out.find("Max amount ever allocated") == std::string::npos; i++) {
        usleep(100000);
        std::ifstream in(log);
        out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(out.find("teardown complete"), std::string::npos) << out;
    EXPECT_TRUE(cleanReport(out)) << out;
    unlink(log.c_str());
    // The port was just found free, so no answer comes and the scan ends at its timeout with
    // status 1.
    EXPECT_EQ(run("scan 127.0.0.1:" + std::to_string(freeUdpPort()) + " --timeout 200").status, 1) << "nobody there";
}

TEST_F(ToolTest, RunTakesCommandsAndReportsFailures) {
    // The input is worked off line by line. The post to receiver 32769 has to come back as a
    // notification line with the same text, and -v is given so that log lines of level info
    // appear.
    Result r = run("run " + doc + " --json -v", "pause\\nplay\\npost 32769 [1,2]\\nseek 100\\nquit\\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("{\"type\":\"notification\",\"receiver\":32769,\"sender\":0,\"text\":\"[1,2]\"}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"type\":\"log\",\"level\":\"info\""), std::string::npos) << r.out;
    // No object has the ID 77. The failed call does not stop the run, which goes on to quit and
    // tears down, but it turns the exit status into 1.
    r = run("run " + doc, "call 77 {}\\nquit\\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Call on unassigned objectID 77"), std::string::npos) << r.out;
    EXPECT_TRUE(cleanReport(r.out)) << r.out;
}

TEST_F(ToolTest, AnInterruptedRunTearsDownCleanly) {
    std::string log = "/tmp/tsr-tool-int-" + std::to_string(getpid()) + ".log";
    pid_t pid = startRun(doc, log);
    // Time for the command to start and to take over SIGINT. Before that the signal would kill it
    // and the test would see no normal exit.
    usleep(800000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("teardown complete"), std::string::npos) << out;
    EXPECT_TRUE(cleanReport(out)) << out;
    unlink(log.c_str());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kCloseDeadlineMS = 400;  // the sanitizers slow everything down
#else
constexpr unsigned kCloseDeadlineMS = 100;
#endif

TEST_F(ToolTest, AnInterruptedRelayClosesAtTheDevice) {
    // The command relays a controller's channel to a device; SIGINT must
    // leave the device with a close, not with its last frame.
    testnet::Controller device(1);
    std::string relay = "/tmp/tsr-tool-relay-" + std::to_string(getpid()) + ".xml";
    // The document joins both ends: the laser jack on the fixture's port is patched to the service
    // "dev", whose module sends to the port of the device object made above.
    std::ofstream(relay) << "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
                            "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:"
                         << port
                         << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 1' patch='dev'/></trunk>"
                            "</feed></sourceDriver><sinkDriver driverID='IDNClient'><module name='dac' "
                            "setup='remoteAddress: 127.0.0.1:"
                         << device.localPort()
                         << "'><service name='dev' style='lapro' setup='serviceID: 1'/></module></sinkDriver></tsrSetup>";
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "r", stdin);
        execl(TSR_TOOL, TSR_TOOL, "run", relay.c_str(), "--play", (char*)nullptr);
        _exit(127);
    }
    testnet::Controller controller(port);
    testnet::Bytes open;
    // Datagrams sent before the relay has bound its port are lost, so a message is sent per round
    // until one arrives at the device. 50 rounds of 100 ms make at most about 5 seconds.
    for (int i = 0; i < 50 && open.empty(); i++) {
        controller.send(testnet::realtime(
            0x40, (uint16_t)i, testnet::channelMessage(0, 1000 + 1000 * i, true, 0x01, 1, 1, testnet::Bytes(25, 1))));
        open = device.receive(100);
    }
    ASSERT_FALSE(open.empty()) << "the relay runs";
    // Empties the device's queue. The next packet it receives is then the answer to the signal and
    // not a leftover frame.
    while (!device.receive(100).empty()) {
    }
    kill(pid, SIGINT);
    auto start = std::chrono::steady_clock::now();
    // The wait is far longer than the deadline, so a late close is reported with its time instead
    // of as no packet at all.
    testnet::Bytes close = device.receive(2000);
    // Taken before waitpid: the time measured is that of the close at the device, without the rest
    // of the teardown.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_FALSE(close.empty());
    EXPECT_EQ(close[0], 0x44) << "the link close";
    EXPECT_LT(ms, (long)kCloseDeadlineMS) << "soon after the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unlink(relay.c_str());
}

TEST_F(ToolTest, PatternReachesAListener) {
    uint16_t listenPort = freeUdpPort();
    std::string log = "/tmp/tsr-tool-listen-" + std::to_string(getpid()) + ".log";
    // The listener runs in the background for two seconds and writes its JSON summary at the end.
    // It is started first and gets 200 ms to bind, because datagrams sent earlier would be lost.
    std::string cmd = std::string(TSR_TOOL) + " listen " + std::to_string(listenPort) + " --for 2 --json >" + log +
                      " 2>&1 &";
    ASSERT_EQ(system(cmd.c_str()), 0);
    usleep(200000);
    Result r = run("pattern 127.0.0.1:" + std::to_string(listenPort) + " --for 1 --rate 20000 --service 3");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("points/s"), std::string::npos);
    // The pattern alone takes one second, so after two more the listener is past its own time and
    // the summary is in the file.
    sleep(2);
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    // The groups are the packets, the channel messages and the points. The channel list must hold
    // channel 0 and nothing else.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"("packets":(\d+),"channelMessages":(\d+),"channels":\[0\],"points":(\d+))")))
        << out;
    // The pattern sends 200 points per 10 ms, so one second makes about 100 messages and 20000
    // points. The limits leave room for a slow start.
    EXPECT_GE(std::stoi(m[1]), 80);
    EXPECT_GE(std::stoi(m[3]), 15000);
    EXPECT_NE(out.find("\"closePackets\":1"), std::string::npos) << out;
    // The rate over the span of the data, not over the whole listening time.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"("pointsPerSecond":(\d+))"))) << out;
    // 10 percent to either side. If the 20000 points were divided by the two seconds of listening,
    // the result would be about 10000 and fail.
    EXPECT_NEAR(std::stod(m[1]), 20000.0, 2000.0) << out;
    unlink(log.c_str());
}

namespace {

using tooltest::spawn;

// The whole file as text. A file that does not exist yet gives an empty string, which the polling
// callers rely on.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks every 50 ms and reads the file afresh each time, so 4000 ms make 80 looks. With less than
// 50 ms it returns false without looking.
bool waitForText(const std::string& path, const std::string& text, unsigned ms) {
    for (unsigned i = 0; i < ms / 50; i++) {
        if (slurp(path).find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

}  // namespace

// Two library processes: A takes IDN-RT and offers it on a push module; B
// pulls from A and relays to a listening device. B outlives A being killed
// and restarted and resumes after its reconnection delay.
TEST_F(ToolTest, TwoProcessesForwardOverTcpAndSurviveARestart) {
    uint16_t udpPort = freeUdpPort(), pushPort = freeTcpPort(), devicePort = freeUdpPort();
    std::string base = "/tmp/tsr-tool-fwd-" + std::to_string(getpid());
    std::string docA = base + "-a.xml", docB = base + "-b.xml";
    std::ofstream(docA) << "<tsrSetup><sourceDriver driverID='IDNServer' name='in'><feed name='udp' style='IDN-RT' "
                           "setup='localAddress: 127.0.0.1:"
                        << udpPort
                        << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 1' patch='fwd'/></trunk></feed>"
                           "</sourceDriver><sinkDriver driverID='IDNClient' name='out'><module name='push' style='push' "
                           "setup='pushAddress: 0.0.0.0:"
                        << pushPort
                        << "'><service name='fwd' style='lapro' setup='serviceID: 5'/></module></sinkDriver></tsrSetup>";
    // B's jack asks for service 5, the ID under which A offers "fwd". Towards the device the same
    // stream goes out as service 3.
    std::ofstream(docB) << "<tsrSetup><sourceDriver driverID='IDNServer' name='relay'><feed name='tcp' style='pull' "
                           "setup='pullAddress: 127.0.0.1:"
                        << pushPort
                        << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 5' patch='dev'/></trunk></feed>"
                           "</sourceDriver><sinkDriver driverID='IDNClient' name='out'><module name='dac' "
                           "setup='remoteAddress: 127.0.0.1:"
                        << devicePort
                        << "'><service name='dev' style='lapro' setup='serviceID: 3'/></module></sinkDriver></tsrSetup>";
    // The 12 seconds are an upper limit for the listener; the test ends it earlier with SIGINT.
    pid_t device = spawn({"listen", std::to_string(devicePort), "--for", "12", "--json"}, base + "-dev.log");
    // B is started before A, so its first attempt to connect may find nobody. The wait below
    // leaves it time to try again.
    pid_t b = spawn({"run", docB, "--play", "--log-level", "24"}, base + "-b.log");
    pid_t a = spawn({"run", docA, "--play", "--log-level", "24"}, base + "-a.log");
    // A's log line shows that B is connected. A pattern sent before that could not be passed on to
    // the device.
    ASSERT_TRUE(waitForText(base + "-a.log", "New push connection", 4000)) << slurp(base + "-a.log") << slurp(base + "-b.log");

    Result scan = run("scan 127.0.0.1:" + std::to_string(pushPort) + " --tcp --timeout 1000");
    EXPECT_EQ(scan.status, 0) << scan.out;
    // A's push port also answers a scan over TCP and lists the service with its ID and name.
    EXPECT_TRUE(std::regex_search(scan.out, std::regex(R"(\n  5 +0x80 laser +fwd\n)"))) << scan.out;

    Result pattern = run("pattern 127.0.0.1:" + std::to_string(udpPort) + " --for 1 --rate 20000 --service 1");
    EXPECT_EQ(pattern.status, 0) << pattern.out;
    // A dies without a word; B notices, keeps running and reconnects to the new A.
    kill(a, SIGKILL);
    // Collects the killed process, so that it is gone, and its ports with it, before the new A is
    // started. Its status is of no interest.
    waitpid(a, nullptr, 0);
    // The kernel closes the sockets of a killed process, and B learns of it through its end of the
    // connection.
    EXPECT_TRUE(waitForText(base + "-b.log", "Pull connection closed by server", 3000)) << slurp(base + "-b.log");
    // A new log file is needed: the old one already holds "New push connection", and the wait
    // below would succeed at once.
    a = spawn({"run", docA, "--play", "--log-level", "24"}, base + "-a2.log");
    ASSERT_TRUE(waitForText(base + "-a2.log", "New push connection", 5000)) << slurp(base + "-b.log");
    pattern = run("pattern 127.0.0.1:" + std::to_string(udpPort) + " --for 1 --rate 20000 --service 1");
    EXPECT_EQ(pattern.status, 0) << pattern.out;

    kill(a, SIGINT);
    waitpid(a, nullptr, 0);
    kill(b, SIGINT);
    int status = 0;
    waitpid(b, &status, 0);
    // B ran through the loss of the first A and the stop of the second, and still has to end with
    // status 0 and nothing left allocated.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string outB = slurp(base + "-b.log");
    EXPECT_TRUE(cleanReport(outB)) << outB;
    EXPECT_TRUE(cleanReport(slurp(base + "-a2.log")));
    // SIGINT makes the listener print its summary before it exits.
    kill(device, SIGINT);
    waitpid(device, nullptr, 0);
    std::string dev = slurp(base + "-dev.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dev, m, std::regex(R"("packets":(\d+),"channelMessages":(\d+))"))) << dev;
    // Two runs of about 100 messages each make 200. 160 cannot be reached by one run alone, so the
    // second one must have come through the new connection.
    EXPECT_GE(std::stoi(m[2]), 160) << "both pattern runs reached the device: " << dev;
    for (const std::string& f : {docA, docB, base + "-a.log", base + "-a2.log", base + "-b.log", base + "-dev.log"})
        unlink(f.c_str());
}

TEST_F(ToolTest, InfoDescribesShowFilesAndRefusesCorruptOnes) {
    // The third argument is the time between messages and the fourth the length, both in
    // microseconds. 2.5 s in steps of 100 ms make 26 messages with both ends counted, and 1 s in
    // steps of 500 ms makes 3.
    showfile::Anchor one{"opening", {{1, 0x80, "laser"}, {2, 0x84, "sound"}}, showfile::laserStream(0, 1, 100000, 2500000)};
    showfile::Anchor two{"finale", {{5, 0x05, "dmx"}}, showfile::laserStream(1, 5, 500000, 1000000)};
    std::string path = doc + ".idn";
    ASSERT_TRUE(showfile::writeFile(path, showfile::build("My show", {one, two})));
    Result r = run("info " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("title      My show\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("created    2025-12-15T09:40:00.000Z\n"), std::string::npos) << r.out;
    // The 29 messages are the sum of 26 and 3, while the duration is that of the longer anchor and
    // not the 3.5 s of both together.
    EXPECT_NE(r.out.find("anchors    2\nmessages   29\nduration   2.500 s\n"), std::string::npos) << r.out;
    // The 2.5 s movie has three locators; the one of 1 s has two, as the JSON check further down
    // expects.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(anchor 1 +opening\n  track +serviceID 1 +0x80 laser .* laser\n)"
                                                    R"(  track +serviceID 2 +0x84 audio .* sound\n  messages 26\n)"
                                                    R"(  duration 2.500 s\n  locators 3\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(anchor 2 +finale\n  track +serviceID 5 +0x05 DMX512 .*\n  messages 3\n)")))
        << r.out;
    r = run("info " + path + " --json");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("{\"file\":\"" + path + "\",\"valid\":true,\"title\":\"My show\",\"created\":\"2025-12-15T09:40:00.000Z\","),
              std::string::npos)
        << r.out;
    // Here the service type is a decimal number, so 0x05 appears as 5, and the length is in
    // milliseconds.
    EXPECT_NE(r.out.find("{\"name\":\"finale\",\"tracks\":[{\"serviceID\":5,\"serviceType\":5,\"type\":\"DMX512\",\"flags\":0,"
                         "\"name\":\"dmx\"}],\"messages\":3,\"durationMS\":1000,\"locators\":2}],\"messages\":29,\"durationMS\":2500}"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(cleanReport(r.out)) << r.out;

    // Corrupt: a broken start beacon, then a file cut inside its header.
    showfile::Layout layout;
    showfile::Bytes bytes = showfile::build("Bad", {one}, &layout);
    // One flipped bit inside the beacon is enough for its checksum to differ. The layout that
    // build filled in tells where the movie starts.
    bytes[layout.anchors[0].movieFirstFP + 9] ^= 1;
    ASSERT_TRUE(showfile::writeFile(path, bytes));
    r = run("info " + path);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("File '" + path + "' anchor list load failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Beacon CRC mismatch at 384"), std::string::npos) << r.out;
    // 100 bytes end inside the file header, so this is refused for its length before any anchor is
    // looked at. JSON mode reports the same fault with its code.
    bytes.resize(100);
    ASSERT_TRUE(showfile::writeFile(path, bytes));
    r = run("info " + path + " --json");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\"valid\":false,\"code\":-11,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Invalid file length: 100, format=0x01, version=0x01"), std::string::npos) << r.out;
    // Cut inside a movie: where the file ends and what the anchor claims.
    bytes = showfile::build("Cut", {one}, &layout);
    // The cut lies 200 bytes after the start of the movie: the header and the anchor are whole,
    // and the fault is found by comparing the claimed end with the length of the file.
    bytes.resize((size_t)layout.anchors[0].movieFirstFP + 200);
    ASSERT_TRUE(showfile::writeFile(path, bytes));
    r = run("info " + path);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("File ends at " + std::to_string(bytes.size()) +
                                                    " bytes, inside anchor 'opening' whose movie is claimed to run to "
                                                    "\\d+ \\(2500 ms\\)")))
        << r.out;
    EXPECT_EQ(run("info /nonexistent.idn").status, 1);
    EXPECT_EQ(run("info").status, 2);
    unlink(path.c_str());
}

TEST_F(ToolTest, InfoDescribesWAVFilesAndWhatEachProfilePlays) {
    if (system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    std::string path = doc + ".wav";
    // Two seconds at 48000 Hz are 96000 frames. Divided into messages of 192 frames, which last 4
    // ms, they make 500 messages.
    ASSERT_EQ(system(("sox -n -r 48000 -c 8 -b 16 -e signed-integer '" + path + "' synth 2 sine 440").c_str()), 0);
    Result r = run("info " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("format     extensible, 16-bit, 48000 Hz\nchannels   8\nframes     96000\nduration   0:02.000\n"
                         "messages   500 (192 frames, 4 ms each)\n"),
              std::string::npos)
        << r.out;
    // The file is valid, but a profile may still refuse to play it. This one wants two channels
    // and the file has eight.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(profile +audio/phonic +muted \(needs exactly 2 channels\)\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(profile +lasershow/ZELT-efx +plays effects\n)"))) << r.out;
    r = run("info " + path + " --json");
    EXPECT_NE(r.out.find("\"format\":\"extensible\",\"channels\":8,\"samplesPerSec\":48000,\"frames\":96000,"
                         "\"durationMS\":2000,\"messages\":500,"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"profile\":\"lasershow\",\"mapping\":\"ZELT-head\",\"plays\":true,\"content\":\"laser\"}"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(cleanReport(r.out)) << r.out;

    // Overwrites the file with one at 44100 Hz. The container is correct, so the refusal comes
    // from the rate alone.
    ASSERT_EQ(system(("sox -n -r 44100 -c 2 -b 16 '" + path + "' synth 0.1 sine 440").c_str()), 0);
    r = run("info " + path + " --json");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\"valid\":false,\"code\":-56,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(path + " - unsupported frequency 44100"), std::string::npos) << r.out;
    unlink(path.c_str());
}

TEST_F(ToolTest, RecordingsSurviveAKillAndInfoReadsWhatTheWriterWrote) {
    std::string path = doc + ".rec.idn", recDoc = doc + ".rec.xml", log = doc + ".rec.log";
    // With "overdub: true" a second run adds an anchor to the existing file instead of replacing
    // the first recording. The second half of the test depends on it.
    std::ofstream(recDoc) << "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
                             "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:"
                          << port
                          << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 1' patch='laser'/></trunk>"
                             "</feed></sourceDriver><sinkDriver driverID='FileWriter' name='rec'><module name='take' "
                             "style='IDN' setup='path: "
                          << path
                          << "; title: Killed; overdub: true'><service name='laser' style='lapro' setup='serviceID: 1'/>"
                             "</module></sinkDriver></tsrSetup>";
    // Killed 2.6 s into a stream: the movie was last brought up to date by
    // the message at 2.0 s.
    pid_t pid = startRun(recDoc, log);
    usleep(800000);
    // 131 messages are sent, the last one at 2.6 s, and no close follows.
    sendLaser(port, 2600, false);
    usleep(400000);
    // SIGKILL cannot be caught, so nothing is finished or flushed by the command. What info reads
    // below is what the writer had brought up to date while recording.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    Result r = run("info " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("title      Killed\n"), std::string::npos) << r.out;
    // Messages at 0, 20 and so on up to 2000 ms make 101. The 30 sent after that were not yet
    // entered in the file's structure and are not counted.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(anchor 1 +take\n  track +serviceID 1 +0x80 .* laser\n)"
                                                    R"(  messages 101\n  duration 2.000 s\n)")))
        << r.out;

    // A second recording into the same file, ended the orderly way.
    pid = startRun(recDoc, log);
    usleep(800000);
    // 51 messages from 0 to 1000 ms, the last of them with the close.
    sendLaser(port, 1000, true);
    usleep(400000);
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(cleanReport(out)) << out;
    r = run("info " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    // 101 messages of the killed recording and 51 of the new one make 152. The first anchor thus
    // survived the second run unchanged.
    EXPECT_NE(r.out.find("anchors    2\nmessages   152\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(anchor 2 +take\n  track .*\n  messages 51\n  duration 1.000 s\n  locators 2\n)")))
        << r.out;
    unlink(path.c_str());
    unlink(recDoc.c_str());
    unlink(log.c_str());
}

namespace {

// The standard output of a shell command.
std::string shell(const std::string& cmd) {
    // The exit status is dropped. A command that fails shows in its text, which the callers
    // compare exactly.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The four bytes at the position as a little-endian number. Each char goes through uint8_t first,
// because a signed char such as 0xEE would otherwise be widened with its upper bits set.
uint32_t le32(const std::string& b, size_t at) {
    return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 | (uint32_t)(uint8_t)b[at + 2] << 16 |
           (uint32_t)(uint8_t)b[at + 3] << 24;
}

// Python's wave module on a WAV file: "channels width rate frames", and its
// frames into framesPath.
std::string pythonWave(const std::string& wav, const std::string& framesPath) {
    // The paths are passed as arguments and not pasted into the script. A Python error lands in
    // the returned text through 2>&1, so the caller's comparison fails and shows it.
    return shell("python3 -c 'import sys, wave\nw = wave.open(sys.argv[1], \"rb\")\nn = w.getnframes()\n"
                 "open(sys.argv[2], \"wb\").write(w.readframes(n))\n"
                 "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), n)' '" +
                 wav + "' '" + framesPath + "' 2>&1");
}

// soxi's channels, rate, bits and frames of a WAV file, one per line.
std::string soxiOf(const std::string& wav) {
    std::string out;
    // soxi prints one property per call, and the order of the options fixes the order of the
    // lines.
    for (const char* o : {"-c", "-r", "-b", "-s"}) out += shell("soxi " + std::string(o) + " '" + wav + "' 2>&1");
    return out;
}

// The canonical 16-bit stereo 48 kHz header of the writer with consistent
// sizes, and the data the sizes count present in the file; the data size,
// or -1 with the cause in why.
long writtenData(const std::string& b, std::string* why) {
    // The casts are needed because values above 127 do not fit a signed char, and braces do not
    // allow a narrowing conversion.
    const char fmt[] = {16, 0, 0, 0, 1, 0, 2, 0, (char)0x80, (char)0xBB, 0, 0, 0, (char)0xEE, 2, 0, 4, 0, 16, 0};
    // The comma expression stores the cause and then yields -1 as the return value. A file that
    // does not exist yet, read as an empty string, ends here too.
    if (b.size() < 44) return *why = "short header", -1;
    if (b.compare(0, 4, "RIFF") || b.compare(8, 8, "WAVEfmt ") || b.compare(16, 20, std::string(fmt, 20)) ||
        b.compare(36, 4, "data"))
        return *why = "header fields", -1;
    uint32_t data = le32(b, 40);
    // The RIFF size counts what follows its own eight bytes: the remaining 36 bytes of the header
    // and the data.
    if (le32(b, 4) != data + 36) return *why = "RIFF size " + std::to_string(le32(b, 4)), -1;
    // A stereo frame of 16-bit samples takes 4 bytes. The file may be longer than the sizes say,
    // as when samples are written before the header counts them, but never shorter.
    if (data % 4 || 44 + (size_t)data > b.size()) return *why = "data size " + std::to_string(data), -1;
    return (long)data;
}

}  // namespace

TEST_F(ToolTest, WAVRecordingsEqualTheSourceAndStayValidWhileWrittenAndAfterAKill) {
    if (system("command -v sox >/dev/null 2>&1 && command -v soxi >/dev/null 2>&1 && "
               "command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox, soxi or python3 is not installed";
    std::string source = doc + ".src.wav", recDoc = doc + ".wav.xml", log = doc + ".wav.log";
    std::string frames = doc + ".frames";
    // 24100 frames: the reader sends 126 messages of 192 frames, the last
    // padded with 92 zero frames.
    ASSERT_EQ(system(("sox -n -r 48000 -c 2 -b 16 -e signed-integer '" + source +
                      "' synth 24100s sine 440 sine 1234 gain -1").c_str()),
              0);
    // Checks what sox made and at the same time writes the raw frames to a file, which is read
    // next.
    ASSERT_EQ(pythonWave(source, frames), "2 2 48000 24100\n");
    std::string sourceFrames = readFile(frames);
    // 92 frames of 4 bytes are 368 zero bytes. Together with the 24100 source frames that makes
    // 24192 frames, or 96768 bytes.
    std::string expected = sourceFrames + std::string(92 * 4, '\0');
    // Writes the same document file each time, with the source fixed and the recording's path as
    // the parameter. The reader's jack is patched straight to the writer's service.
    auto document = [&](const std::string& out) {
        std::ofstream(recDoc) << "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' "
                                 "style='WAV' setup='path: "
                              << source
                              << "'><trunk name='t'><jack name='j' patch='sound'/></trunk></feed></sourceDriver>"
                                 "<sinkDriver driverID='FileWriter' name='rec'><module name='take' style='WAV' "
                                 "setup='path: "
                              << out << "'><service name='sound' style='audio'/></module></sinkDriver></tsrSetup>";
    };

    // A whole recording, read again and again while it is written: every
    // state seen is a valid WAV file of a prefix of the source.
    std::string out = doc + ".out.wav";
    document(out);
    pid_t pid = startRun(recDoc, log);
    std::set<long> sizes;
    std::string why;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs until the full 96768 bytes have been seen, or ten seconds have passed. The set keeps
    // each data size once, so it counts the different states seen.
    while (std::chrono::steady_clock::now() < deadline && !sizes.count((long)expected.size())) {
        std::string b = readFile(out);
        // The writer has not created the file yet, or has not written to it. This is no state to
        // judge.
        if (b.empty()) {
            usleep(2000);
            continue;
        }
        // From the first byte on, each look has to find a consistent header, whatever the writer
        // is doing at that moment.
        long data = writtenData(b, &why);
        ASSERT_GE(data, 0) << why << " after " << sizes.size() << " states";
        // Compares just the bytes the header counts. Anything the file holds beyond them is not
        // looked at.
        ASSERT_EQ(b.compare(44, (size_t)data, expected, 0, (size_t)data), 0) << "a prefix of the source, " << data;
        sizes.insert(data);
        usleep(2000);
    }
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string runLog = readFile(log);
    EXPECT_TRUE(cleanReport(runLog)) << runLog;
    // The show lasts 126 times 4 ms, about half a second, and is read every 2 ms or so. Ten
    // different sizes show that the file was watched while it grew, and not just when it was
    // finished.
    EXPECT_GE(sizes.size(), 10u) << "read between messages";
    // A second and independent reader has to agree with the header: 126 messages of 192 frames.
    EXPECT_EQ(pythonWave(out, frames), "2 2 48000 24192\n");
    EXPECT_TRUE(readFile(frames) == expected) << "sample for sample, then the reader's zero padding";
    EXPECT_EQ(soxiOf(out), "2\n48000\n16\n24192\n");
    Result info = run("info " + out);
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("channels   2\nframes     24192\n"), std::string::npos) << info.out;

    // Killed while recording: still a valid WAV file of a prefix.
    std::string killed = doc + ".killed.wav";
    document(killed);
    pid = startRun(recDoc, log);
    long data = -1;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Here -1 and 0 just mean "not yet". The loop ends with the first sample data, so that the
    // kill comes early in the recording.
    while (std::chrono::steady_clock::now() < deadline && data <= 0) {
        data = writtenData(readFile(killed), &why);
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // Read again after the process is gone, since the writer may have gone on between the last
    // look and the kill.
    std::string b = readFile(killed);
    data = writtenData(b, &why);
    ASSERT_GT(data, 0) << why;
    // The full size would mean that the kill came too late to test anything.
    EXPECT_LT(data, (long)expected.size()) << "killed before the end";
    // Bytes to stereo frames. Both programs must report exactly as many as the header counts.
    long n = data / 4;
    EXPECT_EQ(pythonWave(killed, frames), "2 2 48000 " + std::to_string(n) + "\n");
    EXPECT_TRUE(readFile(frames) == expected.substr(0, (size_t)data));
    EXPECT_EQ(soxiOf(killed), "2\n48000\n16\n" + std::to_string(n) + "\n");
    for (const std::string& f : {source, recDoc, log, frames, out, killed}) unlink(f.c_str());
}

namespace {

// The points of "tessara pattern" at the given radius, computed as the
// command computes them.
struct PatternPoint {
    int16_t x, y;
    uint8_t r, g, b;
};
// The phase grows by a 600th of a turn per point, so the figure repeats after 600 points, which is
// 30 ms at 20000 points a second. It is added up step by step and not computed from the index, so
// that rounding matches the command's and the samples can be compared for equality.
std::vector<PatternPoint> patternPoints(double radius, size_t count) {
    std::vector<PatternPoint> points(count);
    double phase = 0;
    for (PatternPoint& p : points) {
        const double hue = phase / (2 * M_PI);
        p.x = (int16_t)(radius * 32767 * cos(phase));
        p.y = (int16_t)(radius * 32767 * sin(phase));
        // The colours run from 0 to 254. The first point, at phase 0, has red 127, green 236 and
        // blue 16 after the fraction is cut off.
        p.r = (uint8_t)(127 + 127 * sin(2 * M_PI * hue));
        p.g = (uint8_t)(127 + 127 * sin(2 * M_PI * hue + 2.1));
        p.b = (uint8_t)(127 + 127 * sin(2 * M_PI * hue + 4.2));
        phase += 2 * M_PI / 600;
    }
    return points;
}

// The 7-byte samples of every channel message the device receives until a
// second passes without one, in order.
std::vector<testnet::Bytes> deviceSamples(testnet::Controller& device) {
    std::vector<testnet::Bytes> samples;
    // Each receive waits up to a second; an empty result means that a second went by in silence
    // and ends the loop.
    for (testnet::Bytes b; !(b = device.receive(1000)).empty();) {
        // Twelve bytes are the least that the offsets below need: 4 of the packet header and 8 of
        // the message header. Packets of another kind, such as the closing 0x44, are skipped.
        if (b.size() < 12 || b[0] != 0x40) continue;
        const uint8_t* m = b.data() + 4;
        const unsigned contentID = (unsigned)m[2] << 8 | m[3];
        if (!(contentID & 0x8000) || (contentID & 0xFF) != 0x01) continue;
        // Start of the samples within the message. With bit 0x4000 set, a configuration of 4 bytes
        // plus 4 per word comes first. With m[8] equal to 4 the samples start at 8 + 20 + 4 = 32,
        // and without a configuration at 12.
        size_t at = 8 + ((contentID & 0x4000) ? 4 + 4u * m[8] : 0) + 4;
        // The message is 4 bytes shorter than the packet. A rest of fewer than 7 bytes at its end
        // is not taken as a sample.
        for (; at + 7 <= b.size() - 4; at += 7) samples.emplace_back(m + at, m + at + 7);
    }
    return samples;
}

// Leaves standard error out, for output that must be JSON or a setup document and nothing else.
Result runStdout(const std::string& args) { return run(args, "", false); }

// Every line of a --json output as parsed JSON; fails the test on a line
// that is not JSON. A log of standard output and error together: its lines
// that start with "{".
std::vector<nlohmann::json> jsonLines(const std::string& out, bool mixed = false) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (mixed && (line.empty() || line[0] != '{')) continue;
        // The last argument turns exceptions off: a line that does not parse gives a discarded
        // value, which is reported with its text and left out of the result.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        if (!j.is_discarded()) lines.push_back(j);
    }
    return lines;
}

}  // namespace

// "tessara pattern" through a "safety" filter to a device: no lit sample in
// the forbidden half, every other one unchanged; a static dot goes dark
// after maxDwellMS.
TEST_F(ToolTest, SafetyFilterBlanksTheForbiddenHalfAndAStaticDot) {
    testnet::Controller device(1);
    const std::string setup = "/tmp/tsr-tool-safety-" + std::to_string(getpid()) + ".xml";
    const std::string log = setup + ".log";
    // The forbidden polygon covers x from 0.01 to 1 over the whole height. The guard service sits
    // between the jack and the device, so what the device receives has passed the filter.
    std::ofstream(setup) << "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
                            "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:"
                         << port
                         << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 1' patch='guard'/></trunk>"
                            "</feed></sourceDriver><filterDriver driverID='Raylume' name='safe' style='safety'>"
                            "<service name='guard' style='lapro' patch='dac' "
                            "setup=\"forbid: '0.01,-1 1,-1 1,1 0.01,1'; maxDwellMS: 50\"/></filterDriver>"
                            "<sinkDriver driverID='IDNClient' name='out'><module name='m' setup='oneWay: true; "
                            "remoteAddress: 127.0.0.1:"
                         << device.localPort()
                         << "'><service name='dac' style='lapro' setup='serviceID: 7'/></module></sinkDriver>"
                            "</tsrSetup>";
    pid_t pid = startRun(setup, log);
    usleep(800000);
    // 20000 points a second: messages of 200 points over 10 ms, 50 us each.
    const std::string target = "pattern 127.0.0.1:" + std::to_string(port) + " --for 0.5 --rate 20000";
    Result circle = run(target);
    EXPECT_EQ(circle.status, 0) << circle.out;
    // run has returned by now, so the packets are waiting in the device's socket and are read in
    // the order they came.
    std::vector<testnet::Bytes> got = deviceSamples(device);
    // Half a second at 20000 points a second makes about 10000 samples.
    ASSERT_GE(got.size(), 8000u) << slurp(log);
    // The command's default radius is 20000 in 16-bit units, given here as a part of full scale.
    const std::vector<PatternPoint> points = patternPoints(20000.0 / 32767, got.size());
    unsigned dark = 0;
    for (size_t k = 0; k < got.size(); k++) {
        const PatternPoint& p = points[k];
        // The zone starts at 0.01 of full scale: 328 in 16-bit units.
        const bool forbidden = p.x >= 328;
        // The coordinates are big-endian. A blanked sample keeps its place in the stream and its
        // position, and just the three colours become 0.
        const testnet::Bytes expected = {(uint8_t)(p.x >> 8), (uint8_t)p.x, (uint8_t)(p.y >> 8), (uint8_t)p.y,
                                         forbidden ? (uint8_t)0 : p.r, forbidden ? (uint8_t)0 : p.g,
                                         forbidden ? (uint8_t)0 : p.b};
        // Samples are matched by their index, so a sample dropped or added by the filter would
        // shift the rest and fail here as well.
        ASSERT_EQ(got[k], expected) << "sample " << k << " of " << got.size();
        dark += forbidden;
    }
    // With a radius of 20000, x is at or above 328 for a little under half of the circle. A third
    // makes sure that the comparison covered many blanked samples.
    EXPECT_GT(dark, got.size() / 3);
    // A dot: 1000 samples (50 ms) of light, then none.
    Result dot = run(target + " --radius 0");
    EXPECT_EQ(dot.status, 0) << dot.out;
    got = deviceSamples(device);
    ASSERT_GE(got.size(), 8000u);
    // With radius 0 the position stays at 0,0 while the colour goes on changing. The filter has to
    // count the time at one place, whatever the colour.
    const std::vector<PatternPoint> still = patternPoints(0, got.size());
    for (size_t k = 0; k < got.size(); k++) {
        // 1000 samples of 50 microseconds are the 50 ms of maxDwellMS. The switch is checked to
        // the exact sample.
        const bool lit = k < 1000;
        const testnet::Bytes expected = {0, 0, 0, 0, lit ? still[k].r : (uint8_t)0, lit ? still[k].g : (uint8_t)0,
                                         lit ? still[k].b : (uint8_t)0};
        ASSERT_EQ(got[k], expected) << "sample " << k;
    }
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(cleanReport(slurp(log))) << slurp(log);
    unlink(setup.c_str());
    unlink(log.c_str());
}

// record, then info, then play of the recording to a device: every message
// arrives and play ends by itself.
TEST_F(ToolTest, RecordThenInfoThenPlayTheRecording) {
    std::string take = doc + ".take.idn", log = doc + ".take.log";
    // A file left from an earlier run must not become part of the new recording.
    unlink(take.c_str());
    pid_t rec = spawn({"record", take, "--port", std::to_string(port), "--title", "Take one"}, log);
    // The line is the sign that the recorder is up. A pattern sent earlier would lose its first
    // messages and the count below would be lower.
    ASSERT_TRUE(waitForText(log, "recording " + take, 3000)) << slurp(log);
    Result pattern = run("pattern 127.0.0.1:" + std::to_string(port) + " --for 1 --rate 20000");
    EXPECT_EQ(pattern.status, 0) << pattern.out;
    // Gives the recorder time to take in the last messages before it is stopped.
    usleep(300000);
    kill(rec, SIGINT);  // Ctrl-C ends the recording cleanly
    int status = 0;
    waitpid(rec, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
    EXPECT_NE(slurp(log).find("recorded " + take), std::string::npos) << slurp(log);
    std::smatch said;
    std::string recLog = slurp(log);
    ASSERT_TRUE(std::regex_search(recLog, said, std::regex(R"(recorded .*: [0-9.]+ s, (\d+) messages, \d+ bytes)"))) << recLog;

    Result info = runStdout("info " + take + " --json");
    ASSERT_EQ(info.status, 0) << info.out;
    std::vector<nlohmann::json> lines = jsonLines(info.out);
    ASSERT_EQ(lines.size(), 1u) << info.out;
    EXPECT_EQ(lines[0]["title"], "Take one");
    long messages = lines[0]["messages"];
    // One second of the pattern makes about 100 messages.
    EXPECT_GE(messages, 95);
    // The count the recorder printed at its end and the count info reads from the file come from
    // two different commands.
    EXPECT_EQ(std::stol(said[1]), messages) << "record's count is the file's";

    uint16_t devicePort = freeUdpPort();
    std::string devLog = doc + ".dev.log";
    // With --for 0 the listener has no time limit and goes on until the signal, so it does not
    // matter how long play takes.
    pid_t device = spawn({"listen", std::to_string(devicePort), "--for", "0", "--json"}, devLog);
    usleep(200000);
    auto start = std::chrono::steady_clock::now();
    Result play = runStdout("play " + take + " --to 127.0.0.1:" + std::to_string(devicePort) +
                            " --json --transform '{\"scaling\":[0.5,0.5]}'");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(play.status, 0) << play.out;
    // The show lasts about a second. The limit lies well below the 30 seconds after which run
    // would stop the command, so a play that does not end by itself fails.
    EXPECT_LT(secs, 6.0) << "play ends when the show ends";
    lines = jsonLines(play.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "end");
    EXPECT_EQ(lines.back()["ended"], true);
    usleep(300000);
    kill(device, SIGINT);
    waitpid(device, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Standard output and standard error share this log, so lines that do not start with a brace
    // are passed over.
    lines = jsonLines(slurp(devLog), true);
    ASSERT_EQ(lines.size(), 1u) << slurp(devLog);
    // An exact comparison: the transform scales the points but may not merge, split or drop
    // messages. The single close packet shows that play closed the link at the end.
    EXPECT_EQ(lines[0]["channelMessages"], messages) << "every message of the recording reached the device";
    EXPECT_EQ(lines[0]["closePackets"], 1);
    // Through a safety filter after the transform; its settings are checked
    // by the filter itself.
    Result safe = runStdout("play " + take + " --to 127.0.0.1:" + std::to_string(devicePort) +
                            " --transform '{\"scaling\":[0.5,0.5]}' --safety 'maxBrightness: 0.5' --print-setup");
    EXPECT_EQ(safe.status, 0);
    // The setup lists the transform before the safety filter. If the transform were absent, find
    // would give npos, the largest value, and the check would fail.
    EXPECT_LT(safe.out.find("style=\"transform\""), safe.out.find("style=\"safety\"")) << safe.out;
    // The same filter setting once more, this time played and not just printed.
    safe = runStdout("play " + take + " --to 127.0.0.1:" + std::to_string(devicePort) + " --safety 'maxBrightness: 0.5'");
    EXPECT_EQ(safe.status, 0) << safe.out;
    Result unsafe = run("play " + take + " --to 127.0.0.1:" + std::to_string(devicePort) + " --safety 'maxBrightness: 7'");
    // The command passes the text on and the filter refuses it while the document is built. That
    // makes it a failed task with status 1, not a usage error.
    EXPECT_EQ(unsafe.status, 1) << unsafe.out;
    EXPECT_NE(unsafe.out.find("maxBrightness"), std::string::npos) << unsafe.out;
    // The transform's settings are checked by the filter itself.
    Result refused = run("play " + take + " --to 127.0.0.1:" + std::to_string(devicePort) +
                         " --transform '{\"shear\":[1]}'");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("params: unknown member 'shear'"), std::string::npos) << refused.out;
    for (const std::string& f : {take, log, devLog}) unlink(f.c_str());
}

TEST_F(ToolTest, PlayAWAVShowSendsEveryMessageAndPrintsItsSetup) {
    if (system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    std::string wav = doc + ".show.wav", devLog = doc + ".wdev.log", setup = doc + ".printed.xml";
    // 9600 frames: 50 messages of 192 frames.
    ASSERT_EQ(system(("sox -n -r 48000 -c 2 -b 16 -e signed-integer '" + wav + "' synth 9600s sine 440").c_str()), 0);
    uint16_t devicePort = freeUdpPort();
    // Prints the document that play would run, without playing. It goes to a file next and through
    // check, which shows that it is complete by itself.
    Result printed = runStdout("play " + wav + " --to 127.0.0.1:" + std::to_string(devicePort) + " --print-setup");
    ASSERT_EQ(printed.status, 0);
    EXPECT_NE(printed.out.find("style=\"WAV\""), std::string::npos) << printed.out;
    std::ofstream(setup) << printed.out;
    Result check = run("check " + setup);
    EXPECT_EQ(check.status, 0) << "the printed setup builds: " << check.out;
    EXPECT_NE(printed.out.find("holdMS: 250"), std::string::npos) << "the stall guard on: " << printed.out;
    // A safety filter's settings on the command line build as well.
    printed = runStdout("play " + wav + " --to 127.0.0.1:" + std::to_string(devicePort) +
                        " --safety \"forbid: '-1,-1 1,-1 1,0 -1,0'; maxDwellMS: 50\" --print-setup");
    ASSERT_EQ(printed.status, 0) << printed.out;
    std::ofstream(setup) << printed.out;
    check = run("check " + setup);
    EXPECT_EQ(check.status, 0) << "the printed setup with a safety filter builds: " << check.out << printed.out;

    pid_t device = spawn({"listen", std::to_string(devicePort), "--for", "0", "--json"}, devLog);
    usleep(200000);
    Result play = runStdout("play " + wav + " --to 127.0.0.1:" + std::to_string(devicePort));
    EXPECT_EQ(play.status, 0) << play.out;
    // 9600 frames at 48000 Hz are 0.2 seconds.
    EXPECT_NE(play.out.find("played 0.2 s of 0.2 s"), std::string::npos) << play.out;
    usleep(300000);
    kill(device, SIGINT);
    int status = 0;
    waitpid(device, &status, 0);
    std::vector<nlohmann::json> lines = jsonLines(slurp(devLog), true);
    ASSERT_EQ(lines.size(), 1u) << slurp(devLog);
    // Exactly one pass of the show: 9600 frames in messages of 192.
    EXPECT_EQ(lines[0]["channelMessages"], 50) << slurp(devLog);

    // --loop starts the show again until interrupted.
    device = spawn({"listen", std::to_string(devicePort), "--for", "0", "--json"}, devLog);
    usleep(200000);
    // The file of the printed setup is no longer needed and serves as the log of this process.
    pid_t looping = spawn({"play", wav, "--to", "127.0.0.1:" + std::to_string(devicePort), "--loop"}, setup);
    usleep(1500000);
    kill(looping, SIGINT);
    waitpid(looping, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(setup);
    usleep(200000);
    kill(device, SIGINT);
    waitpid(device, &status, 0);
    lines = jsonLines(slurp(devLog), true);
    ASSERT_EQ(lines.size(), 1u) << slurp(devLog);
    // One pass has 50 messages, so 100 need a second pass. In 1.5 seconds there is time for
    // several passes of 0.2 seconds, which leaves room for a slow start.
    EXPECT_GE(lines[0]["channelMessages"].get<int>(), 100) << "played twice at least: " << slurp(devLog);
    for (const std::string& f : {wav, devLog, setup}) unlink(f.c_str());
}

TEST_F(ToolTest, ExitCodesAndFaultTexts) {
    // A port in use: listen and record say which and why, with status 3.
    testnet::Controller busy(1);
    std::string at = std::to_string(busy.localPort());
    Result r = run("listen " + at + " --for 1");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("bind 127.0.0.1:" + at + " failed: Address already in use"), std::string::npos) << r.out;
    std::string take = doc + ".busy.idn";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free one, and getsockname below reads which it was, in
    // network byte order.
    a.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "0.0.0.0, as the server binds";
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string anyPort = std::to_string(ntohs(a.sin_port));
    r = run("record " + take + " --port " + anyPort + " --for 1");
    // The socket is closed after this run and not before, because the port has to be taken while
    // record tries to bind it.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("bind 0.0.0.0:" + anyPort + " failed: Address already in use"), std::string::npos) << r.out;
    close(fd);
    unlink(take.c_str());
    // The push module's listen port in use: the build fails with the bind's text.
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&t), sizeof t), 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    len = sizeof t;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&t), &len);
    std::string tcpPort = std::to_string(ntohs(t.sin_port));
    std::ofstream(doc + ".push.xml") << "<tsrSetup><sinkDriver driverID='IDNClient'><module name='push' style='push' "
                                        "setup='pushAddress: 0.0.0.0:"
                                     << tcpPort << "'/></sinkDriver></tsrSetup>";
    r = run("check " + doc + ".push.xml");
    // check builds the document for real, so it meets the taken port too and uses the same status
    // 3 for it.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("IDNPushClientModule<push>: bind 0.0.0.0:" + tcpPort + " failed: Address already in use"),
              std::string::npos)
        << r.out;
    close(tcp);
    unlink((doc + ".push.xml").c_str());

    // Usage errors are 2, failed tasks 1; info says what a file is not.
    EXPECT_EQ(run("play").status, 2);
    // The command line is judged before the file is opened: x.idn does not exist, yet the status
    // is 2 and not 1.
    EXPECT_EQ(run("play x.idn").status, 2) << "no --to";
    // The kind of recording follows from the file name's ending, and this one is not known.
    EXPECT_EQ(run("record out.mp3").status, 2);
    r = run("info /nonexistent.idn");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("/nonexistent.idn: no such file"), std::string::npos) << r.out;
    std::ofstream(doc + ".txt") << "hello, not a show";
    r = run("info " + doc + ".txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not an IDN stream, WAV or ILDA file"), std::string::npos) << r.out;
    r = run("play " + doc + ".txt --to 127.0.0.1:1");
    EXPECT_EQ(r.status, 1);
    unlink((doc + ".txt").c_str());

    // A command read from a pipe that fails names its line; a call that
    // succeeds without a reply prints ok.
    r = run("run " + doc, "play\\nseek x\\nquit\\n");
    // The faulty command is the second of three. The run still works off the rest, and its exit
    // status reports the failure.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("line 2: seek failed"), std::string::npos) << r.out;

    // --json: standard output is JSON lines only, the memory report on stderr.
    r = runStdout("run " + doc + " --json -v --for 0.3");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("MemSan"), std::string::npos) << r.out;
    std::vector<nlohmann::json> lines = jsonLines(r.out);
    EXPECT_FALSE(lines.empty());
    // -vv adds debug lines.
    r = run("run " + doc + " -vv --for 0.2");
    // The line end in front makes sure that the word stands at the start of a line.
    EXPECT_NE(r.out.find("\ndebug   "), std::string::npos) << r.out;
    // The next test's SetUp sets the variable again.
    unsetenv("TSR_MEMREPORT");
    r = run("check " + doc);
    EXPECT_EQ(r.out.find("MemSan"), std::string::npos) << "no report when every block was freed: " << r.out;
}

TEST_F(ToolTest, ILDAShowsAreDescribedAndConverted) {
    std::string ild = doc + ".ild", idn = doc + ".idn";
    // Three frames of 300, 100 and 200 points in the formats 5, 1 and 0. The palette is a section
    // of its own with format 2, so it adds to the list of formats but not to the frames. The
    // projector number is 2 for the middle frame and 0 for the others.
    showfile::Bytes bytes = ildagen::join({ildagen::frame(5, ildagen::figure(300, 1), 0, 0, "intro"),
                                           ildagen::palette({{1, 2, 3}}),
                                           ildagen::frame(1, ildagen::figure(100, 2), 2, 1, "logo"),
                                           ildagen::frame(0, ildagen::figure(200, 3), 0, 2, "logo"),
                                           ildagen::endSection()});
    ASSERT_TRUE(showfile::writeFile(ild, bytes));
    Result r = run("info " + ild + " --rate 10000");
    EXPECT_EQ(r.status, 0) << r.out;
    // 600 points at 10000 per second last 0.060 s. The name "logo" is used by two frames and
    // listed once.
    for (const char* line : {"formats     0, 1, 2, 5\n", "frames      3\n", "points      600 (per frame 100 to 300)\n",
                             "projectors  0, 2\n", "palette     file (1 palette sections)\n",
                             "frame names intro, logo\n", "companies   tessara\n",
                             "duration    0.060 s at 10000 points/s\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    r = run("info " + ild + " --json");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"formats\":[0,1,2,5],\"frames\":3,\"points\":{\"total\":600,\"min\":100,\"max\":300},"
                         "\"projectors\":[0,2],\"palette\":\"file\""),
              std::string::npos)
        << r.out;
    // Without --rate the command reckons with 30000 points per second, so the same 600 points last
    // 0.02 s.
    EXPECT_NE(r.out.find("\"pointRate\":30000,\"repeat\":1,\"durationSeconds\":0.020000,\"endSection\":true,\"truncated\":null}"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(cleanReport(r.out)) << r.out;

    // Repeated twice, the 600 points become 1200. The eight messages expected below fit pieces
    // that do not reach across frames: 300 points take two messages, 100 and 200 take one each,
    // which makes four, and twice that is eight.
    r = run("convert " + ild + " " + idn + " --rate 10000 --repeat 2 --title 'Laser show'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("wrote " + idn + ": "), std::string::npos) << r.out;
    r = run("info " + idn);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("title      Laser show\n"), std::string::npos) << r.out;
    // 1200 points at 10 000 per second: 120 ms in pieces of at most 200 points.
    EXPECT_NE(r.out.find("anchors    1\nmessages   8\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("track    serviceID 1   0x80 laser"), std::string::npos) << r.out;

    // The eighth byte of the first section header is its format code, and 3 is not one the reader
    // takes. info and convert have to name the same place.
    bytes[7] = 3;
    ASSERT_TRUE(showfile::writeFile(ild, bytes));
    r = run("info " + ild);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(ild + ": Unknown format code 3 at byte 7"), std::string::npos) << r.out;
    r = run("convert " + ild + " " + idn);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Unknown format code 3 at byte 7"), std::string::npos) << r.out;
    EXPECT_EQ(run("convert " + ild).status, 2);
    EXPECT_EQ(run("convert " + ild + " " + idn + " --rate fast").status, 2);
    EXPECT_EQ(run("convert " + ild + " " + idn + " --bogus").status, 2);
    unlink(ild.c_str());
    unlink(idn.c_str());
}

// check --json describes what the library built, object for object and
// patch for patch; --dot renders; the recording files it made go again.
TEST_F(ToolTest, CheckDescribesTheBuiltGraphAsJSONAndDot) {
    std::string show = doc + ".check.idn", recIDN = doc + ".check-rec.idn", recWAV = doc + ".check-rec.wav";
    showfile::Anchor one{"opening", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 100000, 500000)};
    ASSERT_TRUE(showfile::writeFile(show, showfile::build("Show", {one})));
    // Recordings left from an earlier run would count as existing files, and check would keep them
    // instead of removing them.
    unlink(recIDN.c_str());
    unlink(recWAV.c_str());
    uint16_t devicePort = freeUdpPort(), pushPort = freeTcpPort();
    std::string full = doc + ".full.xml";
    // The document uses each kind of object once at least. In a patch, a comma names two targets
    // of one group; in fork, the bar separates two groups. The service "wire" is found under its
    // lookup name "fwd", and "sound" has nothing patched to it.
    std::ofstream(full) << "<tsrSetup>"
                           "<sourceDriver driverID='IDNServer' name='net' objID='1'><feed name='udp' style='IDN-RT' "
                           "setup='localAddress: 127.0.0.1:"
                        << port
                        << "'><trunk name='t'><jack name='Laser' style='lapro' setup='serviceID: 1' patch='fx'/></trunk>"
                           "</feed></sourceDriver>"
                           "<sourceDriver driverID='FileReader' name='player'><feed name='file' style='IDN' "
                           "objID='2' setup='path: "
                        << show
                        << "'><trunk name='a' setup='anchorNum: 1'><jack name='track' setup='serviceID: 1' "
                           "patch='recorded'/></trunk></feed></sourceDriver>"
                           "<filterDriver driverID='Raylume' name='xf' style='transform' objID='40' fork='dev | fwd'>"
                           "<service name='fx' style='lapro' patch='recorded, dev'/></filterDriver>"
                           "<sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='remoteAddress: 127.0.0.1:"
                        << devicePort
                        << "'><service name='dev' objID='20' style='lapro' setup='serviceID: 1'/></module>"
                           "<module name='push' style='push' setup='pushAddress: 0.0.0.0:"
                        << pushPort
                        << "'><service name='wire' lookup='fwd' style='lapro' setup='serviceID: 5'/></module></sinkDriver>"
                           "<sinkDriver driverID='FileWriter' name='rec'><module name='take' style='IDN' setup='path: "
                        << recIDN
                        << "'><service name='recorded' style='lapro' setup='serviceID: 1'/></module>"
                           "<module name='snd' style='WAV' setup='path: "
                        << recWAV << "'><service name='sound' style='audio'/></module></sinkDriver></tsrSetup>";
    Result r = runStdout("check " + full + " --json");
    // The second run, without --json, is evaluated when the check fails and then shows the fault
    // text.
    ASSERT_EQ(r.status, 0) << run("check " + full).out;
    std::vector<nlohmann::json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["builds"], true);
    const nlohmann::json& objects = lines[0]["graph"]["objects"];
    // Every element of the document, in document order, with its parent.
    struct Want {
        const char* kind;
        const char* name;
        const char* parentName;
        int objID;
    };
    // The expected objects in document order, so that the index in this table is the index in the
    // output. A null parent name marks an object at the top, and an objID of 0 one for which the
    // document gives no ID.
    const Want want[] = {{"sourceDriver", "net", nullptr, 1},  {"feed", "udp", "net", 0},
                         {"trunk", "t", "udp", 0},             {"jack", "Laser", "t", 0},
                         {"sourceDriver", "player", nullptr, 0}, {"feed", "file", "player", 2},
                         {"trunk", "a", "file", 0},            {"jack", "track", "a", 0},
                         {"filterDriver", "xf", nullptr, 40},  {"filterService", "fx", "xf", 0},
                         {"sinkDriver", "out", nullptr, 0},    {"module", "dac", "out", 0},
                         {"sinkService", "dev", "dac", 20},    {"module", "push", "out", 0},
                         {"sinkService", "wire", "push", 0},   {"sinkDriver", "rec", nullptr, 0},
                         {"module", "take", "rec", 0},         {"sinkService", "recorded", "take", 0},
                         {"module", "snd", "rec", 0},          {"sinkService", "sound", "snd", 0}};
    // Fatal on a difference, because the loop reads the table with the index of the output: 20
    // entries on both sides.
    ASSERT_EQ(objects.size(), sizeof want / sizeof want[0]) << objects.dump(2);
    std::map<std::string, int> index;
    for (size_t i = 0; i < objects.size(); i++) {
        const nlohmann::json& o = objects[i];
        EXPECT_EQ(o["kind"], want[i].kind) << i;
        EXPECT_EQ(o["name"], want[i].name) << i;
        EXPECT_EQ(o["objID"], want[i].objID) << i;
        int parent = o["parent"];
        if (want[i].parentName) {
            // parent is an index into the same array. A negative one must stop the test before it
            // is used on the next line.
            ASSERT_GE(parent, 0) << i;
            EXPECT_EQ(objects[parent]["name"], want[i].parentName) << i;
        } else {
            EXPECT_EQ(parent, -1) << i;
        }
        // Names are enough as keys here because no two objects of this document share one.
        index[o["name"]] = (int)i;
    }
    EXPECT_EQ(objects[index["player"]]["sync"], "default");
    // The label is the name that patches refer to: the lookup name where one is given.
    EXPECT_EQ(objects[index["wire"]]["label"], "fwd");
    EXPECT_EQ(objects[index["udp"]]["setup"], "localAddress: 127.0.0.1:" + std::to_string(port));
    std::set<std::string> links;
    for (const nlohmann::json& p : lines[0]["graph"]["patches"])
        links.insert(objects[p["from"].get<int>()]["name"].get<std::string>() + "->" +
                     objects[p["to"].get<int>()]["name"].get<std::string>() + "/" + std::to_string(p["group"].get<int>()));
    // Written as source, target and group. The fork 'dev | fwd' of the filter driver gives "dev"
    // group 0 and the target behind "fwd" group 1, and the link shows that target's own name,
    // "wire". A set is used so that the order of the patches does not matter.
    EXPECT_EQ(links, (std::set<std::string>{"Laser->fx/0", "track->recorded/0", "fx->recorded/0", "fx->dev/0",
                                            "xf->dev/0", "xf->wire/1"}));
    std::set<std::string> removed;
    for (const nlohmann::json& f : lines[0]["removed"]) removed.insert(f);
    // The writers open their files when the graph is built, so check leaves traces of its own. It
    // lists what it created and took away again.
    EXPECT_EQ(removed, (std::set<std::string>{recIDN, recWAV}));
    EXPECT_NE(access(recIDN.c_str(), F_OK), 0) << "the recording the check created is gone";
    EXPECT_NE(access(recWAV.c_str(), F_OK), 0);
    EXPECT_EQ(access(show.c_str(), F_OK), 0) << "the show it read stays";

    // A recording that was there before stays.
    std::ofstream(recIDN) << "";
    std::ofstream(doc + ".keep.xml") << "<tsrSetup><sinkDriver driverID='FileWriter'><module name='m' style='IDN' "
                                        "setup='path: "
                                     << recIDN << "'/></sinkDriver></tsrSetup>";
    r = run("check " + doc + ".keep.xml");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(access(recIDN.c_str(), F_OK), 0) << r.out;
    EXPECT_NE(r.out.find("built for real"), std::string::npos) << r.out;

    if (system("command -v dot >/dev/null 2>&1") == 0) {
        std::string svg = doc + ".svg";
        // The status is that of dot, the last command in the pipe, so text that dot cannot parse
        // fails the test.
        EXPECT_EQ(system(("timeout 30 " + std::string(TSR_TOOL) + " check " + full + " --dot 2>/dev/null | dot -Tsvg -o " +
                          svg).c_str()),
                  0);
        std::string image = slurp(svg);
        EXPECT_NE(image.find("<svg"), std::string::npos);
        EXPECT_NE(image.find("Laser"), std::string::npos);
        unlink(svg.c_str());
        unlink(recWAV.c_str());
    }
    for (const std::string& f : {show, recIDN, recWAV, full, doc + ".keep.xml"}) unlink(f.c_str());
}

// A refused call prints the filter's reason; a request with an "id" gets
// its JSON-RPC error object; a call without a reply prints ok.
TEST_F(ToolTest, RemoteCallsPrintTheReplyOrTheObjectsFault) {
    std::string filtered = doc + ".flt.xml";
    std::ofstream(filtered) << "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' "
                               "style='IDN-RT' setup='localAddress: 127.0.0.1:"
                            << port
                            << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 1' patch='fx'/></trunk>"
                               "</feed></sourceDriver><filterDriver driverID='Raylume' name='xf' style='transform' "
                               "objID='40'><service name='fx' style='lapro' patch='dev'/></filterDriver><sinkDriver "
                               "driverID='IDNClient'><module name='dac' setup='remoteAddress: 127.0.0.1:"
                            << freeUdpPort()
                            << "'><service name='dev' style='lapro' setup='serviceID: 1'/></module></sinkDriver>"
                               "</tsrSetup>";
    // Neither call carries an id, so no reply is due and success shows as a plain "ok". The second
    // names a parameter the filter does not know.
    Result r = run("run " + filtered,
                   "call 40 {\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"rotation\":[90]}}\\n"
                   "call 40 {\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"shear\":[1]}}\\nquit\\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("line 2: call failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TransformFilterDriver<xf>|Update: Refused, params: unknown member 'shear'"), std::string::npos)
        << r.out;
    // The reason has to come from the filter. This text would be the command's substitute for a
    // fault without words.
    EXPECT_EQ(r.out.find("(no fault text)"), std::string::npos) << r.out;

    // The id asks for a reply, and this filter's update does not allow one. Standard error is left
    // out so that each line read is JSON.
    r = run("run " + filtered + " --json",
            "call 40 {\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{},\"id\":12}\\nquit\\n", false);
    std::vector<nlohmann::json> lines = jsonLines(r.out);
    bool answered = false, faulted = false;
    for (const nlohmann::json& j : lines) {
        if (j["type"] == "reply") {
            // The reply is itself JSON inside a string of the output line, so it is parsed a
            // second time.
            nlohmann::json reply = nlohmann::json::parse(j["text"].get<std::string>());
            EXPECT_EQ(reply["jsonrpc"], "2.0");
            EXPECT_EQ(reply["id"], 12);
            // The code that JSON-RPC 2.0 defines for an invalid request.
            EXPECT_EQ(reply["error"]["code"], -32600);
            answered = true;
        }
        // The fault line goes out beside the reply and names the member that was refused.
        if (j["type"] == "fault") faulted = j["text"].get<std::string>().find("member 'id' not allowed") != std::string::npos;
    }
    EXPECT_TRUE(answered) << r.out;
    EXPECT_TRUE(faulted) << r.out;
    unlink(filtered.c_str());
}

// run --until-end ends with the show; --stats --json gives a stats line
// each second with a row per file feed, per sink thread and per stream of
// a queued sink (the command asks the sink modules for their statistics).
TEST_F(ToolTest, RunUntilEndWithStatsAsJSONLines) {
    std::string show = doc + ".end.idn", endDoc = doc + ".end.xml";
    // Each message configures X, Y (16 bits each) and three colours: 70
    // sample bytes are 10 points of 7 bytes.
    showfile::Anchor one{"opening", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 20000, 2200000, true, 0x10000000u, 70)};
    const showfile::Bytes tags = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10, 0x52, 0x7E, 0x52, 0x14, 0x51, 0xCC, 0x00, 0x00};
    for (showfile::Bytes& m : one.messages) {
        // The tags go in after the 8 bytes of the message header and the 4 bytes of the
        // configuration header, in front of the samples.
        m.insert(m.begin() + 12, tags.begin(), tags.end());
        // The configuration counts its length in words of 4 bytes: 16 bytes of tags make 4.
        m[8] = (uint8_t)(tags.size() / 4);
        // The first two bytes hold the message's length, which has just grown by 16 and must be
        // written again, or a reader would cut the samples short.
        showfile::be16(m, 0, (uint32_t)m.size());
    }
    ASSERT_TRUE(showfile::writeFile(show, showfile::build("Show", {one})));
    std::ofstream(endDoc) << "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='file' style='IDN' "
                             "setup='path: "
                          << show
                          << "; rla-stats: s#3'><trunk name='a' setup='anchorNum: 1'><jack name='track' "
                             "setup='serviceID: 1' patch='dev'/></trunk></feed></sourceDriver><sinkDriver "
                             "driverID='IDNClient'><module name='dac' setup='remoteAddress: 127.0.0.1:"
                          << freeUdpPort()
                          << "'><service name='dev' style='lapro' setup='serviceID: 1'/></module></sinkDriver>"
                             "</tsrSetup>";
    auto start = std::chrono::steady_clock::now();
    Result r = runStdout("run " + endDoc + " --play --until-end --stats --json");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.out;
    // The show lasts 2.2 seconds. The limit of 30 seconds is the one that run puts on each
    // command.
    EXPECT_LT(secs, 8.0) << "ends with the show, not at the 30 s limit";
    bool feedRow = false, sinkRow = false, fullSecond = false;
    const unsigned messageBytes = (unsigned)one.messages[0].size();
    for (const nlohmann::json& j : jsonLines(r.out)) {
        EXPECT_NE(j["type"], "log") << "info lines stay out without -v: " << j.dump();
        if (j["type"] != "stats") continue;
        for (const nlohmann::json& row : j["rows"]) {
            // The document's "s#3" comes out as receiver 0x8003. The row shows that the statistics
            // the feed posts have reached the command.
            if (row["kind"] == "feed" && row["receiver"] == 0x8003) feedRow = true;
            // The stream of the device's terminal channel 0: 50 messages a
            // second in a second the show plays throughout, none late or dropped.
            if (row["kind"] == "stream" && row["object"] == "IDNRTClientTerminal<dac>" && row["channel"] == 0) {
                unsigned rate = row["messagesPerS"];
                // Messages come every 20 ms, so a second in the middle of the show has about 50.
                // The first and the last second may be partly filled, so the lower limit has to be
                // met by one row, while the upper limit holds for each.
                if (rate >= 47 && rate <= 53) fullSecond = true;
                EXPECT_LE(rate, 53u) << row.dump();
                // The messages have the same length, so the bytes must be an exact multiple of the
                // rate. Likewise the points, at 10 per message.
                EXPECT_EQ(row["bytesPerS"].get<unsigned>(), rate * messageBytes) << row.dump();
                EXPECT_EQ(row["pointsPerS"].get<unsigned>(), rate * 10) << row.dump();
                EXPECT_EQ(row["late"], 0) << row.dump();
                EXPECT_EQ(row["dropped"], 0) << row.dump();
                EXPECT_LE(row["latenessMedianUS"].get<unsigned>(), row["latenessWorstUS"].get<unsigned>());
                // 100 ms ahead at one message per 20 ms means about five messages waiting.
                EXPECT_LT(row["queueDepth"].get<unsigned>(), 20u) << "the reader passes 100 ms ahead: " << row.dump();
            }
            if (row["kind"] == "sink" && row["object"] == "IDNRTClientTerminal<dac>") {
                sinkRow = true;
                EXPECT_GE(row["latenessWorstUS"].get<int>(), row["latenessMinUS"].get<int>());
            }
        }
    }
    EXPECT_TRUE(feedRow) << r.out;
    EXPECT_TRUE(sinkRow) << r.out;
    EXPECT_TRUE(fullSecond) << r.out;

    // A file feed whose statistics do not reach the command cannot end the run.
    std::string quiet = slurp(endDoc);
    // The text taken out is 16 characters long, with the semicolon and the blank in front. The
    // rest of the setup stays as it was.
    quiet.replace(quiet.find("; rla-stats: s#3"), 16, "");
    std::ofstream(endDoc) << quiet;
    r = run("run " + endDoc + " --play --until-end");
    // --until-end learns from the feed's statistics that the show is over. Without them it could
    // wait forever, so the command refuses to start and names the feed.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("file feed 'file' posts no statistics"), std::string::npos) << r.out;
    unlink(show.c_str());
    unlink(endDoc.c_str());
}

// run --stats asks every queued sink module for its statistics by editing
// the document's text: quoting, comments and modules that already ask keep
// the document building, and the streams still get their rows.
TEST_F(ToolTest, RunStatsFindsTheSinkModulesOfDocumentsWrittenAnyWay) {
    std::string show = doc + ".odd.idn", oddDoc = doc + ".odd.xml";
    showfile::Anchor one{"opening", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 20000, 2200000)};
    ASSERT_TRUE(showfile::writeFile(show, showfile::build("Show", {one})));
    // The device's port as text for the documents below. It hides the fixture's number of the same
    // name, which this test does not need.
    const std::string port = std::to_string(freeUdpPort());
    // The feed is the same in the three documents and asks for its own statistics, which
    // --until-end needs. What varies is the sink.
    const std::string feed = "<sourceDriver driverID='FileReader' name='player'><feed name='file' style='IDN' setup='path: " +
                             show + "; rla-stats: s#3'><trunk name='a' setup='anchorNum: 1'><jack name='track' "
                             "setup='serviceID: 1' patch='dev'/></trunk></feed></sourceDriver>";
    const std::string service = "<service name='dev' style='lapro' setup='serviceID: 1'/></module></sinkDriver>";
    const std::string sinks[] = {
        // Double quotes, and the tag over several lines.
        "<sinkDriver\n  driverID=\"IDNClient\"><module name=\"dac\"\n setup=\"remoteAddress: 127.0.0.1:" + port +
            "\">" + service,
        // A module in a comment is no module; the one after it is.
        "<!-- <sinkDriver driverID='IDNClient'><module name='old'> --><sinkDriver driverID='IDNClient'><module "
        "name='dac' setup='remoteAddress: 127.0.0.1:" + port + "'>" + service,
        // A module that already posts to the command is read as it is.
        "<sinkDriver driverID='IDNClient'><module name='dac' setup='rla-stats: s#16368; remoteAddress: 127.0.0.1:" +
            port + "'>" + service,
    };
    for (const std::string& sink : sinks) {
        std::ofstream(oddDoc) << "<?xml version='1.0'?><tsrSetup>" << feed << sink << "</tsrSetup>";
        Result r = runStdout("run " + oddDoc + " --play --until-end --stats --json");
        EXPECT_EQ(r.status, 0) << sink << "\n" << r.out;
        bool streamRow = false;
        for (const nlohmann::json& j : jsonLines(r.out))
            if (j["type"] == "stats")
                for (const nlohmann::json& row : j["rows"])
                    streamRow |= row["kind"] == "stream" && row["object"] == "IDNRTClientTerminal<dac>";
        // One row is enough. The numbers are the subject of the test before; here it matters that
        // the edited document builds and that the right module was asked.
        EXPECT_TRUE(streamRow) << sink << "\n" << r.out;
    }
    unlink(show.c_str());
    unlink(oddDoc.c_str());
}

// play takes ILDA files through the reader's "ILDA" feed: every point of
// every frame reaches the device and play ends with the show.
TEST_F(ToolTest, PlayAnILDAShowSendsEveryPoint) {
    std::string ild = doc + ".play.ild", devLog = doc + ".ildev.log";
    // Two frames of 300 and 100 points, followed by the section that ends the file.
    showfile::Bytes bytes = ildagen::join({ildagen::frame(5, ildagen::figure(300, 1), 0, 0, "intro"),
                                           ildagen::frame(5, ildagen::figure(100, 2), 0, 1, "logo"),
                                           ildagen::endSection()});
    ASSERT_TRUE(showfile::writeFile(ild, bytes));
    uint16_t devicePort = freeUdpPort();
    pid_t device = spawn({"listen", std::to_string(devicePort), "--for", "0", "--json"}, devLog);
    usleep(200000);
    Result play = runStdout("play " + ild + " --to 127.0.0.1:" + std::to_string(devicePort));
    // If play fails, the message adds the setup it would have run, printed by a second call.
    EXPECT_EQ(play.status, 0) << play.out << run("play " + ild + " --to 127.0.0.1:1 --print-setup").out;
    // The listener may still have packets to read when play returns. They have to be counted
    // before the signal makes it print its summary.
    usleep(300000);
    kill(device, SIGINT);
    int status = 0;
    waitpid(device, &status, 0);
    std::vector<nlohmann::json> lines = jsonLines(slurp(devLog), true);
    ASSERT_EQ(lines.size(), 1u) << slurp(devLog);
    // 300 and 100 points, each sent once. The count is exact, so a frame dropped at the start or
    // the end of the show is noticed.
    EXPECT_EQ(lines[0]["points"], 400) << slurp(devLog);
    unlink(ild.c_str());
    unlink(devLog.c_str());
}
