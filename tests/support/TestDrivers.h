// Small drivers for tests, written straight against the driver tables:
// "TestSource" (jacks that emit buffers on demand), "TestFilter" (services
// that pass buffers on into their own patch) and "TestSink" (services whose
// inputs record what they get). Register them with registerTestDrivers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Tessara/BasicManager.h"
#include "shared/iddDriver.h"

namespace testdrv {

// Everything the drivers saw, keyed by object name.
struct Record {
    std::vector<std::string> events;                 // "create feed f1", "state src 15", ...
    std::map<std::string, std::vector<std::string>> received;  // sink service -> payloads
    std::map<std::string, IDD_PATCH*> jackPatches;   // jack name -> its patch
    int liveObjects = 0;                             // driver objects not yet freed
    bool failNextCreate = false;                     // the next create call answers null
    int stateAnswer = -1;                            // sink inputs' answer; -1: the requested state
    void clear() { *this = Record(); }
};
Record& record();

const IDD_DRIVER* const* driverTable();
// Adds the test drivers to the manager's libraries (before its setup).
void registerTestDrivers(BasicManager* mgr);

// Emits one message of the given text from a jack on the given clock domain.
void emit(IDD_ENV* env, IDD_PATCH* patch, const std::string& text, uint8_t group = 0);

extern IDD_SOURCE_DRIVER sourceDriver;
extern IDD_FILTER_DRIVER filterDriver;
extern IDD_SINK_DRIVER sinkDriver;

}  // namespace testdrv
