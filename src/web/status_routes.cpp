#include "web/status_routes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "alarms/stats.h"
#include "core/error.h"
#include "core/number_text.h"
#include "core/state_file.h"
#include "core/utf8.h"
#include "web/summary_rows.h"

namespace tollamere::web {

namespace {

constexpr double MIN_WIN_S = 3600;
constexpr double MAX_WIN_S = 40.0 * core::DAY;

// A copy of `v` in which every text that is not UTF-8 (keys too) and every binary value has
// become a valid text.
core::Json text_forms(const core::Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return core::valid_utf8(s) ? v : core::Json(core::utf8_sanitize(s));
    }
    if (v.is_binary()) {
        const auto& b = v.get_binary();
        return core::utf8_sanitize(std::string(b.begin(), b.end()));
    }
    if (v.is_array()) {
        core::Json out = core::Json::array();
        for (const auto& x : v)
            out.push_back(text_forms(x));
        return out;
    }
    if (v.is_object()) {
        core::Json out = core::Json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            out[core::utf8_sanitize(it.key())] = text_forms(it.value());
        return out;
    }
    return v;
}

// A finite decimal number written around blanks: sign, digits with single "_" between
// digits, point, exponent. Words such as "inf" or "nan" and hexadecimal forms are no numbers.
std::optional<double> decimal_number(std::string_view text) {
    return core::parse_number(core::trim(text), {.digit_groups = true, .finite_only = true});
}

// The corrosion settings by name: the crystal class and the ER level from which a sensor is in
// warning and in alarm (`cls` and `lvl`, each [warning, alarm]), so that a tile in either state
// can say which setting its class or level has reached. An ER probe warns one level below its
// alarm level, so an alarm at the lowest level has no warning level (null).
core::Json corrosion_settings(const core::Settings& s) {
    const auto name = [](const auto& names, int i) -> core::Json {
        if (i < 0) return nullptr;
        return std::string(names[static_cast<std::size_t>(std::min<int>(i, names.size() - 1))]);
    };
    core::Json j = core::Json::object();
    j["cls"] = core::Json::array({name(core::CLASSES, s.corr_warn_class),
                                  name(core::CLASSES, s.corr_alarm_class)});
    j["lvl"] = core::Json::array({name(core::ER_LEVELS, s.er_alarm_level - 1),
                                  name(core::ER_LEVELS, s.er_alarm_level)});
    return j;
}

core::Json status_json(const core::Status& st) {
    core::Json j = core::Json::object();
    j["mqtt"] = st.mqtt();
    j["msgs"] = st.msgs.load();
    j["mqtt_used"] = st.mqtt_used.load();
    j["rejected"] = st.rejected.load();
    j["demo"] = st.demo.load();
    return j;
}

Reply summary(const StatusRouteDeps& d, SummaryRows& shared, const Request& r) {
    // The rows come from a pass shared with the requests of the same moment; everything else
    // is asked per request with the table unlocked: the alert engine's lock comes before the
    // table's, and the history may wait on its database.
    const auto rows = shared.rows(r.now);

    const core::Settings& s = d.ctx.settings;
    core::Json gas = core::Json::object();
    for (const auto& g : s.gas_setpoints)
        gas[g.gas] = g.json();

    core::Json screen(nullptr);
    if (auto cfg = d.alerts.cfg()) {
        const core::Json& doc = cfg->doc;
        if (auto n = doc.find("notify"); n != doc.end() && n->is_object())
            if (auto sc = n->find("screen"); sc != n->end()) screen = *sc;
    }
    core::Json al = core::Json::object();
    al["screen"] = std::move(screen);
    // The page and its status must still come when the history cannot be read (its file gone
    // with the data folder, say): its span is then unknown.
    try {
        al["hist"] = d.hist.span().to_json();
    } catch (const std::exception&) {
        al["hist"] = nullptr;
    }

    core::Json cfg = core::Json::object();
    cfg["gw"] = d.gw_status ? d.gw_status() : core::Json(nullptr);
    cfg["f"] = s.show_fahrenheit;
    cfg["max"] = d.store.effective_max();
    cfg["app"] = std::string(core::APP_NAME);
    cfg["ver"] = std::string(core::VERSION);
    cfg["gas"] = std::move(gas);
    cfg["er"] = s.er_thresholds;
    cfg["corr"] = corrosion_settings(s);
    cfg["al"] = std::move(al);

    core::Json active = core::Json::array();
    for (const auto& a : d.alerts.active())
        active.push_back(a.to_json());

    core::Json out = core::Json::object();
    out["rows"] = core::Json::array();
    out["status"] = status_json(d.ctx.status);
    // What the start found wrong with the history file ("" when nothing), and the sensors that
    // the full live table refused most recently.
    out["status"]["history"] = d.hist.start_note();
    out["status"]["refused"] = d.store.refused_names();
    // The stores that cannot write now (journal, daily log, history, state files), since when
    // and why; and what the start found wrong with a file (set aside, or left unread).
    // A state file whose save failed is tried again first (rate-limited), so its entry goes
    // once it can write, not only at its next save, and the free space it names is current.
    // Only the folder probes run here; a kept document is written by the alert loop.
    core::recheck_failed_saves(r.now, 10, false);
    out["status"]["stores"] = d.ctx.status.stores.to_json();
    out["status"]["start_notes"] = d.ctx.status.stores.start_notes();
    // The stores that write again at their paths after their files went, and what those lack.
    out["status"]["store_notes"] = d.ctx.status.stores.remade_json();
    out["cfg"] = std::move(cfg);
    out["now"] = r.now;
    out["alerts"] = std::move(active);
    // The rows' text goes in where the empty list stands, so the shared text is not parsed
    // and written again for every request.
    const std::string rest = dump_api_lenient(out);
    constexpr std::string_view empty_rows = "{\"rows\": []";
    const std::string_view tail = std::string_view(rest).substr(empty_rows.size());
    std::string body;
    body.reserve(SummaryRows::REPLY_HEAD.size() + rows->rows_json.size() + tail.size());
    body.append(SummaryRows::REPLY_HEAD).append(rows->rows_json).append(tail);
    Reply rep = Reply::bytes(std::move(body), "application/json");
    // Every browser asks gzip: the rows go out compressed as the pass left them, and only this
    // request's own tail (status, settings, time, alerts) is compressed here.
    if (accepts_gzip(r.header("Accept-Encoding")))
        if (const GzipHead* gz = rows->gzip()) rep.gzip_body = gzip_with_head(*gz, tail);
    return rep;
}

}  // namespace

std::string dump_api_lenient(const core::Json& v) {
    try {
        return core::dump_api(v, core::NonFinite::null);
    } catch (const core::JsonError&) {
        return core::dump_api(text_forms(v), core::NonFinite::null);
    }
}

long long series_window(const std::optional<std::string>& win) {
    if (!win) return core::DAY;
    const auto x = decimal_number(*win);
    if (!x) throw core::ValidationError("The chart window \"win\" must be a number of seconds.");
    return static_cast<long long>(std::clamp(std::trunc(*x), MIN_WIN_S, MAX_WIN_S));
}

void add_status_routes(Web& web, StatusRouteDeps deps) {
    auto shared = std::make_shared<SummaryRows>(
        deps.store.table(), deps.alarm_ctx, [&meta = deps.meta, &ac = deps.alarm_ctx] {
            return reinterpret_cast<std::uintptr_t>(meta.meta().get()) ^
                   reinterpret_cast<std::uintptr_t>(ac.limits().get());
        });
    web.add_get("/api/summary", Match::exact, Access::view,
                [d = deps, shared](const Request& r) { return summary(d, *shared, r); });

    web.add_get("/api/plans", Match::exact, Access::view, [d = deps](const Request& r) {
        core::Json out = core::Json::object();
        out["plans"] = d.meta.plans();
        out["local"] = r.edit();
        out["pin"] = !d.ctx.settings.admin_pin.empty();
        return Reply::json(out);
    });

    web.add_get("/api/series", Match::exact, Access::view, [d = deps](const Request& r) {
        const long long win = series_window(r.param("win"));
        const std::vector<std::string> names = r.params("n");
        core::Json out = core::Json::object();
        out["now"] = r.now;
        out["win"] = win;
        out["series"] = d.series.series_for(names, static_cast<double>(win));
        return Reply::json(out);
    });
}

}  // namespace tollamere::web
