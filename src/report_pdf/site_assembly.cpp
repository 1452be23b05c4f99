/*
 * Turns a list of sensors and a time window into the finished site report, reading all live and
 * stored data through the callbacks in SiteReportSources. make_site_report removes repeated names,
 * gather_trends fetches one JSON trend entry per sensor, and report_sections turns those entries
 * into tables, charts and a status line. The alert rows and summary figures are then added and the
 * whole is handed to build_site_report. Trends have to be read before the sections are built,
 * because the average uptime in the summary is collected while the sections are made. Nothing here
 * outlives a call, but the trends callback may run on several threads at once.
 */
#include "report_pdf/site_assembly.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <future>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "registry/gas_info.h"
#include "registry/present.h"
#include "report_pdf/text_format.h"

namespace tollamere::report_pdf {

namespace {

const char* const kDot = " \u00B7 ";

// The order matters: it sets the order of the table rows and chart lines, the line colours, and
// which two temperatures are subtracted for the difference chart. An unknown kind gives an empty
// list, so its section has no main chart but can still show the secondary rows.
std::vector<std::string> main_keys(const std::string& kind) {
    if (kind == "temp") return {"temp_f", "probe_f", "probe3_f"};
    if (kind == "corr_q") return {"cu_rate", "ag_rate"};
    if (kind == "corr_er") return {"rate_nm"};
    if (kind == "corr_node") return {"a30"};
    if (kind == "gas") {
        std::vector<std::string> keys;
        for (auto k : registry::GAS_KEYS) keys.emplace_back(k);
        return keys;
    }
    return {};
}

// An unknown kind is printed as its raw key rather than dropped, so a new sensor kind still yields
// a readable status line.
std::string kind_text(const std::string& kind) {
    static const std::map<std::string, std::string> txt = {
        {"temp", "Temperature"},         {"corr_q", "Corrosion (crystal)"},
        {"corr_er", "Corrosion (ER probe)"}, {"corr_node", "Corrosion node"}, {"gas", "Gas"}};
    auto it = txt.find(kind);
    return it == txt.end() ? kind : it->second;
}

// Null, text and booleans all become "no value", so callers can pass any JSON field that exists
// without checking its type first.
std::optional<double> num(const core::Json& j) {
    if (j.is_number()) return j.get<double>();
    return std::nullopt;
}

std::string two_dec(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// A comma goes in wherever the digits still to come are a multiple of three: in 1234567 that is
// before the 2 (six left) and before the 5 (three left), giving 1,234,567. The sign is added last
// so that it is not counted as a digit.
std::string grouped(std::int64_t v) {
    std::string s = std::to_string(v < 0 ? -v : v), out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i && (s.size() - i) % 3 == 0) out += ',';
        out += s[i];
    }
    return v < 0 ? "-" + out : out;
}

// A number as short as reads back the same; whole numbers held as integers keep no point.
std::string plain(const core::Json& j) {
    if (j.is_number_integer()) return std::to_string(j.get<std::int64_t>());
    double v = j.get<double>();
    // Tries one decimal, then two and so on until the text parses back to the same double: 0.25
    // fails as one decimal and stops at "0.25", while 5.0 stops at once as "5.0".
    for (int p = 1; p <= 17; ++p) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", p, v);
        if (std::strtod(buf, nullptr) == v) {
            std::string s = buf;
            while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
            return s;
        }
    }
    return std::to_string(v);
}

// A string of nothing but blanks has no first non-blank character, and the npos test turns it into
// an empty string before substr could be given a bad start.
std::string trimmed(std::string s) {
    auto b = s.find_first_not_of(" \t\n");
    auto e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Each stored point is an array of time, average, lowest and highest. A point without a numeric
// time or with fewer than four fields is dropped, but one whose values are null is kept with empty
// values. The optional function converts the three values, never the time.
std::vector<ChartPoint> points(const core::Json& arr, const std::function<std::optional<double>(
                                                          std::optional<double>)>& f = {}) {
    std::vector<ChartPoint> pts;
    if (!arr.is_array()) return pts;
    for (const auto& p : arr) {
        if (!p.is_array() || p.size() < 4 || !p[0].is_number()) continue;
        ChartPoint c{p[0].get<double>(), num(p[1]), num(p[2]), num(p[3])};
        if (f) {
            c.avg = f(c.avg);
            c.min = f(c.min);
            c.max = f(c.max);
        }
        pts.push_back(c);
    }
    return pts;
}

// The trend data of the report's sensors (the first kTrendCap of them), in their order. Over a
// long window reading the history, not drawing the pages, is most of the wait: there many
// sensors are read in a few parts at once, each on a thread with its own history connection.
// A short window is read on the caller's thread, where new connections would cost more than
// they save.
core::Json gather_trends(const SiteReportSources& src, const std::vector<std::string>& names,
                         double t0, double t1) {
    if (!src.trends) return core::Json::array();
    const std::vector<std::string> capped(names.begin(),
                                          names.begin() + std::min(names.size(), kTrendCap));
    // hardware_concurrency may answer 0 when the count is unknown; without the floor of 1 that
    // would give no parts.
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    // One part per eight sensors started, limited by kTrendThreads and the processor count. With
    // neither limit in play, 20 sensors give (20 + 7) / 8 = 3 parts, and the rounded-up share
    // below is 7, so the parts hold 7, 7 and 6 sensors.
    const std::size_t parts = t1 - t0 < kTrendSplitAfter_s
                                  ? 1
                                  : std::min({kTrendThreads, hw, (capped.size() + 7) / 8});
    // This also catches an empty list, where parts is 0 and the division below would fail.
    if (parts <= 1) return src.trends(capped, t0, t1);
    std::vector<std::future<core::Json>> pending;
    const std::size_t per = (capped.size() + parts - 1) / parts;
    for (std::size_t at = 0; at < capped.size(); at += per) {
        std::vector<std::string> part(capped.begin() + at,
                                      capped.begin() + std::min(capped.size(), at + per));
        // The source is captured by reference, which holds because a future from std::async waits
        // for its task when destroyed, even if this function leaves by an exception. The trends
        // callback must therefore tolerate simultaneous calls.
        pending.push_back(std::async(std::launch::async, [&src, part = std::move(part), t0, t1] {
            return src.trends(part, t0, t1);
        }));
    }
    core::Json out = core::Json::array();
    std::exception_ptr failed;
    // Results are joined in the order the parts were started, not the order they finish, which
    // keeps the sections in the order of the names.
    for (auto& f : pending) {  // every part is waited for, also after one has failed
        try {
            core::Json part = f.get();
            if (part.is_array())
                for (auto& e : part) out.push_back(std::move(e));
        } catch (...) {
            // Only the first failure is kept; it is thrown again after the loop, so a report is
            // never built from some of the parts.
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
    return out;
}

}  // namespace

// Makes one section per trend entry, in the same order, and gives an empty list when the trends
// are not an array. When uptimes is given, it receives a value only for sensors that get a normal
// status line, so its length can be less than the number of sections.
std::vector<ReportSection> report_sections(const core::Json& trends, double t0, double t1,
                                           const SiteReportSources& src,
                                           std::vector<double>* uptimes) {
    const bool fahr = src.show_fahrenheit;
    std::vector<ReportSection> out;
    if (!trends.is_array()) return out;
    for (const auto& e : trends) {
        const std::string kind = e.value("k", core::Json()).is_string() ? e["k"].get<std::string>() : "";
        std::vector<std::string> probes;
        // A probe name that is not text becomes an empty string instead of being skipped, since
        // skipping it would shift the later names onto the wrong probes.
        if (e.contains("probes") && e["probes"].is_array())
            for (const auto& p : e["probes"]) probes.push_back(p.is_string() ? p.get<std::string>() : "");
        // When the field is absent the reference binds to a temporary empty object, whose life is
        // extended to the end of this loop pass.
        const core::Json& stats = e.contains("stats") ? e["stats"] : core::Json::object();
        const core::Json& pts = e.contains("pts") ? e["pts"] : core::Json::object();
        // The key is tested before it is read because indexing a const JSON object with a missing
        // key is not allowed.
        auto has_pts = [&](const std::string& k) {
            return pts.is_object() && pts.contains(k) && pts[k].is_array() && !pts[k].empty();
        };
        auto name_of = [&](const std::string& k) { return registry::key_name(k, probes); };
        std::vector<ChartGap> gaps;
        if (e.contains("gaps") && e["gaps"].is_array())
            for (const auto& g : e["gaps"])
                if (g.is_array() && g.size() == 2 && g[0].is_number() && g[1].is_number())
                    gaps.push_back({g[0].get<double>(), g[1].get<double>()});

        ReportSection s;
        // Statistics table.
        std::vector<std::string> row_keys = main_keys(kind);
        // These follow the main measurements in the table for every kind, whether or not they also
        // get a chart.
        for (const char* k : {"hum", "rh", "loss_nm", "battery_v", "rssi"}) row_keys.emplace_back(k);
        std::vector<std::vector<std::string>> rows;
        for (const auto& k : row_keys) {
            // A sensor shows only the rows it has statistics for; if none remain, the table is
            // left without even its heading row.
            if (!stats.is_object() || !stats.contains(k)) continue;
            const auto& st = stats[k];
            auto t_of = [&](const char* f) {
                return st.contains(f) ? num(st[f]) : std::nullopt;
            };
            rows.push_back({name_of(k), registry::fmt(k, t_of("min"), fahr), fdt(t_of("min_t")),
                            registry::fmt(k, t_of("max"), fahr), fdt(t_of("max_t")),
                            registry::fmt(k, t_of("avg"), fahr),
                            grouped(st.value("n", std::int64_t{0}))});
        }
        if (!rows.empty()) {
            s.stats.push_back({"Measurement", "Lowest", "When", "Highest", "When", "Average",
                               "Readings"});
            for (auto& r : rows) s.stats.push_back(std::move(r));
        }

        std::vector<std::string> chart_keys;
        for (const auto& k : main_keys(kind))
            if (has_pts(k)) chart_keys.push_back(k);
        // Each gas has its own chart because the unit, alarm lines and decimals are chosen per
        // gas. Other kinds share one chart for all their main keys.
        if (kind == "gas") {
            for (const auto& k : chart_keys) {
                core::Json a1, a2;
                bool own = false;
                if (e.contains("gases") && e["gases"].is_object() && e["gases"].contains(k)) {
                    const auto& g = e["gases"][k];
                    if (g.is_array() && g.size() == 2) {
                        a1 = g[0];
                        a2 = g[1];
                        own = true;
                    }
                }
                // The sensor's own pair wins over the site's setpoints even when it holds nulls,
                // so a sensor with its alarm levels blank does not pick up the site's values.
                if (!own && src.gas_setpoints) {
                    core::Json sp = src.gas_setpoints(k);
                    if (sp.is_array() && sp.size() == 2) {
                        a1 = sp[0];
                        a2 = sp[1];
                    }
                }
                ReportChart c;
                c.title = registry::key_name(k);
                c.unit = registry::unit_of(k, fahr);
                c.series.push_back({registry::key_name(k), points(pts[k]), ""});
                bool o2 = k == "o2";
                // A setpoint that is not a number is still added, with no value and no label, so
                // each gas chart has exactly two reference entries.
                auto ref = [&](const core::Json& v, const char* word, const char* color) {
                    c.refs.push_back({num(v), v.is_number() ? std::string(word) + plain(v) : "",
                                      color});
                };
                // For oxygen the two setpoints are a lower and an upper limit, so they are
                // labelled and coloured as low and high instead of as two rising alarm steps.
                ref(a1, o2 ? "Low " : "A1 ", o2 ? "#2a78d8" : "#c4840c");
                ref(a2, o2 ? "High " : "A2 ", "#dc3a3a");
                c.dec = (k == "cl2" || k == "clo2") ? 2 : 1;
                c.gaps = gaps;
                s.charts.push_back(std::move(c));
            }
        } else if (!chart_keys.empty()) {
            static const char* const kColors[] = {"#1aa39d", "#e2566e", "#8a63d2"};
            ReportChart c;
            for (std::size_t i = 0; i < chart_keys.size(); ++i) {
                const auto& k = chart_keys[i];
                // Values are converted to the display unit here, point by point, and the limits
                // below go through the same conversion so that lines and data share one scale.
                c.series.push_back({name_of(k), points(pts[k], [&](std::optional<double> v) {
                                        return registry::disp(k, v, fahr);
                                    }),
                                    kColors[i % 3]});
            }
            if (kind == "temp" && e.contains("plim") && e["plim"].is_array()) {
                const auto& plim = e["plim"];
                for (std::size_t i = 0; i < plim.size() && i < chart_keys.size(); ++i) {
                    const auto& lim = plim[i];
                    if (!lim.is_array() || lim.size() < 2) continue;
                    // With a single line on the chart the probe name is left out, and trimmed
                    // removes the space this leaves in front of "high" or "low".
                    std::string nm = chart_keys.size() >= 2 ? name_of(chart_keys[i]) : "";
                    if (auto hi = num(lim[1]))
                        c.refs.push_back({registry::disp("temp_f", hi, fahr),
                                          trimmed(nm + " high " + registry::fmt("temp_f", hi, fahr)),
                                          i == 0 ? "#dc3a3a" : "#e2566e"});
                    if (auto lo = num(lim[0]))
                        c.refs.push_back({registry::disp("temp_f", lo, fahr),
                                          trimmed(nm + " low " + registry::fmt("temp_f", lo, fahr)),
                                          i == 0 ? "#2a78d8" : "#6d9be0"});
                }
            }
            // These lines are fixed and do not depend on the trend entry or on any setting of the
            // source.
            if (kind == "corr_q")
                c.refs = {{300.0, "Cu G1|G2", "#c4840c"}, {1000.0, "G2|G3", "#e07a2d"},
                          {2000.0, "G3|GX", "#dc3a3a"}};
            c.title = kind == "temp" ? "Temperature" : registry::key_name(chart_keys[0]);
            c.unit = registry::unit_of(chart_keys[0], fahr);
            c.gaps = gaps;
            s.charts.push_back(c);
            if (kind == "temp" && chart_keys.size() >= 2) {
                // Points are paired by exactly equal times; a time found in only one series, or
                // with an average missing on either side, gives no difference point.
                std::map<double, std::optional<double>> b;
                for (const auto& p : points(pts[chart_keys[1]])) b[p.t] = p.avg;
                ReportChart d;
                d.series.push_back({"Difference", {}, "#d38b12"});
                for (const auto& p : points(pts[chart_keys[0]])) {
                    auto it = b.find(p.t);
                    if (it == b.end() || !p.avg || !it->second) continue;
                    // Each temperature is converted before subtracting, so the offset between the
                    // scales cancels out. For 70 °F and 60 °F in Celsius this gives 21.1 - 15.6 =
                    // 5.6 from the unrounded values; converting the difference of 10 °F as a
                    // temperature would give -12.2.
                    double v = *registry::disp("temp_f", p.avg, fahr) -
                               *registry::disp("temp_f", it->second, fahr);
                    // The one value serves as average, lowest and highest, since the extremes of
                    // two series may fall at different moments and cannot be subtracted.
                    d.series[0].pts.push_back({p.t, v, v, v});
                }
                if (!d.series[0].pts.empty()) {
                    d.title = "Difference: " + name_of(chart_keys[0]) + " minus " +
                              name_of(chart_keys[1]);
                    d.unit = registry::unit_of("temp_f", fahr);
                    d.gaps = gaps;
                    s.charts.push_back(std::move(d));
                }
            }
        }
        if (kind == "temp")
            for (const char* k : {"hum", "rh"}) {
                if (!has_pts(k)) continue;
                ReportChart c{"Humidity", {{"Humidity", points(pts[k]), "#2a78d8"}}, "% RH", {},
                              gaps, 1};
                if (e.contains("hlim") && e["hlim"].is_array() && e["hlim"].size() == 2) {
                    const auto& h = e["hlim"];
                    c.refs.push_back({num(h[1]), h[1].is_number() ? "High " + plain(h[1]) : "", "#dc3a3a"});
                    c.refs.push_back({num(h[0]), h[0].is_number() ? "Low " + plain(h[0]) : "", "#2a78d8"});
                }
                s.charts.push_back(std::move(c));
            }
        // 518400 s is six days, so a daily report has no battery chart and a weekly one does, even
        // in a week shortened by an hour at a clock change.
        if (has_pts("battery_v") && t1 - t0 >= 518400)
            s.charts.push_back({"Battery", {{"Battery", points(pts["battery_v"]), "#13a065"}}, "V",
                                {}, gaps, 2});

        const std::string n = e.value("n", std::string());
        const std::string loc = e.contains("loc") && e["loc"].is_string() ? e["loc"].get<std::string>() : "";
        const std::int64_t reports = e.value("reports", std::int64_t{0});
        // A period before the sensor's history: nothing was missed, there was nothing yet.
        std::string before;
        // The first report is looked up only for a sensor with no reports in the window. If its
        // history began by the end of the window, the silence is real and it gets the normal line
        // with its uptime.
        if (reports == 0 && src.first_report) {
            const auto first = src.first_report(n);
            if (!first) before = "nothing is stored for this sensor yet";
            else if (*first > t1) before = "its history begins " + fdt(*first);
        }
        if (!before.empty()) {
            s.sub = (loc.empty() ? "" : loc + kDot) + kind_text(kind) + kDot +
                    "no readings in this period: " + before;
        } else {
            const double uptime = e.contains("uptime") ? num(e["uptime"]).value_or(0) : 0;
            // Sensors whose history had not begun are left out of this list, so they do not pull
            // down the site's average. A missing uptime on any other sensor counts as 0.
            if (uptimes) uptimes->push_back(uptime);
            const std::int64_t alerts = e.value("alerts", std::int64_t{0});
            s.sub = (loc.empty() ? "" : loc + kDot) + kind_text(kind) + kDot + "uptime " +
                    two_dec(uptime) + "%" + kDot + "time in alarm " +
                    fdur(num(e.value("alarm_s", core::Json(0)))) + kDot + std::to_string(alerts) +
                    " alert" + (alerts == 1 ? "" : "s") + kDot + grouped(reports) + " reports";
            // The chart step is named only when the points were condensed; a missing field counts
            // as raw.
            const std::string res = e.value("res", std::string("raw"));
            if (res != "raw") s.sub += kDot + std::string("chart step ") + res;
        }
        const std::string lb = e.contains("lb") && e["lb"].is_string() ? e["lb"].get<std::string>() : n;
        s.title = lb == n ? n : lb + " (" + n + ")";
        out.push_back(std::move(s));
    }
    return out;
}

// Names the report by the length of its window, testing the shortest limit first: 26 hours, 8
// days, 32 days, then 360 days or more. The slack lets a 25-hour day at a clock change still count
// as daily. Anything between 32 and 360 days gets the plain title.
std::string range_title(double t0, double t1) {
    const double span = t1 - t0;
    auto f = [](double t, const char* fmt) { return fdt(t == 0 ? 1e-9 : t, fmt); };
    const char* dash = " \u2013 ";
    if (span <= 93600) return "Daily report \u00B7 " + f(t0, "%A %B %d, %Y");
    if (span <= 691200) return "Weekly report \u00B7 " + f(t0, "%b %d") + dash + f(t1, "%b %d, %Y");
    if (span <= 2764800) {
        // A window of this length is called monthly only when it starts on the first; 30 days from
        // the 15th print as a plain date range.
        if (f(t0, "%d") == "01") return "Monthly report \u00B7 " + f(t0, "%B %Y");
        return "Report \u00B7 " + f(t0, "%b %d") + dash + f(t1, "%b %d, %Y");
    }
    if (span >= 31104000) return "Annual report \u00B7 " + f(t0, "%b %Y") + dash + f(t1, "%b %Y");
    return "Report \u00B7 " + f(t0, "%b %d, %Y") + dash + f(t1, "%b %d, %Y");
}

std::string make_site_report(const SiteReportSources& src, const std::vector<std::string>& asked,
                             double t0, double t1, const std::string& title,
                             const std::string& out_path) {
    // A name asked for twice gets one section: a request repeating one sensor thousands of times
    // must not cost thousands of sections.
    std::vector<std::string> names;
    // The reservation is capped because the asked list may be very long and consist mostly of
    // repeats.
    names.reserve(std::min(asked.size(), kTrendCap));
    // The views point into the caller's list, which does not change here. Views into names could
    // dangle when that vector grows and moves its strings.
    std::unordered_set<std::string_view> seen;
    for (const auto& n : asked)
        if (seen.insert(n).second) names.push_back(n);
    std::vector<double> uptimes;
    core::Json trends = gather_trends(src, names, t0, t1);
    std::vector<ReportSection> sections = report_sections(trends, t0, t1, src, &uptimes);
    std::vector<alerts::AlertLogRow> rows;
    if (src.alert_rows) rows = src.alert_rows(names, t0, t1, kReportAlertCap);
    // The rows stop at kReportAlertCap, so the full number is asked for separately; without that
    // callback the fetched rows are the count.
    std::size_t total = src.alert_count ? src.alert_count(names, t0, t1) : rows.size();

    ReportInfo info;
    info.title = title.empty() ? range_title(t0, t1) : title;
    info.site = src.site ? src.site() : "";
    info.t0 = t0;
    info.t1 = t1;
    info.generated = src.now ? src.now() : static_cast<double>(std::time(nullptr));
    info.unit_note = std::string("temperatures in ") + (src.show_fahrenheit ? "°F" : "°C");
    double mean = 0;
    for (double u : uptimes) mean += u;
    if (!uptimes.empty()) mean /= double(uptimes.size());
    std::size_t active = 0;
    // An alert with no end time, or an end of 0, counts as still running.
    for (const auto& r : rows)
        if (!r.end || *r.end == 0) ++active;
    // Sensors are counted by sections made, not by names asked for. The larger of the two alert
    // figures is printed, so the summary never shows fewer alerts than were fetched. With no
    // uptimes a dash replaces the average.
    info.summary = {{"Sensors", std::to_string(sections.size())},
                    {"Average uptime", uptimes.empty() ? "\u2013" : two_dec(mean) + "%"},
                    {"Alerts", std::to_string(std::max(total, rows.size()))},
                    {"Still active", std::to_string(active)}};
    info.alerts_total = total;
    info.logo_dir = src.logo_dir;
    return build_site_report(info, sections, rows, out_path);
}

}  // namespace tollamere::report_pdf
