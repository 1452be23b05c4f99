// Sensor metadata and floor plans: what users add to a sensor in the dashboard (label, location,
// place and label style on a floor plan, custom alarm limits, equipment and calibration record)
// and the floor plans themselves, kept in "sensors_meta.json" and "floorplans.json". Metadata is
// keyed by sensor name alone, so a sensor never heard can have it and it outlives the sensor.
//
// Readers: the statistics rows of the alert loop and the Modbus image (through meta_for, while
// they hold SensorTable::lock), the alert loop (cal_records every cycle), the history series and
// the dashboard. Writers: the web routes POST "/api/meta" (update) and POST "/api/plans"
// (set_plans).
//
// Both documents are immutable snapshots behind shared pointers. A reader copies the pointer
// under the metadata guard and reads without any lock, so it never waits for a save. A change
// is made on a copy, saved, and only then swapped in: a refused change, or one whose save fails,
// leaves memory and files as they were.
//
// Lock order (never the other way round, or two threads can deadlock):
//   SensorTable::lock  ->  metadata guard (guard_)
//   write lock (write_mu_)  ->  metadata guard
// The guard is held only to copy or swap pointers: nothing calls out while holding it. The write
// lock is held across a whole change including its file writes, so it must never be taken while
// SensorTable::lock is held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "registry/calibration.h"

namespace tollamere::registry {

// The public form of one sensor's metadata. Readers such as the statistics rows run for every
// sensor while the sensor table is locked, so the documents inside (limits, record) are shared
// with the metadata snapshot rather than copied; to_json() builds the full public form.
struct PublicMeta {
    std::string lb;                   // the label, or the sensor name
    std::string loc;                  // own location, else the gateway configuration's, else ""
    std::optional<std::string> plan;  // floor-plan id
    std::optional<double> x, y;       // marker position on the plan
    std::optional<double> lx, ly;     // label offset from the marker; absent is 0
    std::string lc;                   // label colour "#rrggbb" or ""
    std::string lfx;                  // label effect or ""
    std::shared_ptr<const core::Json> lim = empty_object();  // custom limits as stored, or {}
    std::shared_ptr<const core::Json> rec = empty_object();  // the stored record, or {}
    CalStatus cal;  // due date and days left of the record, today

    // The record with `cal_due` and `cal_days` (rec_public), {} when there is none.
    core::Json rec_json() const { return public_record(*rec, cal); }
    // {"lb", "loc", "plan", "x", "y", "lx", "ly", "lc", "lfx", "lim", "rec"} in this order.
    core::Json to_json() const;

    static std::shared_ptr<const core::Json> empty_object();
};

class MetaStore {
public:
    // The default temperature limits (low, high in deg F) of a sensor, from the alarm rules.
    using LimitsFor = std::function<std::pair<core::OptNum, core::OptNum>(std::string_view name)>;
    // The location of a sensor in the gateway configuration, "" when it has none.
    using LocationFor = std::function<std::string(std::string_view name)>;

    // Loads both documents from ctx.meta_path() and ctx.plans_path() (a missing file gives an
    // empty document; a damaged one is set aside by jload). `ctx` and `clock` must outlive the
    // store. The gas setpoints of ctx.settings are the defaults of custom gas limits.
    MetaStore(const core::AppContext& ctx, LimitsFor limits_for,
              const core::Clock& clock = core::SystemClock::instance());

    MetaStore(const MetaStore&) = delete;
    MetaStore& operator=(const MetaStore&) = delete;

    // The gateway configuration comes up after the store; until this is called (or with an
    // empty function) sensors without their own location have none.
    void set_location_source(LocationFor location_for);

    // The public metadata of `name`; the defaults for a name without metadata. Never throws
    // for stored content; a stored record date that does not parse gives an empty due date
    // and one log line.
    PublicMeta meta_for(std::string_view name) const;

    // Applies one metadata change (the body of POST "/api/meta": `name` and any of `label`,
    // `location`, `plan` with `x`/`y`, `lim`, `lc`, `lfx`, `lx` with `ly`, `rec`, `cal_done`),
    // saves the whole document and returns the sensor's new public metadata. Throws
    // ValidationError for a refused change, or the save's error; either way nothing changes.
    PublicMeta update(const core::Json& change);

    // Replaces the floor plans with clean_plans(body), saves them, removes the placement of
    // every sensor whose plan is gone and saves the metadata. Throws ValidationError or a save
    // error; either way nothing changes.
    void set_plans(const core::Json& body);

    // The stored list of floor plans (an empty list when the file held none usable).
    core::Json plans() const;

    // The calibration records for the alert engine (see cal_records in calibration.h).
    CalibrationMap cal_records() const;

    // The whole metadata document as it is now (sensor name to stored metadata). Keep the
    // pointer for a consistent view across many look-ups.
    std::shared_ptr<const core::Json> meta() const;
    std::shared_ptr<const core::Json> plans_document() const;

private:
    struct MetaDoc;
    std::shared_ptr<const MetaDoc> meta_snapshot() const;
    static std::shared_ptr<const MetaDoc> make_doc(core::Json doc);
    PublicMeta public_meta(const std::shared_ptr<const MetaDoc>& doc, std::string_view name) const;
    std::string gateway_location(std::string_view name) const;
    core::Json clean_lim(const core::Json& lim, std::string_view name) const;
    void note_problem(std::string_view name, std::string_view sentence) const;

    const core::AppContext& ctx_;
    LimitsFor limits_for_;
    const core::Clock& clock_;

    mutable std::mutex guard_;  // the metadata guard: protects the three pointers below only
    std::shared_ptr<const MetaDoc> meta_;
    std::shared_ptr<const core::Json> plans_;
    std::shared_ptr<const LocationFor> location_for_;

    std::mutex write_mu_;  // one change at a time, from copy to swap (files included)

    mutable std::mutex logged_mu_;
    mutable std::set<std::string, std::less<>> logged_;  // problems already logged
};

}  // namespace tollamere::registry
