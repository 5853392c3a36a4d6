// The environment the message fuzzers run in: a manager whose log lines
// are all formatted and then dropped, and a taxi pool warmed so that every
// later message reuses the same block. baseBlocks counts the accounted
// blocks at that point; a run that leaves more behind has leaked.
#pragma once

#include <cstdlib>

#include "Tessara/BasicManager.h"
#include "platform/memsan.h"

namespace fuzzenv {

// Formats every line it is given, then drops it.
class FormattingWriter : public LogWriter {
public:
    void writeLog(uint32_t, uint8_t, const char* text) override {
        if (!text) abort();
    }
};

struct FuzzEnv {
    IDD_ENV* env = nullptr;
    uint64_t baseBlocks = 0;
};

// Set up on first use; the manager lives until the process ends.
inline FuzzEnv& get() {
    static FormattingWriter writer;
    static FuzzEnv fe;
    if (fe.env) return fe;
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    if (!mgr) abort();
    fe.env = mgr->env();
    fe.env->logWriter = &writer;
    fe.env->config = (fe.env->config & ~0xFFu) | 26u;  // every line formatted
    IDD_TAXI_BUFFER* warm = ddenv::allocTaxiBuffer(fe.env, nullptr, 255);
    if (!warm) abort();
    ddenv::freeTaxiBuffer(fe.env, warm);
    MemSanStats s;
    ms_getStats(&s);
    fe.baseBlocks = s.blocks;
    return fe;
}

}  // namespace fuzzenv
