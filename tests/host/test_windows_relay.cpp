// The Windows build of the tessara command relaying on loopback. The command
// line that starts it comes from TSR_WINDOWS_TOOL (for one,
// "wine64 build-win/tessara.exe"); without it the test is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/IdnController.h"

namespace {

// The payload byte of a relayed laser message (after the 4-byte packet
// header, the message header and its configuration).
const size_t kFillAt = 4 + 12;

testnet::Bytes laserMessage(uint16_t i) {
    return testnet::channelMessage(0, 1000 + 1000u * i, i == 0, 0x01, 1, 1, testnet::Bytes(25, (uint8_t)(i % 250 + 1)));
}

}  // namespace

TEST(WindowsBuild, RelayThroughTheCommandDeliversEveryMessage) {
    const char* tool = getenv("TSR_WINDOWS_TOOL");
    if (!tool || !*tool) GTEST_SKIP() << "TSR_WINDOWS_TOOL is not set";
    uint16_t port = testnet::freeUdpPort();
    testnet::Controller device(1);
    std::string base = "/tmp/tsr-win-relay-" + std::to_string(getpid());
    std::string doc = base + ".xml", log = base + ".log";
    std::ofstream(doc) << "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
                          "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:"
                       << port
                       << "'><trunk><jack name='Laser' style='lapro' setup='serviceID: 1' patch='dev'/></trunk>"
                          "</feed></sourceDriver><sinkDriver driverID='IDNClient'><module name='dac' "
                          "setup='remoteAddress: 127.0.0.1:"
                       << device.localPort()
                       << "; oneWay: true'><service name='dev' style='lapro' setup='serviceID: 1'/></module></sinkDriver>"
                          "</tsrSetup>";
    std::string cmd = std::string("TSR_MEMREPORT=1; export TSR_MEMREPORT; exec ") + tool + " run " + doc +
                      " --play -v --for 10 </dev/null >" + log + " 2>&1";
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);

    // The first message opens the channel: repeat it until the device sees
    // it (the emulator takes a few seconds to start).
    testnet::Controller controller(port);
    testnet::Bytes first;
    for (int attempt = 0; attempt < 80 && first.empty(); attempt++) {
        controller.send(testnet::realtime(0x40, 0, laserMessage(0)));
        first = device.receive(100);
    }
    ASSERT_FALSE(first.empty()) << "the relay runs";
    while (!device.receive(200).empty()) {
    }
    // Then a stream at 1000 messages/s: every one reaches the device, in order.
    const uint16_t kCount = 1000;
    unsigned received = 0, inOrder = 0;
    uint8_t expected = 2;
    auto take = [&](unsigned timeoutMS) {
        for (testnet::Bytes p = device.receive(timeoutMS); !p.empty(); p = device.receive(timeoutMS)) {
            if ((p[0] != 0x40 && p[0] != 0x41) || p.size() <= kFillAt) continue;
            received++;
            if (p[kFillAt] == expected) inOrder++;
            expected = (uint8_t)(p[kFillAt] % 250 + 1);
        }
    };
    for (uint16_t i = 1; i <= kCount; i++) {
        controller.send(testnet::realtime(0x40, i, laserMessage(i)));
        usleep(1000);
        take(0);
    }
    take(1000);
    EXPECT_EQ(received, kCount);
    EXPECT_EQ(inOrder, kCount);

    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("teardown complete"), std::string::npos) << out;
    EXPECT_NE(out.find("MemSan: Tessara"), std::string::npos) << out;
    EXPECT_EQ(out.find("unfreed memory block"), std::string::npos) << out;
    unlink(doc.c_str());
    unlink(log.c_str());
}
