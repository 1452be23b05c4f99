// The daily CSV log: one file a local calendar day in the logs folder, one row a reading, written
// by the reading store and read back by the reload at start, the history import and the series
// queries. Rows are only ever appended; the program never rewrites or deletes these files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "registry/reading_values.h"
#include "registry/sensor_kind.h"

namespace tollamere::registry {

// The 21 value columns (4 to 24) in file order: temperature and corrosion keys, the gases in id
// order, then the battery.
inline constexpr std::array<std::string_view, 21> LOG_COLS = {
    "temp_f",  "hum",  "probe_f", "probe3_f", "cu_A",    "ag_A",    "cu_rate",
    "ag_rate", "days", "rh",      "life",     "loss_nm", "rate_nm", "h2s",
    "cl2",     "nh3",  "co",      "o2",       "lel",     "clo2",    "battery_v"};

// The daily log of the local day of `day` (Unix seconds; only its local date counts):
// <log folder>/tollamere_YYYY-MM-DD.csv. Looks at nothing on disk.
std::filesystem::path log_path(const core::AppContext& ctx, double day);
// The same from a local date text "YYYY-MM-DD".
std::filesystem::path log_path_for_date(const core::AppContext& ctx, std::string_view date);

// The header row and one reading's row, each ending in CR LF. Numbers are written as Python's
// str() writes them: integers in plain digits, reals in their shortest round-trip form with at
// least one fraction digit; absent and null values give empty cells.
std::string log_header();
std::string log_row(double ts, std::string_view name, SensorKind kind, const ReadingValues& vals,
                    const Value& rssi, const Value& snr, std::optional<std::int64_t> fcnt);
// The text of one value cell.
std::string cell_text(const Value& v);

// Appends one reading to its day's file, creating the folder and the file (with the header) when
// missing. The file of the latest row stays open for the next one (a reading costs one fstat and
// one write, no path look-up); a row of another day, or a file deleted meanwhile, closes it and
// opens the right one. Each row is written whole and straight to the file, nothing is buffered.
// Appends from all threads go through one lock, so rows never interleave and a new file gets
// exactly one header. Throws std::system_error / std::filesystem::filesystem_error when the
// folder or file cannot be made or written; a row that fails is not left half-written.
void write_log(const core::AppContext& ctx, double ts, std::string_view name, SensorKind kind,
               const ReadingValues& vals, const Value& rssi, const Value& snr,
               std::optional<std::int64_t> fcnt);

}  // namespace tollamere::registry
