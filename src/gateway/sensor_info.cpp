// What the gateway service knows of one configured sensor: the detail the dashboard shows, whether
// the network server heard it lately, its stored-readings state and its own alarm limits.
#include "gateway/gateway.h"

#include "gateway/json_fields.h"

namespace tollamere::gateway {

using core::Json;

// Takes the time of last reception out of diag_ under mu_ and does the rest after the lock is
// released. A sensor with no entry there, or whose time is still 0, counts as not heard.
bool Gateway::ns_heard(const SensorConf& s) const {
    std::optional<double> last;
    {
        std::lock_guard lk(mu_);
        for (const auto& [n, d] : diag_)
            if (n == s.name) last = d.last_rx;
    }
    if (!last || *last == 0) return false;
    std::int64_t every = s.interval_s ? static_cast<std::int64_t>(*s.interval_s) : 0;
    // An interval that is unset or 0 falls back to the model's own in minutes, and to 20 minutes
    // for an unknown model or one that gives none.
    if (every == 0) {
        const auto* m = intake::find_model(s.model);
        every = (m && m->interval_min > 0 ? m->interval_min : 20) * 60;
    }
    // Three intervals may pass, but never less than half an hour: an interval of 300 s gives 1800
    // s rather than 900, one of 1200 s gives 3600.
    return now() - *last < std::max<double>(3.0 * static_cast<double>(every), 1800.0);
}

// Null tells the caller that there is no such state to show: another make of sensor, the one model
// excepted here, or no network server running. Without a session only the two members read from it
// are null; the request comes from the configuration and the recovered figures from the
// diagnostics.
Json Gateway::backup_state(const SensorConf& s, const SensorDiag& d) const {
    if (!intake::is_dragino(s.model) || s.model == "lht65n") return nullptr;
    auto server = ns();
    if (!server) return nullptr;
    const auto sess = server->session(s.dev_eui_upper);
    Json j = Json::object();
    j["requested"] = opt(s.backup_req);
    j["confirmed"] = sess ? opt_any(sess->confirmed) : Json(nullptr);
    j["time_sync"] = sess ? opt(sess->time_sync) : Json(nullptr);
    j["recovered"] = d.stored_in.value_or(0);
    j["recovered_last"] = opt(d.stored_last);
    return j;
}

std::optional<Json> Gateway::sensor_info(const std::string& name) const {
    // `s` points into this configuration, so `cfg` has to be held for as long as `s` is used.
    const ConfigPtr cfg = config();
    const SensorConf* s = cfg->sensor(name);
    if (!s) return std::nullopt;
    // A sensor without diagnostics yet still gets the whole object, filled from an empty record.
    SensorDiag d = diag(name).value_or(SensorDiag{});
    const intake::SensorModel* m = intake::find_model(s->model);
    auto server = ns();

    Json j = Json::object();
    j["model"] = m ? Json(std::string(m->label)) : Json(s->model);
    if (m && !m->probes.empty()) {
        Json p = Json::array();
        for (auto n : m->probes) p.push_back(std::string(n));
        j["probes"] = std::move(p);
    } else {
        j["probes"] = nullptr;
    }
    j["start"] = opt_any(s->start);
    j["len"] = m ? Json(m->len) : Json(nullptr);
    j["note"] = d.note;
    j["raw"] = d.raw;
    j["setpoints"] = d.setpoints;
    j["sp_time"] = opt(d.sp_time);
    j["alarm"] = d.alarm;
    j["sp_entered"] = s->sp;
    j["use_sensor_limits"] = s->use_sensor_limits;
    j["location"] = s->location;
    j["heard"] = cfg->source == "lorawan" ? Json(ns_heard(*s)) : opt_any(d.heard);
    j["dev_index"] = opt_any(s->dev_index);
    j["port"] = m ? Json(m->port) : Json(nullptr);
    j["source"] = cfg->source.empty() ? Json(nullptr) : Json(cfg->source);
    j["activation"] = s->activation;
    std::optional<lorawan::NetSession> sess;
    if (server && !s->dev_eui_upper.empty()) sess = server->session(s->dev_eui_upper);
    // A session without a device address counts as not joined.
    j["joined"] = sess && !sess->dev_addr.empty() ? Json(sess->dev_addr) : Json(nullptr);
    Json q = Json::array();
    if (sess)
        for (const auto& qd : sess->queue) q.push_back(lorawan::hex_pairs(qd.payload));
    j["queued"] = std::move(q);
    j["model_id"] = s->model;
    j["interval_s"] = opt(s->interval_s);
    j["interval_set"] = opt(s->interval_set);
    // The same fallback as in ns_heard, but leaving out the configured interval: with no model
    // this is 1200 s.
    j["interval_default"] = (m && m->interval_min > 0 ? m->interval_min : 20) * 60;
    if (intake::is_dragino(s->model)) {
        Json c = Json::array();
        for (int v : intake::DRAGINO_TDC) c.push_back(v);
        j["tdc_choices"] = std::move(c);
    } else {
        j["tdc_choices"] = nullptr;
    }
    j["backup"] = backup_state(*s, d);
    return j;
}

// One (min, max) pair for each set point, from the sensor's report if it has one, else from the
// entered values. No result means that the sensor is unknown, does not use its own limits, or has
// no bound entered.
std::optional<std::vector<std::pair<std::optional<double>, std::optional<double>>>>
Gateway::sensor_limits(const std::string& name) const {
    const ConfigPtr cfg = config();
    const SensorConf* s = cfg->sensor(name);
    if (!s || !s->use_sensor_limits) return std::nullopt;
    Json reported;
    {
        // Copied under the lock, so that the JSON is read without holding it.
        std::lock_guard lk(mu_);
        for (const auto& [n, d] : diag_)
            if (n == name) reported = d.setpoints;
    }
    using Pair = std::pair<std::optional<double>, std::optional<double>>;
    auto bound = [](const Json& r, const char* k, bool zero_is_none) -> std::optional<double> {
        if (!r.is_object()) return std::nullopt;
        auto it = r.find(k);
        if (it == r.end() || !it->is_number()) return std::nullopt;
        const double v = it->get<double>();
        if (zero_is_none && v == 0) return std::nullopt;
        return v;
    };
    std::vector<Pair> out;
    // A report that is not empty settles it, even when all its bounds are 0: the pairs then come
    // back without bounds and the entered values are not consulted. {"min": 0, "max": 30} gives no
    // minimum and a maximum of 30.
    if (reported.is_array() && !reported.empty()) {
        // The sensor's own report wins; 0 there means "limit not used".
        for (const auto& r : reported) out.emplace_back(bound(r, "min", true), bound(r, "max", true));
        return out;
    }
    bool any = false;
    for (const auto& r : s->sp) {
        // Here 0 is a real limit, such as freezing point. An entry without bounds still adds its
        // empty pair, so later pairs keep their positions.
        Pair p{bound(r, "min", false), bound(r, "max", false)};
        any = any || p.first || p.second;
        out.push_back(p);
    }
    if (!any) return std::nullopt;
    return out;
}

}  // namespace tollamere::gateway
