// The reading store: the one door through which every reading (MQTT, gateway polls, the built-in
// network server, back-filled readings, the demo simulator, the reload at start) enters the live
// table. record() normalises the decoded fields, places the reading in its sensor's memory history
// under the table's lock, then (outside the lock) appends it to the daily CSV log and hands it to
// the history database.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/clock_step.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "registry/csv_log.h"
#include "registry/log_reader.h"
#include "registry/reading_values.h"
#include "registry/sensor_kind.h"
#include "registry/sensor_table.h"

namespace tollamere::registry {

// How long the live table keeps a sensor's readings, in seconds, by kind (indexed by SensorKind):
// two days for temperature and gas, 31 days for the slow corrosion kinds.
inline constexpr std::array<double, 5> KEEP = {
    2.0 * core::DAY,   // temp
    31.0 * core::DAY,  // corr_q
    31.0 * core::DAY,  // corr_er
    31.0 * core::DAY,  // corr_node
    2.0 * core::DAY,   // gas
};
inline constexpr double keep_span(SensorKind k) {
    return KEEP[static_cast<std::size_t>(k)];
}
// The span of a kind given as text; a text that is no kind gets two days.
inline constexpr double keep_span(std::string_view kind) {
    auto k = kind_from_text(kind);
    return k ? keep_span(*k) : 2.0 * core::DAY;
}

// Turns one reading's decoded fields into its kind and values (the intake component's normalize).
// May throw for fields it cannot read; record() passes that on.
using Normalizer = std::function<Normalized(const core::Json& fields)>;

// Queues one reading for the history database and returns at once.
using HistorySink = std::function<void(const std::string& name, double ts, const ReadingValues&,
                                       std::optional<double> rssi, std::optional<double> snr)>;

class ReadingStore {
public:
    // `ctx` supplies max_sensors, the log folder and the status counters (rejected, demo); it must
    // outlive the store. `history` may be empty until the history database exists. `steps`, when
    // given, watches `clock` for steps of this PC's wall clock (see record); it must outlive the
    // store.
    ReadingStore(core::AppContext& ctx, Normalizer normalize, const core::Clock& clock,
                 HistorySink history = {}, core::ClockStepWatch* steps = nullptr);

    // Wires the history database once it exists. Call before any thread records.
    void set_history(HistorySink history) { history_ = std::move(history); }

    // Where a live reading goes instead of `history` when it arrives after this PC's clock was
    // set back and before the clock has passed the stamps of the spell that ran ahead: it may
    // share its (sensor, second) with a reading stamped ahead, and as the one that arrived later
    // it takes that second. Empty: such readings go to `history` too. Call before any thread
    // records.
    void set_history_taking(HistorySink history) { history_taking_ = std::move(history); }

    // Stores one reading; true when it went into the live table, false when there was nothing to
    // store, the table was full (status.rejected grows by one) or a back-filled reading duplicates
    // one already held. `ts` absent or 0 means now. With `log` false nothing is appended to the
    // daily log, and the reading goes to the history database only in demo mode. `backfill` marks
    // a reading the sensor kept and sent later with its own older time.
    //
    // The name is cleaned first (see clean_name); a name that changes is printed once.
    //
    // A refusal because the table is full is printed once an hour per refused name, and the
    // name shows in refused_names().
    //
    // Before each reading, under the table's lock, the store asks its clock-step watch, and the
    // reading's time is the wall clock of that look. When this PC's wall clock was set back,
    // every spell of the clock that ran ahead of it (since the program started, or since the
    // step forward that began it) moves back in the live table as a whole, by how far it ran
    // ahead, so the readings that arrive from then on become the latest values and the
    // last-seen time, the statistics follow them, and no two readings swap places. The daily
    // log keeps them as stamped; in the history, a reading that arrives after the step on a
    // second that a reading stamped ahead holds takes that second (set_history_taking), whether
    // it is stamped here or comes with the time it reached this PC (`ts` of a network-server
    // frame; every reading with `log` and not `backfill` counts as arriving). Said
    // once in the log per step. A step forward is only said. A live reading older than the
    // latest, with no step of this clock (a source whose own clock is behind), still leaves the
    // latest values as they are.
    //
    // A daily-log row that cannot be written now is held and written later by the log's own
    // thread (DailyLog; said once in the log and shown in the status); either way the reading
    // reaches the history database. A failure of the normaliser or of the history hand-off passes
    // to the caller. Must not be called while holding table().lock.
    //
    // `takes_second` (the reload of a daily log): the reading arrived after this PC's clock was
    // set back, and it replaces a held reading of its sensor stamped in the same whole second,
    // as the history keeps the later arrival there.
    bool record(std::string_view name, const core::Json& fields, Value rssi, Value snr,
                std::optional<std::int64_t> fcnt, std::optional<double> ts = {}, bool log = true,
                bool backfill = false, bool takes_second = false);

    // Places a reading that is already stored elsewhere (the demo's own history at a restart)
    // back in the live table: no name cleaning, no normalising, nothing to the daily log or the
    // history database. True when it went into the table (false when the table is full). Must
    // not be called while holding table().lock.
    bool restore(std::string_view name, SensorKind kind, ReadingValues vals, double ts,
                 Value rssi, Value snr);

    // Completes the newest reading of a sensor with the numbers of `extra` (a JSON object, key to
    // number) that it lacks or holds as null, keeping its time, reception data and flags. The
    // reload uses it for the values that the daily log has no column for. True when the reading
    // changed. Must not be called while holding table().lock.
    bool complete_latest(std::string_view name, const core::Json& extra);

    // The reload's order of arrival at the end of today's daily log, which the readings that
    // arrive from now on continue: one that arrives after this PC's clock was set back while the
    // program was stopped takes the second of a row stamped ahead, as the next reload and the
    // history import read it from the file. Call before any thread records.
    void continue_arrivals(const ArrivalOrder& order);

    // The daily log the readings go to (its held rows, the last try at an orderly stop).
    DailyLog& daily_log() { return daily_; }

    // The names most recently refused because the table was full, newest first (at most 20).
    std::vector<std::string> refused_names() const;

    SensorTable& table() { return table_; }
    const SensorTable& table() const { return table_; }

    // The capacity of the live table (the max_sensors setting). Takes no lock.
    int effective_max() const { return ctx_.settings.max_sensors; }

    // How many newest readings a back-filled reading is checked against for duplicates, and how
    // close (seconds, strictly less) counts as a duplicate.
    static constexpr std::size_t DUP_WINDOW = 2000;
    static constexpr double DUP_SECONDS = 5.0;

    // How long a refused name stays quiet in the log after its line.
    static constexpr double REFUSED_LOG_EVERY = 3600.0;
    static constexpr std::size_t REFUSED_SHOWN = 20;

private:
    // Puts one reading in its sensor's memory history under the table's lock (the shared part of
    // record and restore); `vals` may be swapped for an equal neighbour's block.
    // `ts` absent: now, by the clock-step watch's look; the time used comes back in `t`.
    // `takes_second` is given for a reading that arrives now, in order of arrival (its stamp
    // then counts in arrivals_), and set when it may share its second with one stamped while the
    // clock ran ahead.
    bool place(std::string_view name, SensorKind kind, ReadingValues& vals, Value rssi, Value snr,
               std::optional<std::int64_t> fcnt, std::optional<double> ts, bool backfill, double& t,
               bool* takes_second, bool replaces_second = false);
    void note_refused(std::string_view name, double now);
    // After a step back of the wall clock, with table().lock held: moves the spells that ran
    // ahead. Returns how many readings moved, and of how many sensors.
    std::size_t take_step_locked(const core::ClockStepWatch::Look& look, std::size_t& sensors);
    // Says a step in the log (outside the lock).
    void say_step(const core::ClockStepWatch::Look& look, std::size_t moved, std::size_t sensors);
    void note_cleaned(std::string_view raw, const std::string& clean);

    core::AppContext& ctx_;
    Normalizer normalize_;
    const core::Clock& clock_;
    HistorySink history_;
    HistorySink history_taking_;
    core::ClockStepWatch* steps_;
    // The stamps of live readings in order of arrival. Under table().lock.
    ArrivalOrder arrivals_;
    SensorTable table_;
    DailyLog daily_;

    // Refused names with the time of their last line, and the newest names in order. Bounded:
    // a flood of invented names cannot grow them without end.
    mutable std::mutex refused_mu_;
    std::map<std::string, double, std::less<>> refused_logged_;
    std::vector<std::string> refused_recent_;
    // Raw names already reported as cleaned (bounded the same way).
    std::map<std::string, bool, std::less<>> cleaned_logged_;
};

// A sensor name as the store keeps it: control characters (C0, DEL, and C1 in UTF-8) removed,
// and cut to at most MAX_NAME_CHARS characters (whole UTF-8 sequences). Names come from devices
// and network servers; a NUL or a line break in one would damage every file it is written to.
inline constexpr std::size_t MAX_NAME_CHARS = 128;
std::string clean_name(std::string_view raw);

}  // namespace tollamere::registry
