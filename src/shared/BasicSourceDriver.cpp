/*
 * Connects a source driver's state changes to its synchronizer and gives feeds an optional
 * statistics channel. The driver hands itself to the synchronizer as the object whose transition
 * steps get run, so a state request passes through there and comes back as those steps. A feed
 * settles its statistics target in init, and postStats then reads it on each call.
 */
#include "shared/BasicSourceDriver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/memsan.h"
#include "shared/ParamValues.h"

namespace {

const char kStatsParam[] = "rla-stats";

// Seconds with three decimals: whole milliseconds, truncated toward zero.
double statsSeconds(int64_t timeUS) { return static_cast<double>(timeUS / 1000) / 1000.0; }

}  // namespace

// ---- driver -------------------------------------------------------------------------

BasicSourceDriver::BasicSourceDriver(IDD_SETUP_PARAM* setup) : SourceDriver(setup), stateSync_(this, &logIdent_) {}

uint16_t BasicSourceDriver::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    return stateSync_.changeState(env, timeUS, state);
}

// ---- feed -------------------------------------------------------------------------

BasicSourceFeed::BasicSourceFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup)
    : SourceFeed(driver, setup), statsTarget_(0) {}

int BasicSourceFeed::init(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSourceFeed~init");
    if (SourceFeed::init(env) < 0) return -1;
    const char* value = nullptr;
    // A negative answer means the parameter is absent, which is no error: init still succeeds with
    // statistics off.
    if (map_.getValue(kStatsParam, value) < 0) {
        statsTarget_ = 0;
        return 0;
    }
    if (!readStatsTarget(value, &statsTarget_)) {
        cfgParam_raiseInvalid(tp, kStatsParam, value);
        return -1;
    }
    return 0;
}

void BasicSourceFeed::stop(IDD_ENV* env) {
    TracePrinter tp(env, "BasicSourceFeed~stop");
    // Read ahead of the base stop, so the count shows what was in flight when the stop began.
    tp.logInfo("Taxi source buffer count: %u", taxiSource_.getBufferCount());
    SourceFeed::stop(env);
}

void BasicSourceFeed::postStats(IDD_ENV* env, const char* info, int64_t inputTimeUS, int64_t sourceTimeUS,
                                int64_t headTimeUS) {
    // Zero can stand for off because no valid target yields it: o#N starts at 1, and s#0 already
    // gives 0x8000.
    if (statsTarget_ == 0) return;
    // Stays empty for a negative time, so the %s below adds nothing. The largest int64_t time
    // needs 14 + 17 characters, which fits.
    char sourceMember[48] = "";
    if (sourceTimeUS >= 0) snprintf(sourceMember, sizeof sourceMember, ",\"sourceTime\":%.3lf", statsSeconds(sourceTimeUS));

    const char format[] = "{\"jsonrpc\":\"2.0\",\"method\":\"stats\",\"params\":{\"info\":\"%s\",\"headTime\":%.3lf%s,"
                          "\"inputTime\":%.3lf}}";
    const char* infoText = info ? info : "";
    // 1234567 us becomes 1234 ms and prints as 1.234.
    double head = statsSeconds(headTimeUS);
    double input = statsSeconds(inputTimeUS);

    char local[256];
    int length = snprintf(local, sizeof local, format, infoText, head, sourceMember, input);
    if (length < 0) return;
    // snprintf reports the full length without the terminator: 255 still fits, 256 was cut and is
    // formatted again below.
    if (static_cast<size_t>(length) < sizeof local) {
        ddenv::remotePost(env, statsTarget_, 0, local, -1);
        return;
    }
    // A long info text: format into a block of its own.
    char* text = static_cast<char*>(MEM_MALLOC(static_cast<size_t>(length) + 1, "statsText"));
    // Without memory this notification is dropped silently; the caller is not told.
    if (!text) return;
    snprintf(text, static_cast<size_t>(length) + 1, format, infoText, head, sourceMember, input);
    ddenv::remotePost(env, statsTarget_, 0, text, -1);
    MEM_FREE(text);
}
