// Feeds arbitrary setup documents to buildFromXML over the test drivers.
// Every input must build or fail with a fault text, and clearing the registry must leave
// no driver object and no accounted block behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Tessara/StreamManager.h"
#include "platform/memsan.h"
#include "support/TestDrivers.h"

namespace {
StreamManager* g_mgr = nullptr;
uint64_t g_baseBlocks = 0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_mgr) {
        g_mgr = static_cast<StreamManager*>(TSRManager_create(0));
        testdrv::registerTestDrivers(g_mgr);
        g_mgr->idle(nullptr);  // set up once: profile thread and registry
        MemSanStats s;
        ms_getStats(&s);
        g_baseBlocks = s.blocks;
    }
    std::string xml(reinterpret_cast<const char*>(data), size);
    TSRErr err;
    tsrErr_init(&err);
    void* graph = g_mgr->buildFromXML(&err, xml.c_str());
    if (!graph && !tsrErr_getMessage(&err)) {
        fprintf(stderr, "build failed without a fault text\n");
        abort();
    }
    if (graph && err.faultCode != 0) abort();
    tsrErr_reset(&err);
    // Clear the registry only; the manager stays set up, which keeps runs fast.
    g_mgr->proxyTray().teardown(g_mgr->env());
    g_mgr->proxyTray().setup(g_mgr->env());
    g_mgr->description().clear();
    ddenv::resetFault(g_mgr->env(), false);
    // Threads of real drivers (a file reader's fetch and drain threads) leave
    // their pickup heaps behind until a dispatch pass reaps them.
    g_mgr->runDispatch([](void*, unsigned, void*, short) {}, nullptr);
    if (testdrv::record().liveObjects != 0) {
        fprintf(stderr, "driver objects left after reset: %d\n", testdrv::record().liveObjects.load());
        abort();
    }
    testdrv::record().clear();
    MemSanStats s;
    ms_getStats(&s);
    if (s.blocks != g_baseBlocks) {
        fprintf(stderr, "accounted blocks left after reset: %llu\n", (unsigned long long)(s.blocks - g_baseBlocks));
        abort();
    }
    return 0;
}
