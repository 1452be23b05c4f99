// The trend read of the dashboard's sensor view (GET "/api/trend"): the down-sampled series,
// statistics, outages and limits of up to 24 sensors over a time range. Registered by the
// composition root with the history database and the trend builder's sources.
#pragma once

#include <utility>

#include "history/history.h"
#include "history/trend.h"
#include "web/web.h"

namespace tollamere::web {

// Times beyond these are no times a sensor reported at; a range reaching past them is cut to them
// before it is used, so that a stray 1e300 cannot overflow the trend builder's whole seconds.
inline constexpr double TREND_TIME_MIN = 0;
inline constexpr double TREND_TIME_MAX = 253'402'300'799;  // 9999-12-31 23:59:59 UTC

// The range a trend request asks for: `t1` (default `now`), `t0` (default t1 minus a day), each
// cut to [TREND_TIME_MIN, TREND_TIME_MAX]; a start at or after the end becomes the end minus a
// day. Throws core::ValidationError for a value that is not a finite number.
std::pair<double, double> trend_range(std::optional<double> t0, std::optional<double> t1,
                                      double now);

struct TrendRouteDeps {
    history::History& hist;      // must outlive the web server
    history::TrendSources sources;
    // Where a history that cannot be read is named (store "history") until a read works again;
    // null: only the reply says so.
    core::StoreHealth* health = nullptr;
};

void add_trend_routes(Web& web, TrendRouteDeps deps);

}  // namespace tollamere::web
