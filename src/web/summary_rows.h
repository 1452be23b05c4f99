// The statistics rows of "/api/summary", made once for every request that asks at about the same
// time. A dashboard polls the summary every few seconds from every open window; building the rows
// of 1,000 sensors per request, all under the sensor table's lock, kept readings waiting for that
// lock for seconds. Here one pass serves every request that arrives while it runs or within
// SHARE_S of its start, and the pass takes the table's lock a few sensors at a time, so a reading
// waits for at most one small batch of rows.
//
// Used by the status routes; the rows come back as the API's JSON text, ready to be spliced into
// the reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "alarms/context.h"
#include "registry/sensor_table.h"
#include "web/http_server.h"

namespace tollamere::web {

class SummaryRows {
public:
    // A pass in progress that began at most this long before a request answers it.
    static constexpr std::chrono::milliseconds SHARE{500};
    // A finished pass that began at most this long before a request answers it even when
    // readings have arrived since (not when the metadata or the limits changed): a dashboard
    // polls every few seconds and cannot tell rows a quarter second old, while a site whose
    // readings never pause would otherwise need a pass for nearly every request.
    static constexpr std::chrono::milliseconds FRESH{250};
    // Unchanged rows are reused for this long (seconds of the request's own clock): the rows
    // also follow the time (a sensor goes offline, its uptime moves).
    static constexpr double REUSE_S = 2.0;
    // Rows made per hold of the table's lock.
    static constexpr std::size_t BATCH = 16;

    // The opening of every summary reply: "{\"rows\": " and the rows' text.
    static constexpr std::string_view REPLY_HEAD = "{\"rows\": ";

    struct Pass {
        std::string rows_json;  // the list of StatsRows of every entry with readings
        std::size_t rows = 0;
        double now = 0;         // the time the rows were made for

        // REPLY_HEAD and the rows, compressed once for every reply of this pass that is sent
        // with gzip (the first such reply makes it; deflating 1,000 sensors' rows for each
        // request was most of the server's work). Null when zlib fails.
        const GzipHead* gzip() const;

    private:
        struct GzipOnce {
            std::once_flag once;
            std::optional<GzipHead> head;
        };
        std::shared_ptr<GzipOnce> gz_ = std::make_shared<GzipOnce>();
    };

    // `version` changes whenever something the rows show besides the readings changes (the
    // metadata, the limits); unset: nothing does.
    SummaryRows(const registry::SensorTable& table, const alarms::AlarmContext& ctx,
                std::function<std::uintptr_t()> version = {})
        : table_(table), ctx_(ctx), version_(std::move(version)) {}

    // The rows for a request that arrived at `arrived` (steady clock) with the time `now`: the
    // last pass when it began after `arrived`, or when it was made for a time within REUSE_S of
    // `now` and either nothing has changed since it began or it began within FRESH before
    // `arrived` and only readings have changed; a
    // pass in progress that began at most SHARE before `arrived`; else a new pass on this thread
    // once any pass in progress has ended (never two at once). A pass that throws passes its
    // error to the request that ran it; the others run their own.
    std::shared_ptr<const Pass> rows(double now, std::chrono::steady_clock::time_point arrived =
                                                     std::chrono::steady_clock::now());

    // Passes made so far (tests and the benchmark).
    std::size_t passes() const;

    // One pass over the table (what rows() shares), taking the lock BATCH sensors at a time.
    static Pass make(const registry::SensorTable& table, const alarms::AlarmContext& ctx,
                     double now);

private:
    using Clock = std::chrono::steady_clock;
    // What the rows depend on: the readings taken, the entries, `version_`. One walk of the
    // table under its lock, no more than a few microseconds.
    struct Signature {
        std::size_t entries = 0;
        std::uint64_t accepted = 0;
        std::uintptr_t version = 0;
        bool operator==(const Signature&) const = default;
    };
    Signature signature() const;

    const registry::SensorTable& table_;
    const alarms::AlarmContext& ctx_;
    std::function<std::uintptr_t()> version_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<const Pass> last_;
    Clock::time_point last_started_{};
    Signature last_sig_;
    bool running_ = false;
    Clock::time_point running_started_{};
    std::size_t generation_ = 0;  // passes ended (success or failure)
    std::size_t passes_ = 0;
};

}  // namespace tollamere::web
