/*
 * Blanks or dims laser samples in place and reports how many it touched. The entity's settings go
 * over the defaults and the service's over those; the service publishes the result, and a remote
 * update later replaces the whole set. Each input takes up a changed set at a chunk header, turns
 * it into a kernel of edges and limits, and runs that over its samples with the time each one
 * lasts. Dwell state stays with the input from block to block, while counts are pooled in the
 * service until one input claims the alert.
 */
#include "fltRaylume/SafetyFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "platform/wraptime.h"

namespace {

const uint32_t kAlertIntervalUS = 1000000;

inline int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

inline bool isLit(const SAMPLE_LAYOUT& layout, const uint8_t* p) {
    for (unsigned i = 0; i < layout.colourCount; i++) {
        const uint8_t* f = p + layout.colours[i].offset;
        for (unsigned k = 0; k < layout.colours[i].width; k++)
            if (f[k]) return true;
    }
    return false;
}

// floor(v m / 65536) for the big-endian number of width bytes at f; true
// when it changed.
inline bool scaleField(uint8_t* f, unsigned width, uint32_t m) {
    if (width == 1) {
        const uint8_t v = f[0], n = (uint8_t)((v * m) >> 16);
        f[0] = n;
        return n != v;
    }
    if (width <= 6) {
        uint64_t v = 0;
        for (unsigned k = 0; k < width; k++) v = v << 8 | f[k];
        const uint64_t n = (v * m) >> 16;  // v < 2^48, m <= 2^16
        for (unsigned k = width; k--;) f[k] = (uint8_t)(n >> (8 * (width - 1 - k)));
        return n != v;
    }
    // Wider: the product byte by byte from the lowest; it has width + 2
    // bytes, of which the first width are the result.
    uint8_t product[SAMPLE_MAX_SIZE + 2];
    // Multiplies as on paper, one byte at a time. The carry stays below 2^16, since 255 * 65536
    // plus such a carry is below 2^24, so two bytes on top are enough. Keeping the first width
    // bytes drops the lowest two, the same as the shift by 16 above.
    uint32_t carry = 0;
    for (unsigned k = width; k--;) {
        const uint32_t t = f[k] * m + carry;
        product[k + 2] = (uint8_t)t;
        carry = t >> 8;
    }
    product[1] = (uint8_t)carry;
    product[0] = (uint8_t)(carry >> 8);
    const bool changed = memcmp(f, product, width) != 0;
    memcpy(f, product, width);
    return changed;
}

inline bool scaleColours(const SAMPLE_LAYOUT& layout, uint8_t* p, uint32_t m) {
    bool changed = false;
    for (unsigned i = 0; i < layout.colourCount; i++)
        changed |= scaleField(p + layout.colours[i].offset, layout.colours[i].width, m);
    return changed;
}

// True when the sample must go dark. The boundary counts as inside in both tests: a point on a
// forbidden edge is blanked, one on the allowed edge passes. The allowed polygon sits at index
// forbidCount, directly behind the forbidden ones.
inline bool inZones(const SAFETY_KERNEL& k, int64_t x, int64_t y) {
    for (unsigned i = 0; i < k.forbidCount; i++)
        if (safetyInPolygon(k, i, x, y)) return true;
    return k.hasAllow && !safetyInPolygon(k, k.forbidCount, x, y);
}

}  // namespace

void buildSafetyKernel(const SAFETY_PARAMS& p, SAFETY_KERNEL* k) {
    memset(k, 0, sizeof *k);
    k->forbidCount = p.forbidCount;
    k->hasAllow = p.allowCorners != 0;
    k->zones = p.forbidCount || k->hasAllow;
    k->brightness = p.brightness;
    k->radius = p.dwellRadius;
    k->dwellLimit = safetyDwellLimit(p);
    const unsigned polygons = p.forbidCount + (k->hasAllow ? 1 : 0);
    // All polygons share one edge array, each with a slice from first on: a forbidden triangle and
    // an allowed square take 0 to 2 and 3 to 6.
    unsigned first = 0;
    for (unsigned i = 0; i < polygons; i++) {
        const unsigned n = i < p.forbidCount ? p.forbidCorners[i] : p.allowCorners;
        SAFETY_POLYGON& poly = k->polygons[i];
        poly.first = first;
        poly.count = n;
        poly.minX = poly.minY = INT64_MAX;
        poly.maxX = poly.maxY = INT64_MIN;
        for (unsigned j = 0; j < n; j++) {
            const int32_t* a = p.corners[first + j];
            const int32_t* b = p.corners[first + (j + 1) % n];
            SAFETY_EDGE& e = k->edges[first + j];
            e.xi = (int64_t)a[0] * 65536;
            e.yi = (int64_t)a[1] * 65536;
            e.xj = (int64_t)b[0] * 65536;
            e.yj = (int64_t)b[1] * 65536;
            // The differences stay in corner units to keep the cross product within 64 bits.
            // safetyInPolygon uses only its sign, and the missing factor of 65536 is common to
            // both terms.
            e.dx = (int64_t)b[0] - a[0];
            e.dy = (int64_t)b[1] - a[1];
            poly.minX = std::min(poly.minX, e.xi);
            poly.maxX = std::max(poly.maxX, e.xi);
            poly.minY = std::min(poly.minY, e.yi);
            poly.maxY = std::max(poly.maxY, e.yi);
        }
        first += n;
    }
}

bool safetyInPolygon(const SAFETY_KERNEL& k, unsigned i, int64_t x, int64_t y) {
    const SAFETY_POLYGON& poly = k.polygons[i];
    if (x < poly.minX || x > poly.maxX || y < poly.minY || y > poly.maxY) return false;
    bool odd = false;
    const SAFETY_EDGE* e = k.edges + poly.first;
    for (unsigned j = 0; j < poly.count; j++, e++) {
        if (x == e->xi && y == e->yi) return true;  // a corner
        // An edge counts only if exactly one end lies above y. A corner where the outline passes
        // from below to above is thus counted once, and a horizontal edge, whose dy is 0, not at
        // all.
        if ((e->yi > y) != (e->yj > y)) {
            // The edge spans the horizontal through the point: where it
            // crosses, relative to the point, from the sign of the cross
            // product (exact: corner differences below 2^17, point
            // differences below 2^33).
            const int64_t cross = e->dx * (y - e->yi) - (x - e->xi) * e->dy;
            if (cross == 0) return true;  // on the edge
            // cross / dy is the distance from the point to the crossing, so equal signs put the
            // crossing to the right, and each of those flips the parity. For the point (4,5) and
            // the edge (10,0) to (10,10), cross is 0 * 5 - (4 - 10) * 10 = 60 and dy is 10:
            // flipped.
            if ((cross > 0) == (e->dy > 0)) odd = !odd;
        } else if (e->yi == y && e->yj == y && x >= std::min(e->xi, e->xj) && x <= std::max(e->xi, e->xj)) {
            return true;  // on a horizontal edge
        }
    }
    return odd;
}

void safetySamples(const SAFETY_KERNEL& k, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                   uint64_t period, SAFETY_DWELL* dwell, SAFETY_COUNTS* counts) {
    if (!layout.x.width || !layout.y.width) return;
    const bool dwellOn = k.dwellLimit != 0;
    const bool capOn = k.brightness < SAFETY_BRIGHTNESS_ONE;
    if (!k.zones && !dwellOn && !capOn) return;
    const unsigned size = layout.sampleSize;
    const unsigned xo = layout.x.offset, xw = layout.x.width, yo = layout.y.offset, yw = layout.y.width;
    SAFETY_DWELL d = *dwell;
    SAFETY_COUNTS c = *counts;
    for (uint8_t* p = samples; count--; p += size) {
        bool lit = isLit(layout, p);
        // A dark sample still matters to the dwell guard, because it ends a run when it lies
        // outside the radius.
        if (!lit && !dwellOn) continue;
        const int64_t x = (int32_t)readInt32At(p + xo, xw), y = (int32_t)readInt32At(p + yo, yw);
        // Zones come first: a sample blanked here is dark to the dwell guard and adds no time to
        // its run.
        if (lit && k.zones && inZones(k, x, y)) {
            darkenSample(layout, p);
            c.zone++;
            lit = false;
        }
        if (dwellOn) {
            // The anchor stays at the first sample of the run, so slow drift is measured from
            // there and not from the previous sample. A distance equal to the radius is still
            // inside.
            if (d.run && absDiff(x, d.anchorX) <= k.radius && absDiff(y, d.anchorY) <= k.radius) {
                if (lit) {
                    // The sample's own time is added before the test. With 25 us per sample and a
                    // limit of 100 us, the fourth lit sample reaches 100 and stays lit; the fifth
                    // reaches 125 and is blanked. Samples blanked by the guard keep adding time,
                    // and blanking holds until the run ends.
                    d.elapsed += period;
                    if (d.elapsed > k.dwellLimit) d.blanking = true;
                }
            } else {
                // Out of the radius (or no run): a lit sample opens a new run.
                d.run = lit;
                d.blanking = false;
                d.anchorX = (int32_t)x;
                d.anchorY = (int32_t)y;
                d.elapsed = lit ? period : 0;
                if (lit && d.elapsed > k.dwellLimit) d.blanking = true;
            }
            if (lit && d.blanking) {
                darkenSample(layout, p);
                c.dwell++;
                lit = false;
            }
        }
        // The cap comes last, so a sample it rounds down to 0 has already counted as lit for the
        // dwell guard. Only samples whose bytes changed count as dimmed.
        if (lit && capOn && scaleColours(layout, p, k.brightness)) c.dimmed++;
    }
    *dwell = d;
    *counts = c;
}

// ---- driver ---------------------------------------------------------------------

bool readSafetySettings(TracePrinter& tp, const char* ident, ParameterMap& map, SAFETY_PARAMS* p) {
    char fault[SAFETY_FAULT_SIZE];
    for (unsigned i = 0; kSafetySettingNames[i]; i++) {
        const char* value = nullptr;
        if (map.getValue(kSafetySettingNames[i], value) < 0) continue;
        if (!setSafetySetting(p, kSafetySettingNames[i], value, (unsigned)strlen(value), fault)) {
            tp.raiseFault("%s: %s", ident, fault);
            return false;
        }
    }
    return true;
}

SafetyFilterDriver::SafetyFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : RaylumeDriver(patch, setup, "SafetyFilterDriver") {
    safetyDefaults(&defaults_);
}

int SafetyFilterDriver::init(IDD_ENV* env) {
    if (RaylumeDriver::init(env) < 0) return -1;
    TracePrinter tp(env, "SafetyFilterDriver~init");
    return readSafetySettings(tp, logIdent_.get(), parameterMap(), &defaults_) ? 0 : -1;
}

RAYLUME_DRIVER_IMPL(SafetyFilterDriver, SafetyFilterService)

// ---- service ----------------------------------------------------------------------

namespace {
SAFETY_PARAMS defaultParams() {
    SAFETY_PARAMS p;
    safetyDefaults(&p);
    return p;
}
}  // namespace

SafetyFilterService::SafetyFilterService(SafetyFilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : RaylumeService(driver, patch, setup, "SafetyFilterService"), params_(defaultParams()), refName_() {}

int SafetyFilterService::init(IDD_ENV* env) {
    if (RaylumeService::init(env) < 0) return -1;
    TracePrinter tp(env, "SafetyFilterService~init");
    const char* label = parameterMap().getLabel();
    escapeJSONText(label ? label : "", refName_, sizeof refName_);
    // Works on a copy of the entity's set: with maxBrightness 0.5 there and only forbid here, both
    // hold. Inputs see it only after all settings were read without a fault.
    SAFETY_PARAMS p = static_cast<SafetyFilterDriver*>(driver())->defaults();
    if (!readSafetySettings(tp, logIdent_.get(), parameterMap(), &p)) return -1;
    params_.publish(p);
    return 0;
}

FilterInput* SafetyFilterService::newInput(IDD_ENV*, IDD_CLOCK_DOMAIN* clockDomain) {
    return MEM_NEW(SafetyFilterInput, "SafetyFilterInput", this, clockDomain);
}

int SafetyFilterService::rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply,
                                   void* context) {
    SAFETY_PARAMS p;
    char fault[SAFETY_FAULT_SIZE];
    const int rc = parseSafetyUpdate(request, length, &p, fault);
    if (rc == 1) params_.publish(p);
    if (rc >= 0) return 0;
    TracePrinter tp(env, "SafetyFilterService~rpcInvoke");
    if (reply) {
        char message[6 * SAFETY_FAULT_SIZE + 1];
        escapeJSONText(fault, message, sizeof message);
        char text[sizeof message + 80];
        snprintf(text, sizeof text, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"%s\"},\"id\":null}",
                 message);
        reply(context, text);
    }
    return tp.raiseFault("%s: %s", logIdent_.get(), fault);
}

// Pools one chunk's counts and may turn the totals into an alert. A caller with nothing to add
// goes on only while earlier counts wait, so a last batch still gets out after the interval.
bool SafetyFilterService::addCounts(const SAFETY_COUNTS& c, uint32_t nowUS, char* text, size_t size) {
    if (c.zone | c.dimmed | c.dwell) {
        if (c.zone) zone_.fetch_add(c.zone, std::memory_order_relaxed);
        if (c.dimmed) dimmed_.fetch_add(c.dimmed, std::memory_order_relaxed);
        if (c.dwell) dwell_.fetch_add(c.dwell, std::memory_order_relaxed);
        pending_.store(true, std::memory_order_relaxed);
    } else if (!pending_.load(std::memory_order_relaxed)) {
        return false;
    }
    uint32_t last = lastAlertUS_.load(std::memory_order_relaxed);
    if (alerted_.load(std::memory_order_relaxed)) {
        const int32_t since = timeDiff(nowUS, last);
        if (since >= 0 && (uint32_t)since < kAlertIntervalUS) return false;
    }
    // One input claims the post; the others see the new time.
    if (!lastAlertUS_.compare_exchange_strong(last, nowUS, std::memory_order_relaxed)) return false;
    alerted_.store(true, std::memory_order_relaxed);
    // Lowered before the totals are taken: an input that adds in between raises it again. In the
    // other order its counts could be left waiting with the flag down.
    pending_.store(false, std::memory_order_relaxed);
    const unsigned long long zone = zone_.exchange(0, std::memory_order_relaxed);
    const unsigned long long dimmed = dimmed_.exchange(0, std::memory_order_relaxed);
    const unsigned long long dwell = dwell_.exchange(0, std::memory_order_relaxed);
    if (!(zone | dimmed | dwell)) return false;
    snprintf(text, size,
             "{\"jsonrpc\":\"2.0\",\"method\":\"alert\",\"params\":{\"refName\":\"%s\",\"info\":\"safety\","
             "\"zone\":%llu,\"dimmed\":%llu,\"dwell\":%llu}}",
             refName_, zone, dimmed, dwell);
    return true;
}

// ---- input ------------------------------------------------------------------------

SafetyFilterInput::SafetyFilterInput(SafetyFilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : RaylumeInput(service, clockDomain, "SafetyFilterInput") {
    safetyDefaults(&params_);
    buildSafetyKernel(params_, &kernel_);
}

void SafetyFilterInput::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    RaylumeInput::process(env, buffer);
    if (channel() == 0xFF && (dwell_.run || warned_ || framePeriod_ || fragmentSamples_)) {
        // The channel closed: the next one starts afresh.
        dwell_ = SAFETY_DWELL();
        warned_ = false;
        framePeriod_ = fragmentPeriod_ = 0;
        fragmentDuration_ = fragmentSamples_ = 0;
    }
}

void SafetyFilterInput::updateConverter() {
    // Tells samplePeriod that a chunk header sits in front of the next samples.
    headed_ = true;
    if (safetyService()->updateParams(params_, paramsSeen_)) buildSafetyKernel(params_, &kernel_);
}

IDD_TAXI_BUFFER* SafetyFilterInput::convertFragment(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, uint8_t* samples,
                                                    unsigned byteCount) {
    inFragment_ = true;
    IDD_TAXI_BUFFER* out = RaylumeInput::convertFragment(env, buffer, samples, byteCount);
    inFragment_ = false;
    headed_ = false;
    return out;
}

// Gives the time per sample in 1/65536 us. A fragmented frame's sample count is known only when
// the next header arrives, so its fragments use an earlier frame's period. With 20000 us in
// fragments of 400 and 600 samples, a first frame runs at 50 us per sample (20000 / 400); the next
// header then sets framePeriod_ to 20 us (20000 / 1000).
uint64_t SafetyFilterInput::samplePeriod(const uint8_t* samples, unsigned count) {
    if (!headed_) {
        // Without a header or a fragment no duration is known, so the block adds no dwell time.
        if (!inFragment_) return 0;
        fragmentSamples_ += count;
        return fragmentPeriod_;
    }
    headed_ = false;
    if (fragmentSamples_) {
        // The fragmented frame before this chunk is complete now.
        framePeriod_ = ((uint64_t)fragmentDuration_ << 16) / fragmentSamples_;
        fragmentSamples_ = 0;
    }
    // The chunk header in front of the samples: flags, then the duration
    // in microseconds (24 bits).
    const uint32_t duration = (uint32_t)samples[-3] << 16 | (uint32_t)samples[-2] << 8 | samples[-1];
    const uint64_t own = count ? ((uint64_t)duration << 16) / count : 0;
    if (!inFragment_) {
        framePeriod_ = own;
        return own;
    }
    fragmentDuration_ = duration;
    fragmentSamples_ = count;
    fragmentPeriod_ = framePeriod_ ? framePeriod_ : own;
    return fragmentPeriod_;
}

void SafetyFilterInput::convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) {
    const unsigned size = layout_.sampleSize;
    if (!size) return;
    if (!layout_.x.width || !layout_.y.width) {
        headed_ = false;
        if (!warned_) {
            TracePrinter tp(env, "SafetyFilterInput~convertChunk");
            tp.logWarn("%s|Process: No X and Y fields, samples pass unchecked, channelID=%u", logIdent_.get(),
                       (unsigned)channel());
            warned_ = true;
        }
        return;
    }
    const unsigned count = byteCount / size;
    const uint64_t period = samplePeriod(samples, count);
    SAFETY_COUNTS c;
    safetySamples(kernel_, layout_, samples, count, period, &dwell_, &c);
    // Goes on with zero counts too while earlier ones wait for their alert.
    if (!(c.zone | c.dimmed | c.dwell) && !safetyService()->alertPending()) return;
    char text[6 * 128 + 200];
    if (safetyService()->addCounts(c, ddenv::getClockUS(env), text, sizeof text)) postAlert(env, text);
}
