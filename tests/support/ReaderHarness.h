// Drives a feed of a reader driver on the calling thread, without the
// driver's fetch and drain threads and without pacing: the fuzz targets and
// the benchmarks read whole files through the fetch path with it. An "IDN"
// feed has trunks for anchors 1 and 2 with jacks for serviceIDs 1 to 4; a
// "WAV" feed has a trunk per profile with a jack for every mapping; an
// "ILDA" feed a trunk of every projector and two of one projector each. All
// jacks are patched to counting sink inputs that check and free every
// message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/memsan.h"
#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"
#include "shared/idnStream.h"
#include "srcFileReader/IDNReader.h"
#include "srcFileReader/ILDAReader.h"
#include "srcFileReader/WAVReader.h"
#include "support/SetupParam.h"

namespace readerharness {

struct Counts {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    int liveInputs = 0;
};

struct CountingInput {
    IDD_INPUT iface;  // first member
    Counts* counts;
};

inline IDD_INPUT* newInput(Counts* counts);

inline const IDD_INPUT_FUNC_TABLE* inputTable() {
    static const IDD_INPUT_FUNC_TABLE table = {
        nullptr,
        nullptr,
        [](IDD_INPUT*) { return IDD_IF_VERSION; },
        [](IDD_INPUT*) { return "CountingInput"; },
        [](IDD_INPUT* in, IDD_ENV*) { return newInput(reinterpret_cast<CountingInput*>(in)->counts); },
        [](IDD_INPUT* in, IDD_ENV*) {
            CountingInput* c = reinterpret_cast<CountingInput*>(in);
            c->counts->liveInputs--;
            MEM_FREE(c);
        },
        [](IDD_INPUT*, IDD_ENV*, uint32_t, uint16_t state) { return state; },
        [](IDD_INPUT* in, IDD_ENV* env, IDD_TAXI_BUFFER* b) {
            CountingInput* c = reinterpret_cast<CountingInput*>(in);
            if (b->length < IDN_CHANNEL_MSG_HEADER_SIZE || idnTotalSize(b->data) != b->length ||
                idnTimestamp(b->data) != b->timestampUS || !(idnContentID(b->data) & IDNFLG_CONTENTID_CHANNELMSG)) {
                fprintf(stderr, "reader harness: inconsistent message handed on\n");
                abort();
            }
            c->counts->messages++;
            c->counts->bytes += b->length;
            ddenv::freeTaxiBuffer(env, b);
        },
        [](IDD_INPUT*, IDD_ENV*) { return 0u; },
    };
    return &table;
}

inline IDD_INPUT* newInput(Counts* counts) {
    CountingInput* c = static_cast<CountingInput*>(MEM_MALLOC(sizeof(CountingInput), "CountingInput"));
    if (!c) return nullptr;
    c->iface.funcs = inputTable();
    c->counts = counts;
    counts->liveInputs++;
    return &c->iface;
}

struct CountingPatch {
    IDD_PATCH iface;  // first member
    Counts* counts;
};

inline const IDD_PATCH_FUNC_TABLE* patchTable() {
    static const IDD_PATCH_FUNC_TABLE table = {
        nullptr,
        nullptr,
        [](IDD_PATCH*) { return IDD_IF_VERSION; },
        [](IDD_PATCH*) { return "CountingPatch"; },
        [](IDD_PATCH*, IDD_ENV*) {},
        [](IDD_PATCH* p, IDD_ENV*, IDD_CLOCK_DOMAIN*, uint8_t) {
            return newInput(reinterpret_cast<CountingPatch*>(p)->counts);
        },
    };
    return &table;
}

class Harness {
public:
    explicit Harness(IDD_ENV* env) : env_(env), domain_(time_) {
        patch_.iface.funcs = patchTable();
        patch_.counts = &counts_;
        time_.init(env);
        IDD_SETUP_PARAM s = setupOf("harness");
        driver_ = MEM_NEW(ReaderDriver, "ReaderDriver", domain_.iface(), &s);
        // The base init only: no fetch and drain threads.
        driverReady_ = driver_->BasicSourceDriver::init(env) == 0 && driver_->deploy(env) == 0;
    }
    ~Harness() {
        if (feed_) feed_->disable(env_);
        driver_->fini(env_);  // finishes the detached feed tree
        MEM_DELETE(driver_);
        time_.fini(env_);
    }

    // Opens an IDN stream file; false with the feed's fault text left in
    // the environment.
    bool open(const std::string& path) {
        std::vector<Trunk> trunks;
        for (int anchor = 1; anchor <= 2; anchor++) {
            Trunk t{"anchorNum: " + std::to_string(anchor), {}};
            for (int id = 1; id <= 4; id++) t.jacks.push_back("serviceID: " + std::to_string(id));
            trunks.push_back(t);
        }
        return openFeed(path, "IDN", trunks);
    }
    // Opens a WAV file: "lasershow" (head, audio, effects), "r7test" and
    // plain audio trunks; jacks whose encoder does not fit the file stay
    // muted.
    bool openWAV(const std::string& path) {
        return openFeed(path, "WAV",
                        {{"profile: lasershow", {"mapping: ZELT-head", "mapping: ZELT-audio", "mapping: ZELT-efx"}},
                         {"profile: r7test", {""}},
                         {"", {""}}});
    }
    // Only the "lasershow" trunk.
    bool openLaserShow(const std::string& path) {
        return openFeed(path, "WAV",
                        {{"profile: lasershow", {"mapping: ZELT-head", "mapping: ZELT-audio", "mapping: ZELT-efx"}}});
    }

    // Opens an ILDA show file with the feed settings given ("; name: value"
    // pairs after the path): a trunk of every projector and trunks of
    // projectors 0 and 1.
    bool openILDA(const std::string& path, const std::string& settings = "") {
        return openFeed(path, "ILDA", {{"", {""}}, {"projector: 0", {""}}, {"projector: 1", {""}}}, settings);
    }

    // Plays from positionMS to the end (at most limit messages read).
    void play(uint32_t positionMS, uint64_t limit = UINT64_MAX) {
        time_.seekStreamMS(env_, positionMS);
        {
            RWLockShared hold(driver_->graphLock());
            feed_->prepareOperation(env_);
        }
        ReaderQueue& q = driver_->queue();
        for (uint64_t n = 0; n < limit; n++) {
            int r = driver_->enqueueOne(env_);
            int32_t early;
            while (IDD_TAXI_BUFFER* head = q.takeHead(0, true, &early)) driver_->passMessage(env_, head);
            if (r < 0) break;
        }
        {
            RWLockShared hold(driver_->graphLock());
            feed_->terminateOperation(env_);
        }
        q.discard(env_);
        ddenv::resetFault(env_, false);
    }

    Counts& counts() { return counts_; }

private:
    struct Trunk {
        std::string setup;
        std::vector<std::string> jacks;
    };

    bool openFeed(const std::string& path, const char* style, const std::vector<Trunk>& trunks,
                  const std::string& settings = "") {
        if (!driverReady_) return false;
        std::string text = "path: " + path + settings;
        IDD_SETUP_PARAM fs = setupOf("feed", text, style);
        feed_ = static_cast<ReaderFeed*>(driver_->createFeed(env_, &fs));
        if (!feed_) return false;
        for (const Trunk& t : trunks) {
            IDD_SETUP_PARAM ts = setupOf("trunk", t.setup);
            SourceTrunk* trunk = feed_->createTrunk(env_, &ts);
            if (!trunk) continue;
            for (const std::string& j : t.jacks) {
                IDD_SETUP_PARAM js = setupOf("jack", j);
                SourceJack* jack = trunk->createJack(env_, &patch_.iface, &js);
                if (jack) jack->detach(env_);
            }
            trunk->detach(env_);
        }
        feed_->detach(env_);
        return feed_->enable(env_) == 0;
    }

    IDD_ENV* env_;
    StreamDomainTime time_;
    ClockDomain domain_;
    CountingPatch patch_;
    Counts counts_;
    ReaderDriver* driver_ = nullptr;
    bool driverReady_ = false;
    ReaderFeed* feed_ = nullptr;
};

}  // namespace readerharness
