// The dashboard's live chart: for up to 24 sensors the main values of their kind over the last
// `win` seconds, thinned to about 600 points each. Points come from the live table's memory and,
// for windows longer than two days, from the daily CSV logs when these hold more. Past days' logs
// are parsed once and kept by path, size and modification time. Used by the web API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "registry/sensor_table.h"

namespace tollamere::history {

// The value keys drawn for a sensor kind, in order.
const std::vector<std::string>& series_keys(registry::SensorKind kind);

struct LiveSeriesSources {
    const registry::SensorTable* sensors = nullptr;
    std::function<core::Json(const std::string&)> meta_for;    // PublicMeta; unset: none
    std::function<std::filesystem::path(double ts)> log_path;  // the daily log of a local day
    std::vector<std::string> log_cols;     // the log's value columns; empty: LOG_COLS
    const core::Clock* clock = nullptr;    // null: the system clock
    std::size_t cache_points = 4'000'000;  // bound of the parsed-log cache (points)
};

class LiveSeries {
public:
    explicit LiveSeries(LiveSeriesSources src);
    ~LiveSeries();

    // One SeriesEntry per name of the first 24 that the live table holds, in order.
    core::Json series_for(const std::vector<std::string>& names, double win);

    // Log files parsed since construction (for tests and benchmarks of the cache).
    std::uint64_t files_parsed() const;

    // The points of one sensor in one log file: times, and per point its values as (column index
    // into log_cols, value) in the slice [off[i], off[i+1]).
    struct SensorPoints {
        std::vector<double> ts;
        std::vector<std::uint32_t> off{0};
        std::vector<std::pair<std::uint8_t, double>> vals;
    };

private:
    struct FileEntry;
    std::shared_ptr<const FileEntry> file_points(const std::filesystem::path& p,
                                                 const std::unordered_set<std::string>& wanted);

    LiveSeriesSources src_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const FileEntry>> cache_;
    std::list<std::string> lru_;  // most recent first
    std::size_t cached_points_ = 0;
    std::uint64_t parsed_ = 0;
};

}  // namespace tollamere::history
