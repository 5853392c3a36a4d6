// Feeds arbitrary IDN audio messages to the PCM module's conduit.
//
// Input: records of one length byte n and n message bytes (fewer when the
// input ends early); a record 0xFF ends the conduit's use (end) and begins a
// new one. Every buffer the conduit hands on must lie inside the message it
// came from, carry layout 1 or 2 and a frame count that matches its length;
// no accounted block may be left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FuzzEnv.h"
#include "Tessara/BasicManager.h"
#include "platform/memsan.h"
#include "snkSysOutlet/PCMSinkModule.h"

namespace {

class CheckingOutput : public AudioSinkOutput {
public:
    CheckingOutput() : AudioSinkOutput(map_), map_(nullptr) {}
    void attach(IDD_ENV*) override {}
    void detach(IDD_ENV*, bool) override {}
    void checkLinger(IDD_ENV*) override {}
    void abortLinger(IDD_ENV*, BasicSinkInput*) override {}
    void runOutput(IDD_ENV*, int) override {}
    void pushBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* b) override {
        unsigned layout = (unsigned)b->holderWord1;
        if (layout != 1 && layout != 2) abort();
        if (b->holderWord2 * (layout == 1 ? 2u : 4u) != b->length) abort();
        if (b->data < messageStart || b->data + b->length > messageStart + messageLength) abort();
        ddenv::freeTaxiBuffer(env, b);
    }
    ParameterMap map_;
    const uint8_t* messageStart = nullptr;
    size_t messageLength = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::FuzzEnv& fe = fuzzenv::get();
    IDD_ENV* env = fe.env;
    CheckingOutput output;
    PCMSinkConduit conduit(&output);
    conduit.begin(env);
    size_t pos = 0;
    while (pos < size) {
        uint8_t n = data[pos++];
        if (n == 0xFF) {
            conduit.end(env, false);
            conduit.begin(env);
            continue;
        }
        size_t len = n <= size - pos ? n : size - pos;
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)len);
        if (!b) abort();
        memcpy(b->data, data + pos, len);
        b->length = (uint16_t)len;
        output.messageStart = b->data;
        output.messageLength = len;
        pos += len;
        conduit.input(env, b);
        if (conduit.errorCount() > PCMSinkConduit::MAX_ERRORS) abort();
    }
    conduit.end(env, true);
    MemSanStats s;
    ms_getStats(&s);
    if (s.blocks != fe.baseBlocks) abort();
    return 0;
}
