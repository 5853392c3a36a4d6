// Small drivers for tests, written straight against the driver tables:
// "TestSource" (jacks that emit buffers on demand), "TestFilter" (services
// that pass buffers on into their own patch) and "TestSink" (services whose
// inputs record what they get). Register them with registerTestDrivers.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Tessara/BasicManager.h"
#include "shared/iddDriver.h"

namespace testdrv {

// Everything the drivers saw, keyed by object name. Sink inputs may run on
// the threads of real sources: hold the lock to read what they record.
struct Record {
    std::mutex lock;
    std::vector<std::string> events;                           // "create feed f1", "state src 15", ...
    std::map<std::string, std::vector<std::string>> received;  // sink service -> payloads
    std::map<std::string, std::vector<uint32_t>> timestamps;   // sink service -> timestampUS of each
    std::map<std::string, IDD_CLOCK_DOMAIN*> domains;          // sink service -> domain of its last input
    std::map<std::string, IDD_PATCH*> jackPatches;             // jack name -> its patch
    std::atomic<int> liveObjects{0};                           // driver objects not yet freed
    int liveInputs = 0;                                        // sink inputs not yet abandoned
    bool failNextCreate = false;                               // the next create call answers null
    int stateAnswer = -1;      // sink inputs' answer; -1: the requested state
    uint32_t busyStatus = 0;   // sink inputs' getStatus answer
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        events.clear();
        received.clear();
        timestamps.clear();
        domains.clear();
        jackPatches.clear();
        liveObjects = 0;
        liveInputs = 0;
        failNextCreate = false;
        stateAnswer = -1;
        busyStatus = 0;
    }
    std::vector<std::string> receivedBy(const std::string& service) {
        std::lock_guard<std::mutex> g(lock);
        return received[service];
    }
    std::vector<uint32_t> timestampsOf(const std::string& service) {
        std::lock_guard<std::mutex> g(lock);
        return timestamps[service];
    }
    int inputs() {
        std::lock_guard<std::mutex> g(lock);
        return liveInputs;
    }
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
