// A fixture for the file reader tests that play to a device socket: the
// manager with host log lines, the device (a socket that only receives), a
// scratch folder per test, and the log lines and posts the dispatch brings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/IdnController.h"
#include "support/ShowFile.h"
#include "support/TestSupport.h"

class ReaderDeviceTest : public ManagerTest {
protected:
    // prefix names the scratch folders ("tsr-reader-").
    explicit ReaderDeviceTest(const char* prefix)
        : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24)), prefix_(prefix) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        device.reset(new testnet::Controller(1));  // only receives
        dir = scratchPath(prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        mgr()->reset();
        drain();
        device.reset();
        tsrErr_reset(&err);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        ManagerTest::TearDown();
    }
    std::string write(const std::string& name, const showfile::Bytes& bytes) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(showfile::writeFile(path, bytes));
        return path;
    }
    // Log lines into log, posts to host receivers into posts.
    void drain() {
        mgr()->runDispatch(
            [](void* self, unsigned code, void* data, short) {
                auto* t = static_cast<ReaderDeviceTest*>(self);
                std::string text = static_cast<const char*>(data);
                if ((code >> 16) >= 0xFF01 && (code >> 16) <= 0xFF03)
                    t->log += text + "\n";
                else
                    t->posts.push_back(text);
            },
            this);
    }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }

    TSRErr err;
    std::unique_ptr<testnet::Controller> device;
    std::string dir, log;
    std::vector<std::string> posts;

private:
    std::string prefix_;
};
