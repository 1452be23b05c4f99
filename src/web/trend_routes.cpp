#include "web/trend_routes.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/time_text.h"
#include "web/route_helpers.h"

namespace tollamere::web {

namespace {
constexpr std::string_view kUnreadable = "cannot be read";
}  // namespace

std::pair<double, double> trend_range(std::optional<double> t0, std::optional<double> t1,
                                      double now) {
    auto cut = [](double t) { return std::clamp(t, TREND_TIME_MIN, TREND_TIME_MAX); };
    const double end = cut(t1.value_or(now));
    double start = t0 ? cut(*t0) : end - core::DAY;
    if (end <= start) start = end - core::DAY;
    return {start, end};
}

void add_trend_routes(Web& web, TrendRouteDeps deps) {
    auto d = std::make_shared<TrendRouteDeps>(std::move(deps));
    web.add_get("/api/trend", Match::exact, Access::view, [d](const Request& r) {
        // Both numbers are read before anything else, so a bad one is refused whole.
        const auto t1 = query_number(r, "t1");
        const auto t0 = query_number(r, "t0");
        const auto [start, end] = trend_range(t0, t1, r.now);
        core::Json reply = core::Json::object();
        reply["now"] = r.now;
        reply["t0"] = start;
        reply["t1"] = end;
        try {
            reply["series"] = history::trend_for(d->hist, d->sources, r.params("n"), start, end);
        } catch (const history::DbError& e) {
            // The database cannot be read (its file unreadable, damaged, gone): the page and the
            // status say which store and why, instead of an answer without a word.
            const std::string why = fmt::format("{} {} ({})", d->hist.path().string(),
                                                kUnreadable, e.what());
            if (d->health) d->health->failing("history", why, r.now);
            d->hist.drop_connection();  // the next read opens the file afresh
            Reply rep = Reply::error(fmt::format("The history database cannot be read: {} ({}). "
                                                 "The trend cannot be shown until it can.",
                                                 d->hist.path().string(), e.what()));
            rep.status = 503;
            return rep;
        }
        // A read that works again ends what an earlier one said (not what the writer says).
        if (d->health)
            if (auto p = d->health->problem("history");
                p && p->error.find(kUnreadable) != std::string::npos)
                d->health->writing("history");
        return out(reply);
    });
}

}  // namespace tollamere::web
