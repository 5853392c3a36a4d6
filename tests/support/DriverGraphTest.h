// A manager with the test drivers registered, for tests that build setup
// documents: err collects the build's fault; teardown resets the manager
// and checks that no test-driver object is left. Fixtures that hold inputs
// or peers release them in their own TearDown before calling this one.
#pragma once

#include <string>

#include "support/TestDrivers.h"
#include "support/TestSupport.h"

class DriverGraphTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        testdrv::record().clear();
        testdrv::registerTestDrivers(mgr());
        tsrErr_init(&err);
    }
    void TearDown() override {
        mgr()->reset();
        EXPECT_EQ(testdrv::record().liveObjects.load(), 0) << "teardown leaves no driver object";
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }

    TSRErr err;
};
