// What the files of History share: the schema, the statement texts, the time cuts and the
// per-thread connection slots. Only the history component's own sources include it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "history/history.h"

namespace tollamere::history::detail {

inline constexpr std::size_t BATCH_MAX = 5000;  // a batch closes once it holds more than this
inline constexpr auto BATCH_WINDOW = std::chrono::milliseconds(1000);
inline constexpr std::int64_t PRUNE_CHUNK = 2000;

inline const char* const SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS sensors(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
    "CREATE TABLE IF NOT EXISTS rep(sid INTEGER, ts INTEGER, v TEXT,"
    " PRIMARY KEY(sid, ts)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS hourly(sid INTEGER, hour INTEGER, key TEXT, n INTEGER, s REAL,"
    " mn REAL, mx REAL, PRIMARY KEY(sid, hour, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, sensor TEXT,"
    " cond TEXT, sev TEXT, title TEXT, detail TEXT, val REAL, start REAL, active REAL,"
    " end_ts REAL, ack REAL, ack_by TEXT, ack_note TEXT, sent TEXT);"
    "CREATE INDEX IF NOT EXISTS ix_a ON alerts(start);";

inline const std::string INS_REP = "INSERT OR IGNORE INTO rep VALUES (?,?,?)";
inline const std::string UPSERT_HOURLY =
    "INSERT INTO hourly VALUES (?,?,?,?,?,?,?) ON CONFLICT(sid, hour, key) DO UPDATE SET"
    " n=n+excluded.n, s=s+excluded.s, mn=MIN(mn, excluded.mn), mx=MAX(mx, excluded.mx)";

// The same upsert for UPSERT_ROWS rows at once.
inline constexpr std::size_t UPSERT_ROWS = 64;
inline const std::string& upsert_hourly_rows() {
    static const std::string sql = [] {
        std::string s = "INSERT INTO hourly VALUES (?,?,?,?,?,?,?)";
        for (std::size_t i = 1; i < UPSERT_ROWS; ++i)
            s += ",(?,?,?,?,?,?,?)";
        return s + UPSERT_HOURLY.substr(UPSERT_HOURLY.find(" ON CONFLICT"));
    }();
    return sql;
}

inline bool skipped_key(std::string_view k) {
    return k == "flags" || k == "flags_raw" || k == "metal" || k == "metal_code" || k == "dual" ||
           k == "isa_metal";
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A window end in whole seconds, cut toward zero; NaN counts as 0 and huge values are clamped so
// that no conversion overflows.
inline std::int64_t cut(double t) {
    if (std::isnan(t)) return 0;
    constexpr double lim = 9.0e18;
    return static_cast<std::int64_t>(std::trunc(std::clamp(t, -lim, lim)));
}

inline std::int64_t floor_hour(double t) {
    if (std::isnan(t)) return 0;
    constexpr double lim = 9.0e18;
    return static_cast<std::int64_t>(std::floor(std::clamp(t, -lim, lim) / 3600.0));
}

inline void put(Values& m, std::string_view key, double v) {
    for (auto& [k, x] : m)
        if (k == key) {
            x = v;
            return;
        }
    m.emplace_back(std::string(key), v);
}

// Each thread's connections, one per History object that the thread has used.
struct Slot {
    std::uint64_t owner;
    std::uint64_t file_gen;  // the History's file_gen_ when this connection was opened
    std::unique_ptr<Db> db;
};
std::vector<Slot>& thread_slots();

inline std::int64_t size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace tollamere::history::detail

namespace tollamere::history {

// Names registered by a transaction that has not committed yet.
struct History::Pending {
    std::vector<std::pair<std::string, std::int64_t>> names;
    const std::int64_t* find(std::string_view n) const {
        for (const auto& [k, id] : names)
            if (k == n) return &id;
        return nullptr;
    }
};

}  // namespace tollamere::history
