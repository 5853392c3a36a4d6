/*
 * Gives tests a clean frame: unique scratch paths, a check for leaked blocks, a manager per test
 * and a capture of standard output. The fixtures nest, so the block count is taken before the
 * manager exists and compared after it is destroyed. StdoutCapture swaps the process's output
 * descriptor for a temporary file and restores it once.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string scratchPath(const std::string& name) {
    // Static, so one process keeps the same prefix for all its paths.
    static const std::string process =
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    return (std::filesystem::temp_directory_path() / ("p" + process + "-" + name)).generic_string();
}

void LeakCheckedTest::SetUp() {
    MemSanStats s;
    ms_getStats(&s);
    blocksAtStart_ = s.blocks;
}

void LeakCheckedTest::TearDown() {
    MemSanStats s;
    ms_getStats(&s);
    EXPECT_EQ(s.blocks, blocksAtStart_) << "accounted blocks left behind";
}

void ManagerTest::SetUp() {
    LeakCheckedTest::SetUp();
    mgr_ = static_cast<BasicManager*>(TSRManager_create(config_));
    ASSERT_NE(mgr_, nullptr);
}

void ManagerTest::TearDown() {
    TSRManager_destroy(mgr_);
    mgr_ = nullptr;
    LeakCheckedTest::TearDown();
}

void ManagerTest::dispatchInto(std::string& log) {
    mgr_->runDispatch(
        [](void* to, unsigned, void* data, short) {
            std::string& text = *static_cast<std::string*>(to);
            text += static_cast<const char*>(data);
            text += "\n";
        },
        &log);
}

std::string ManagerTest::takeFault() {
    std::string text = env()->faultText ? env()->faultText->text : "";
    // The text is copied first, because the reset clears the fault.
    ddenv::resetFault(env(), false);
    return text;
}

StdoutCapture::StdoutCapture() {
    // Flushes earlier output to the old target before the switch.
    fflush(stdout);
    char name[] = "/tmp/tsr-capture-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() { text(); }

std::string StdoutCapture::text() {
    // Later calls, including the destructor's, return the stored text.
    if (!done_) {
        fflush(stdout);
        dup2(savedFd_, STDOUT_FILENO);
        close(savedFd_);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        text_ = ss.str();
        unlink(path_.c_str());
        done_ = true;
    }
    return text_;
}
