// The alert log: one row per alert in the table `alerts` of the history database, the lasting
// record of every alert the engine raised (what, when first seen, when raised, when cleared, who
// acknowledged it, and how each notification went). The engine writes it from the check cycle
// (insert, end), the sender thread (deliveries) and web requests (acknowledgements); the web
// routes, the PDF report and the trend builder read it.
//
// Every call runs on the calling thread's own connection (History::db()); every value goes in
// through a bound parameter. Writes are single transactions that roll back on failure and
// throw history::DbError.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/check.h"
#include "alerts/conditions.h"
#include "core/json_text.h"
#include "history/history.h"

namespace tollamere::alerts {

// Deliveries kept per alert row; the 31st pushes out the oldest.
inline constexpr size_t SENT_MAX = 30;
// Characters of an acknowledgement note that are stored.
inline constexpr size_t ACK_NOTE_MAX = 200;
// Rows a log query returns unless asked for fewer.
inline constexpr int LOG_LIMIT = 5000;

// One row as `log` returns it.
struct AlertLogRow {
    std::int64_t id = 0;
    std::optional<std::string> sensor, cond, sev, title, detail;
    std::optional<double> val, start, active, end, ack;
    std::optional<std::string> ack_by, ack_note;
    core::Json sent = core::Json::array();  // the delivery records; [] when unreadable

    // {"id","sensor","cond","sev","title","detail","val","start","active","end","ack","ack_by",
    //  "ack_note","sent"}; null columns are null.
    core::Json to_json() const;
};

// An open row as the engine reloads it at start.
struct OpenAlertRow {
    std::int64_t id = 0;
    std::string sensor, cond, sev, title, detail;
    std::optional<double> val;
    double start = 0;
    std::optional<double> active;
    std::optional<double> ack;
};

// Which alerts an acknowledgement is for: every unacknowledged row, or the rows with these ids.
struct AckIds {
    bool all = false;
    std::vector<std::int64_t> ids;

    static AckIds every() { return {true, {}}; }
    static AckIds of(std::vector<std::int64_t> ids) { return {false, std::move(ids)}; }
    bool covers(std::int64_t id) const;
};

class AlertLog {
public:
    explicit AlertLog(history::History& hist) : hist_(hist) {}

    // The row of a newly raised alert; returns its id.
    std::int64_t insert(const std::string& cid, const AlertCondition& c, double since, double now);
    // Closes row `id` at `now`.
    void end(std::int64_t id, double now);
    // Appends a delivery record ({"t","ch","what","ok","err"}) to row `id`, keeping the last
    // SENT_MAX. A `sent` text that does not read as a list starts over; a missing row is left
    // alone.
    void add_delivery(std::int64_t id, const core::Json& record);
    // Marks the rows as acknowledged at `now` (rows already acknowledged keep theirs). With
    // `ids.all` every unacknowledged row of the log, ended ones included. `note` is cut to
    // ACK_NOTE_MAX characters; `who` is stored as given.
    void ack(const AckIds& ids, double now, const std::string& who, const std::string& note);
    // Marks row `id` as acknowledged unless it already is; inside the cycle's batch like insert.
    // `ack.note` is stored as given (the caller cut it).
    void mark_ack(std::int64_t id, const AckMark& ack);

    // Rows overlapping [t0, t1] (an open row runs on), latest start first, at most `limit`;
    // `sensor` and `sev` filter when not empty.
    std::vector<AlertLogRow> log(double t0, double t1, std::string_view sensor = {},
                                 std::string_view sev = {}, int limit = LOG_LIMIT);
    // Seconds within [t0, t1] during which alarm-severity rows of `sensor` were open (overlapping
    // rows count twice).
    double time_in_alarm(std::string_view sensor, double t0, double t1);

    // Every row without an end, in id order.
    std::vector<OpenAlertRow> open_rows();

    // One transaction for the writes of a whole check cycle: between begin_batch and
    // commit_batch, insert and end on the calling thread each run in a savepoint of it (a failed
    // one undoes only itself), and the cycle pays for one commit instead of one per alert.
    // Other threads keep their own transactions. Throws history::DbError.
    void begin_batch();
    void commit_batch();
    void rollback_batch() noexcept;

private:
    template <typename F>
    void write(F&& f);

    history::History& hist_;
    std::atomic<history::Db*> batch_{nullptr};  // the connection holding the open batch
};

}  // namespace tollamere::alerts
