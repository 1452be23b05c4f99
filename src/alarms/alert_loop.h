// The alert loop: the "alerts" thread that hands the alert engine a snapshot of the whole site.
// First pass 20 s after start(), then a pass 15 s after the previous one ended. Each pass builds
// the statistics row of every sensor with readings under SensorTable::lock, releases it, then
// calls the check with the rows, the data-source liveness, the gas exposure function and the
// calibration records.
//
// Lock order (never the other way round): alert-engine lock -> SensorTable::lock -> metadata guard,
// gateway lock. The check runs without SensorTable::lock; the exposure function it is handed takes
// that lock itself, inside the alert-engine lock.
//
// One sensor must not silence the site: should building a sensor's row fail, the sensor's row of
// the previous pass is handed over instead (so its alerts are neither cleared nor missed), and
// one "alerts:" line is printed when it starts failing, not every pass. A sensor whose row has
// failed since its first pass has no such row: it is left out of the pass and named in
// `skipped` (the check keeps its alerts as they are), with its own line at most every
// SKIPPED_LINE_EVERY_S while it lasts; the other sensors are checked as usual.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alarms/context.h"
#include "alarms/exposure.h"
#include "alarms/stats.h"
#include "core/clock.h"
#include "intake/liveness.h"
#include "registry/calibration.h"
#include "registry/sensor_table.h"

namespace tollamere::alarms {

// The gas exposure of one sensor by name, at the current time (empty: no figures).
using ExposureFn = std::function<ExposureMap(std::string_view name)>;

// The alert engine's check: rows, liveness of the active data source, exposure function,
// calibration records, and the sensors left out because their row could not be built (their
// alerts must stay as they are). Called on the "alerts" thread without SensorTable::lock.
using CheckFn =
    std::function<void(const std::vector<StatsRow>& rows, const intake::GatewayLiveness& gw_state,
                       const ExposureFn& exposure, const registry::CalibrationMap& cal,
                       const std::vector<std::string>& skipped)>;

// Waits `seconds` or until `stop` is requested; returns false when stopped.
using WaitFn = std::function<bool(std::stop_token stop, double seconds)>;

// Builds one statistics row (the plain row, no detail). Tests replace it to make a row fail.
using RowFn = std::function<StatsRow(const registry::SensorEntry& s, double now)>;

class AlertLoop {
public:
    static constexpr double FIRST_PASS_AFTER_S = 20;
    static constexpr double PASS_EVERY_S = 15;
    static constexpr double SKIPPED_LINE_EVERY_S = 600;

    struct Deps {
        const registry::SensorTable& table;
        const AlarmContext& ctx;
        const core::Clock& clock;
        std::function<intake::GatewayLiveness()> gw_state;      // empty: nothing watched
        std::function<registry::CalibrationMap()> cal_records;  // empty: no records
        CheckFn check;     // empty: passes build rows and drop them
        WaitFn wait = {};  // empty: a real wait on a condition variable
        RowFn row = {};    // empty: stats(s, now, ctx)
    };

    explicit AlertLoop(Deps deps);
    ~AlertLoop();  // stops
    AlertLoop(const AlertLoop&) = delete;
    AlertLoop& operator=(const AlertLoop&) = delete;

    void start();
    // Ends the thread; a pass that is running finishes first.
    void stop();

    // One pass now, on the calling thread; true when the check ran. Not thread-safe against the
    // loop's own passes: call it only while the thread is not running.
    bool run_pass();

private:
    void run(std::stop_token stop);
    bool wait(std::stop_token stop, double seconds);

    Deps d_;
    std::jthread thread_;
    std::mutex wait_mu_;
    std::condition_variable_any wait_cv_;

    // Kept from one pass to the next (only touched by the pass).
    std::vector<StatsRow> prev_;                  // the rows handed over last
    std::set<std::string, std::less<>> failing_;  // sensors whose row failed last pass
    // Sensors left out for want of any good row -> when their line was last printed.
    std::map<std::string, double, std::less<>> skipped_said_;
};

}  // namespace tollamere::alarms
