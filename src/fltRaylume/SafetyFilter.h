// The "safety" filter: one layer of protection between a show and a laser
// projector. Per sample of the channel each input follows:
// 1. zones: a lit sample inside a forbidden polygon, or outside the allowed
//    one, is blanked (every colour and intensity field 0; X and Y kept);
//    even-odd rule, a point on the boundary counts as inside;
// 2. dwell guard: a run of lit samples that stays within the radius of its
//    first sample (the larger of the X and Y distances) for longer than the
//    limit is blanked from the sample that passes the limit until a sample
//    leaves the radius. Only lit samples add time (dark ones inside the
//    radius neither add time nor end the run), so a beam that flickers on
//    one spot is caught too. Runs continue across the messages of the
//    channel;
// 3. brightness cap: every colour and intensity field is scaled by the cap
//    (a factor in 1/65536), rounded down.
// Lit means any colour field not 0 after the zones. Time per sample is the
// chunk's duration divided by its sample count; the samples of a fragmented
// frame take the time per sample of the channel's last complete frame (the
// first fragmented frame: its duration over the first fragment's samples,
// which errs toward blanking early).
//
// Settings: the service's parameter text (over those of the entity's), and
// the same members in an "update" remote call on the service, which
// replaces the whole set; inputs
// take a new set up before the next wave chunk, whole frame or first
// fragment through a double copy (SafetyParams.h). A malformed set is
// refused with a fault text that names the member and the place, at setup
// and in the reply to "update". The counts of samples blanked by zone,
// dimmed by the cap and blanked by the dwell guard reach the host as an
// alert at most once a second per service.
#pragma once

#include <atomic>

#include "fltRaylume/DoubleCopy.h"
#include "fltRaylume/RaylumeInput.h"
#include "fltRaylume/SafetyParams.h"

// The parameter set in the form the sample loop uses: coordinates in
// left-aligned 32-bit units (2^31 = 1.0) held in 64 bits.
struct SAFETY_EDGE {
    int64_t xi, yi, xj, yj;  // from corner i to corner j
    int64_t dx, dy;          // xj - xi, yj - yi in corner units (1/32768)
};

struct SAFETY_POLYGON {
    int64_t minX, maxX, minY, maxY;
    uint32_t first, count;  // edges
};

struct SAFETY_KERNEL {
    uint32_t forbidCount;
    bool hasAllow;  // the polygon after the forbidden ones
    bool zones;     // forbidCount or hasAllow
    uint32_t brightness;
    int64_t radius;
    uint64_t dwellLimit;  // 1/65536 us; 0: off
    SAFETY_POLYGON polygons[SAFETY_MAX_POLYGONS + 1];
    SAFETY_EDGE edges[SAFETY_MAX_CORNERS];
};

// The dwell guard's run, carried from sample to sample and message to
// message of one channel.
struct SAFETY_DWELL {
    bool run = false;       // a run is open, anchored at (anchorX, anchorY)
    bool blanking = false;  // the run passed the limit
    int32_t anchorX = 0, anchorY = 0;
    uint64_t elapsed = 0;  // lit time of the run, 1/65536 us
};

struct SAFETY_COUNTS {
    uint64_t zone = 0, dimmed = 0, dwell = 0;
};

void buildSafetyKernel(const SAFETY_PARAMS& p, SAFETY_KERNEL* k);

// True when (x, y), left-aligned 32-bit coordinates, lies in polygon i of
// the kernel (even-odd rule, the boundary inside).
bool safetyInPolygon(const SAFETY_KERNEL& k, unsigned i, int64_t x, int64_t y);

// Checks count samples of the layout in place (both X and Y needed, else
// nothing changes), each lasting period (1/65536 us); adds to counts.
void safetySamples(const SAFETY_KERNEL& k, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                   uint64_t period, SAFETY_DWELL* dwell, SAFETY_COUNTS* counts);

// The entity's parameter text holds the same settings as a service's: the
// set every service starts from, before its own settings replace those they
// give.
class SafetyFilterDriver : public RaylumeDriver {
public:
    SafetyFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    // The base init, then the settings of the parameter text. 0 or -1.
    int init(IDD_ENV* env) override;
    FilterService* newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;
    // Written by init, read by the services' init (manager thread).
    const SAFETY_PARAMS& defaults() const { return defaults_; }

private:
    SAFETY_PARAMS defaults_;
};

// Applies the settings that map gives to p; false with the fault raised in
// tp, naming ident, the setting and the place.
bool readSafetySettings(TracePrinter& tp, const char* ident, ParameterMap& map, SAFETY_PARAMS* p);

// Who reads and who writes: the parameter set is published by the thread
// that delivers remote calls and read by the inputs (DoubleCopy). The
// alert counts are added to by every input (relaxed: they are only
// reported) and taken by the input that posts an alert, which claims the
// post by a compare-and-swap of the time of the last one.
class SafetyFilterService : public RaylumeService {
public:
    SafetyFilterService(SafetyFilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    // The base init, then the entity's settings and over them the service's
    // own. 0 or -1.
    int init(IDD_ENV* env) override;
    FilterInput* newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) override;
    // "update": 0, or -1 with the fault raised and, when reply is given, a
    // JSON-RPC error reply naming it. Thread that delivers remote calls.
    int rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* context) override;

    // Takes up the current set when it changed since seen. Any thread.
    bool updateParams(SAFETY_PARAMS& out, uint32_t& seen) { return params_.readChanged(out, seen); }
    void getParams(SAFETY_PARAMS& out) { params_.read(out); }
    // An input's counts of one chunk; the alert text when one is due now
    // (into text, size bytes), else false. Any input's thread.
    bool addCounts(const SAFETY_COUNTS& c, uint32_t nowUS, char* text, size_t size);
    // Counts wait for the next alert.
    bool alertPending() const { return pending_.load(std::memory_order_relaxed); }

private:
    DoubleCopy<SAFETY_PARAMS> params_;
    char refName_[6 * 128 + 1];
    std::atomic<uint64_t> zone_{0}, dimmed_{0}, dwell_{0};
    std::atomic<bool> pending_{false};
    std::atomic<uint32_t> lastAlertUS_{0};
    std::atomic<bool> alerted_{false};
};

class SafetyFilterInput : public RaylumeInput {
public:
    SafetyFilterInput(SafetyFilterService* service, IDD_CLOCK_DOMAIN* clockDomain);
    void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    void updateConverter() override;
    void convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) override;
    IDD_TAXI_BUFFER* convertFragment(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, uint8_t* samples,
                                     unsigned byteCount) override;

private:
    SafetyFilterService* safetyService() const { return static_cast<SafetyFilterService*>(service()); }
    // The time per sample of this block (see the top of the file).
    uint64_t samplePeriod(const uint8_t* samples, unsigned count);

    SAFETY_PARAMS params_;
    uint32_t paramsSeen_ = 0;
    SAFETY_KERNEL kernel_;
    SAFETY_DWELL dwell_;
    bool headed_ = false;      // the block follows a chunk header
    bool inFragment_ = false;  // the block is a fragment of a frame
    bool warned_ = false;      // the channel's layout has no X and Y
    uint64_t framePeriod_ = 0; // of the last complete frame
    uint64_t fragmentPeriod_ = 0;
    uint32_t fragmentDuration_ = 0, fragmentSamples_ = 0;
};
