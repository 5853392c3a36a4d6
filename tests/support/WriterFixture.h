// The fixture of the file writer tests: a real manager whose log lines
// collect in log, a scratch folder per test, the fault text of the last
// build, and messages handed straight to a writer module's input.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include <cstdlib>
#include <string>
#include <vector>

#include "snkFileWriter/RecordingModule.h"
#include "support/TestSupport.h"

class WriterTest : public ManagerTest {
protected:
    WriterTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        dir = scratchPath(std::string("writer-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        mkdir(dir.c_str(), 0700);
    }
    void TearDown() override {
        closeModules();
        mgr()->reset();
        drain();
        tsrErr_reset(&err);
        system(("rm -rf '" + dir + "'").c_str());
        ManagerTest::TearDown();
    }
    // Finishes what the test created by hand; runs first at tear-down.
    virtual void closeModules() {}
    // The manager's pending notifications into log.
    void drain() { dispatchInto(log); }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }
    // A timestamp base far enough back that every message is due at once.
    uint32_t pastBase() { return ddenv::getClockUS(env()) - 10000000u; }
    // The message into the module's input, as a terminal's session hands it on.
    void sendTo(RecordingModule* module, const std::vector<uint8_t>& m) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, (unsigned short)m.size());
        ASSERT_NE(b, nullptr);
        memcpy(b->data, m.data(), m.size());
        b->length = (uint16_t)m.size();
        module->input(env(), b);
    }

    // A "FileWriter" driver with the module element (opening tag) and the
    // services in it must fail to build with the fault in its text.
    void expectSetupFault(const std::string& module, const std::string& services, const std::string& text) {
        std::string doc = "<tsrSetup><sinkDriver driverID='FileWriter' name='rec'>" + module + services +
                          "</module></sinkDriver></tsrSetup>";
        EXPECT_FALSE(mgr()->buildFromXML(&err, doc.c_str())) << module << services;
        EXPECT_NE(fault().find(text), std::string::npos) << fault();
        mgr()->reset();
    }
    // Runs send with the process's file size limited to maxBytes (a full
    // disk) and waits until the module stops writing; whether it stopped.
    bool stopsOnAFullDisk(RecordingModule* module, rlim_t maxBytes, const std::function<void()>& send) {
        struct rlimit saved;
        if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return false;
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = maxBytes;
        bool stopped = false;
        if (setrlimit(RLIMIT_FSIZE, &small) == 0) {
            send();
            for (int i = 0; i < 400 && module->writingEnabled(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stopped = !module->writingEnabled();
            setrlimit(RLIMIT_FSIZE, &saved);
        }
        signal(SIGXFSZ, oldHandler);
        return stopped;
    }

    TSRErr err;
    std::string dir, log;
};
