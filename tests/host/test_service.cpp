// tessara run under a service manager: the notifications it sends to the
// notify socket (made here, a Unix datagram socket), the watchdog pings, reload
// on SIGHUP, stopping on SIGTERM, and its log lines in the journal's form.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/IdnController.h"

namespace {

using Clock = std::chrono::steady_clock;

// The receiving end of the notifications. It has to exist before the command starts, because the
// child hands its path over in NOTIFY_SOCKET. It owns the descriptor and the socket file.
struct NotifySocket {
    int fd = -1;
    std::string path;
    NotifySocket() {
        path = "/tmp/tsr-notify-" + std::to_string(getpid()) + ".sock";
        // A socket file left by an earlier process with the same pid would make bind fail.
        unlink(path.c_str());
        // SOCK_CLOEXEC closes the child's copy at exec, so the command does not inherit the
        // receiving end.
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd, (sockaddr*)&a, sizeof a) != 0) ADD_FAILURE() << "bind " << path;
    }
    ~NotifySocket() {
        close(fd);
        unlink(path.c_str());
    }
    // The next datagram within timeoutMS; empty when none came.
    std::string next(int timeoutMS) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMS) <= 0) return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    // Waits up to timeoutMS for a datagram holding want; every datagram read
    // on the way (want's included) is appended to seen.
    bool waitFor(const std::string& want, int timeoutMS, std::vector<std::string>* seen) {
        // The deadline is fixed once, so unrelated datagrams such as watchdog pings cannot prolong
        // the wait.
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMS);
        while (Clock::now() < until) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // The remaining time is cut to whole milliseconds: 0.4 ms left becomes 0 and is raised
            // to 1, so the last round waits and does not spin.
            std::string m = next(left > 0 ? left : 1);
            if (m.empty()) continue;
            seen->push_back(m);
            // A substring match, because one datagram may hold several assignments, for example
            // READY=1 together with a STATUS text.
            if (m.find(want) != std::string::npos) return true;
        }
        return false;
    }
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& m : v) s += "[" + m + "] ";
    return s;
}

// Replaces the file under the same path, so a reload of the running command finds the new text.
void writeDocument(const std::string& path, uint16_t port, const char* jack) {
    std::ofstream(path) << "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' "
                           "setup='localAddress: 127.0.0.1:"
                        << port << "'><trunk><jack name='" << jack
                        << "' style='lapro' setup='serviceID: 1' patch=''/></trunk></feed></sourceDriver></tsrSetup>";
}

// The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

}  // namespace

TEST(ServiceNotify, ReadyWatchdogReloadAndStopReachTheNotifySocket) {
#if !defined(TSR_TOOL_HAS_SYSTEMD)
    GTEST_SKIP() << "the command was built without libsystemd";
#endif
    NotifySocket sock;
    std::string base = "/tmp/tsr-service-" + std::to_string(getpid());
    std::string doc = base + ".xml", out = base + ".out", err = base + ".err";
    writeDocument(doc, testnet::freeUdpPort(), "Laser");
    // 400 ms, so the pings are expected about 200 ms apart.
    const long watchdogUS = 400000;

    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(o, 1), dup2(e, 2), dup2(in, 0);
        struct stat st;
        // Taken after dup2, because the variable must name the file that descriptor 2 now refers
        // to.
        fstat(2, &st);
        // systemd puts the device and inode of the journal stream into JOURNAL_STREAM. A program
        // that finds its own standard error there knows it writes to the journal; here the error
        // file plays that part.
        std::string journal = std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
        setenv("JOURNAL_STREAM", journal.c_str(), 1);
        setenv("NOTIFY_SOCKET", sock.path.c_str(), 1);
        setenv("WATCHDOG_USEC", std::to_string(watchdogUS).c_str(), 1);
        // exec keeps the process ID, so the child's own pid is the one the command will see as its
        // own.
        setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        execl(TSR_TOOL, TSR_TOOL, "run", doc.c_str(), "--play", "--log-level", "26", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::vector<std::string> seen;
    ASSERT_TRUE(sock.waitFor("READY=1", 10000, &seen)) << joined(seen);

    // Pings at half the interval: never a gap as long as the interval.
    std::vector<Clock::time_point> pings;
    // 1300 ms hold about six pings at 200 ms each; four are demanded below, which leaves room for
    // a slow machine.
    auto until = Clock::now() + std::chrono::milliseconds(1300);
    while (Clock::now() < until) {
        std::string m = sock.next(50);
        if (m == "WATCHDOG=1") pings.push_back(Clock::now());
        else if (!m.empty()) seen.push_back(m);
    }
    ASSERT_GE(pings.size(), 4u) << joined(seen);
    for (size_t i = 1; i < pings.size(); i++) {
        auto gap = std::chrono::duration_cast<std::chrono::microseconds>(pings[i] - pings[i - 1]).count();
        // At least 180 ms: half the interval less 20 ms, since the time is taken when the datagram
        // is read and not when it was sent.
        EXPECT_GE(gap, watchdogUS / 2 - 20000) << "ping " << i;
        EXPECT_LT(gap, watchdogUS) << "ping " << i;
    }

    // Reload of an edited document, then of a broken one: the previous text runs on.
    writeDocument(doc, testnet::freeUdpPort(), "Laser2");
    // Emptied before the signal, so a failure message lists the datagrams of this reload.
    seen.clear();
    kill(pid, SIGHUP);
    ASSERT_TRUE(sock.waitFor("RELOADING=1", 10000, &seen)) << joined(seen);
    // The two waits also check the order: a READY sent before RELOADING would be used up by the
    // first wait and this one would time out.
    ASSERT_TRUE(sock.waitFor("READY=1", 10000, &seen)) << joined(seen);
    // waitFor returns on the matching datagram, so the last entry is the READY message itself.
    EXPECT_NE(seen.back().find("STATUS=reloaded"), std::string::npos) << joined(seen);
    // The service ID 0 is refused when the document is built.
    std::ofstream(doc) << "<tsrSetup><sourceDriver driverID='IDNServer'><feed style='IDN-RT'><trunk>"
                          "<jack name='j' setup='serviceID: 0'/></trunk></feed></sourceDriver></tsrSetup>";
    seen.clear();
    kill(pid, SIGHUP);
    ASSERT_TRUE(sock.waitFor("RELOADING=1", 10000, &seen)) << joined(seen);
    ASSERT_TRUE(sock.waitFor("READY=1", 10000, &seen)) << joined(seen);
    EXPECT_NE(seen.back().find("STATUS=reload failed: previous document runs"), std::string::npos) << joined(seen);

    seen.clear();
    kill(pid, SIGTERM);
    EXPECT_TRUE(sock.waitFor("STOPPING=1", 10000, &seen)) << joined(seen);
    int status = -1;
    // Polls for up to 1000 times 10 ms. If the command still runs after that, status keeps -1,
    // which does not read as a normal exit, so the check below fails instead of hanging.
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::stringstream e;
    e << std::ifstream(err).rdbuf();
    std::string log = e.str();
    // The transport came back to running after each rebuild.
    const std::string running = "<7>[::] IDNServerDriver<net>|State: Change complete: 0x0F(running)\n";
    // Three times: at the start, after the reload with Laser2, and when the previous document is
    // built again after the failed reload.
    EXPECT_EQ(count(log, running), 3u) << log;
    // Laser2 is created by the first reload and once more when the broken document is replaced by
    // the previous one.
    EXPECT_EQ(count(log, "<7>[::] ++ IDNServerJack<Laser2>"), 2u) << log;
    EXPECT_NE(log.find("<6>[::] TSRManager "), std::string::npos) << log;
    EXPECT_NE(log.find("<3>reload failed ("), std::string::npos) << log;
    EXPECT_NE(log.find("<3>[::] {CR(-1)|"), std::string::npos) << "the library's error echo" << log;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        // Each line carries a syslog priority in front: 3 error, 4 warning, 6 information, 7
        // debug.
        EXPECT_TRUE(std::regex_search(l, std::regex("^<[3467]>"))) << l;
        EXPECT_EQ(l.find("\033["), std::string::npos) << l;
        EXPECT_FALSE(std::regex_search(l, std::regex("\\[\\d\\d\\.\\d\\d [FEWID]"))) << "own time stamp: " << l;
    }
    unlink(doc.c_str()), unlink(out.c_str()), unlink(err.c_str());
}
