// Shared fixtures of the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Tessara/StreamManager.h"
#include "platform/memsan.h"
#include "support/SetupParam.h"

// A path for a scratch file or folder of this test process: in the system's
// temporary folder, the name made unique per process. Forward slashes on
// every platform, so that it can go into a setup document as it is.
std::string scratchPath(const std::string& name);

// Fails the test when it leaves accounted blocks behind.
class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    uint64_t blocksAtStart_ = 0;
};

// A real manager (no log output unless asked for) and its environment.
class ManagerTest : public LeakCheckedTest {
protected:
    explicit ManagerTest(unsigned config = 0) : config_(config) {}
    void SetUp() override;
    void TearDown() override;
    IDD_ENV* env() { return mgr_->env(); }
    BasicManager* mgr() { return mgr_; }
    // Takes the pending fault text of the manager environment and clears the fault.
    std::string takeFault();
    // Dispatches the pending notifications, each text appended to log as a line.
    void dispatchInto(std::string& log);

    unsigned config_;
    BasicManager* mgr_ = nullptr;
};

// Captures standard output (console lines) while alive.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();  // stops capturing on first call

private:
    int savedFd_;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the
// byte offset of its slot in the virtual table; this answers the slot index.
template <typename F>
long vslot(F f) {
    uintptr_t raw;
    static_assert(sizeof(F) >= sizeof raw, "member function pointer layout");
    memcpy(&raw, &f, sizeof raw);
    return (long)(raw - 1) / (long)sizeof(void*);
}
