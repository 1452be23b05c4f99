// The one reader of the daily CSV logs. The reload at start, the history import and the live
// series all read the logs through read_daily_log, so all three take a row the same way and pass
// over the same damage:
//   - the first non-blank record is the header; blank lines are passed over;
//   - a row whose time ("timestamp", "%Y-%m-%d %H:%M:%S" local time) does not read is passed over
//     without a word (it is no reading);
//   - a damaged row is passed over alone and counted: one holding a NUL byte (what a power cut
//     leaves in a file), or one whose cell count differs from the header's (a row cut short, or
//     two rows glued together);
//   - the last record of a file that does not end with a line break, or that ends inside a quoted
//     cell, is a torn row: passed over and flagged (the writer mends the line end before it
//     appends again, so the next row is never glued onto it).
// Nothing else stops a file: only a file that cannot be opened or read ends its reading early.
//
// Rows without a double quote (nearly all) are split at commas in place, without the general CSV
// reader, and row times are parsed once an hour, so that 32 days of 1,000 sensors read in about a
// second.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/csv_log.h"

namespace tollamere::registry {

// Where the columns of one log stand, from its header row (the first of equal names counts).
struct LogColumns {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::string> names;  // the header cells
    std::size_t timestamp = NONE, sensor = NONE, kind = NONE, flags = NONE, rssi = NONE, snr = NONE,
                fcnt = NONE;
    std::array<std::size_t, LOG_COLS.size()> values{};  // position of each LOG_COLS column

    explicit LogColumns(std::vector<std::string> header);
    // The position of a column by name, NONE when the header has none.
    std::size_t find(std::string_view name) const;
};

// One row of a log, valid only during the call that hands it over.
struct LogRow {
    double ts = 0;                        // the row time, Unix seconds
    std::vector<std::string_view> cells;  // exactly as many as the header has
    // The cell at a position; nullptr for NONE.
    const std::string_view* cell(std::size_t col) const {
        return col < cells.size() ? &cells[col] : nullptr;
    }
};

struct LogReadResult {
    std::string error;         // "" when the whole file was read; else why not
    std::size_t rows = 0;      // rows handed over
    std::size_t damaged = 0;   // damaged rows passed over (torn last row not counted)
    std::string first_damage;  // what was wrong with the first of them
    bool torn_tail = false;    // the last record was torn (see above)
    std::string torn_why;      // how: no line end, or inside a quoted cell
};

// Reads one daily log and hands every row with a readable time to `on_row`, in file order.
LogReadResult read_daily_log(const std::filesystem::path& path,
                             const std::function<void(const LogColumns&, const LogRow&)>& on_row);

// A value cell as the importing readers take a number: empty, "None", unreadable or non-finite
// give none.
std::optional<double> log_number(std::string_view cell);

// The stamps of readings in order of arrival (the reading store's, or a daily log's rows) only
// grow, but for a step back of this PC's clock. ArrivalOrder reads a step back from them: a stamp
// more than SLACK_S earlier than the latest one before it (two threads' appends to the log may
// swap by a second). From then until the stamps pass the second of that latest one, a reading
// may share its (sensor, second) with one stamped while the clock ran ahead; as the one that
// arrived later it takes that second. The store (for the readings of every source, stamped by
// it or with the time they reached this PC), the reload and the history import all choose by
// this one rule, so the history and the live table keep the same reading for every second.
class ArrivalOrder {
public:
    static constexpr double SLACK_S = 2.0;

    // Takes the next stamp in order of arrival; true when it arrived after a step back, before
    // the stamps passed those from before it.
    bool takes_second(double ts) {
        if (ts < latest_ - SLACK_S) {
            ahead_ = true;
            ahead_until_ = latest_;
        }
        const bool takes = ahead_ && ts < std::floor(ahead_until_) + 1.0;
        if (!takes) ahead_ = false;
        latest_ = std::max(latest_, ts);
        return takes;
    }

private:
    double latest_ = -std::numeric_limits<double>::infinity();
    double ahead_until_ = 0;
    bool ahead_ = false;
};

}  // namespace tollamere::registry
