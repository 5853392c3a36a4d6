// A graph of test source, filter and test sink for the filter tests: the
// test holds one input of the jack's patch and passes messages through it;
// the sink service records what arrives.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "support/DriverGraphTest.h"
#include "support/LaserMessages.h"
#include "support/TestDrivers.h"

class FilterGraphTest : public DriverGraphTest {
protected:
    void TearDown() override {
        releaseInput();
        DriverGraphTest::TearDown();
    }
    // Builds the document and takes an input of the jack's patch.
    bool buildGraph(const std::string& xml, const char* jack = "j") {
        if (!mgr()->buildFromXML(&err, xml.c_str())) return false;
        input = idd::requestInput(testdrv::record().jackPatches[jack], env(), nullptr, 0);
        return input != nullptr;
    }
    void releaseInput() {
        if (input) idd::abandon(input, env());
        input = nullptr;
    }
    void pass(const laser::Bytes& m) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, (unsigned short)m.size());
        memcpy(b->data, m.data(), m.size());
        idd::process(input, env(), b);
    }
    std::vector<laser::Bytes> received(const char* service = "out") {
        std::vector<laser::Bytes> out;
        for (const std::string& s : testdrv::record().receivedBy(service))
            out.push_back(laser::Bytes(s.begin(), s.end()));
        return out;
    }

    IDD_INPUT* input = nullptr;
};
