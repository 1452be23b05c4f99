#include "gateway/gateway.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/state_file.h"
#include "gateway/addresses.h"
#include "intake/datalog.h"
#include "intake/plausible.h"

namespace tollamere::gateway {

using core::Json;

namespace {

Json opt(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}
template <class T>
Json opt_any(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::string hex_lower(const lorawan::Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// RSSI comes as whole dBm from most gateways; the store keeps whole numbers as integers.
registry::Value value_of(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return registry::Value::null();
    if (*v == std::trunc(*v) && std::fabs(*v) < 1e15)
        return registry::Value::integer(static_cast<std::int64_t>(*v));
    return registry::Value::real(*v);
}

Json meta_json(const lorawan::UplinkMeta& m) {
    Json j = Json::object();
    j["rssi"] = opt(m.rssi);
    j["snr"] = opt(m.snr);
    j["fcnt"] = m.fcnt;
    j["freq"] = opt(m.freq);
    j["datr"] = opt_any(m.datr);
    j["gw"] = m.gw.empty() ? Json(nullptr) : Json(m.gw);
    j["confirmed"] = m.confirmed;
    return j;
}

// The real network server behind the service's handle.
class RealNetServer final : public NetServerHandle {
public:
    explicit RealNetServer(std::shared_ptr<lorawan::NetServer> s) : s_(std::move(s)) {}
    void adopt(lorawan::CarriedState st) override { s_->adopt(std::move(st)); }
    lorawan::CarriedState carry() const override { return s_->carry(); }
    void start() override { s_->start(); }
    void stop() override { s_->stop(); }
    Json status() override { return s_->status(); }
    std::optional<lorawan::NetSession> session(const std::string& key) const override {
        return s_->session(key);
    }
    void forget(std::string_view dev_eui) override { s_->forget(dev_eui); }
    int queue(std::string_view dev_eui, int port, lorawan::Bytes payload) override {
        return s_->queue(dev_eui, port, std::move(payload));
    }

private:
    std::shared_ptr<lorawan::NetServer> s_;
};

// The key sheet as a map from DevEUI to its entry; an empty map when there is none to read.
Json read_keysheet(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Json::object();
    std::ostringstream ss;
    ss << f.rdbuf();
    try {
        Json j = core::parse_json(ss.str());
        return j.is_object() ? j : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// The remembered setpoint reports of the file; entries of another shape are left out.
Json read_setpoints(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    Json out = Json::object();
    if (!f) return out;
    std::ostringstream ss;
    ss << f.rdbuf();
    Json j;
    try {
        j = core::parse_json(ss.str());
    } catch (const std::exception&) {
        return out;
    }
    if (!j.is_object()) return out;
    for (const auto& [name, r] : j.items()) {
        if (!r.is_object()) continue;
        auto p = r.find("probes");
        auto t = r.find("t");
        if (p == r.end() || !p->is_array() || t == r.end() || !t->is_number()) continue;
        Json e = Json::object();
        e["probes"] = *p;
        e["t"] = *t;
        out[name] = std::move(e);
    }
    return out;
}

std::string_view text_of(const Json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                            : std::string_view();
}

}  // namespace

int NetServerHandle::queue(std::string_view, int, lorawan::Bytes) {
    throw core::ValidationError("the sensor has not joined yet");
}

std::shared_ptr<NetServerHandle> wrap_net_server(std::shared_ptr<lorawan::NetServer> server) {
    return std::make_shared<RealNetServer>(std::move(server));
}

Json GatewayState::to_json() const {
    Json j = Json::object();
    j["conn"] = conn;
    j["error"] = error;
    j["last_read"] = opt(last_read);
    j["reads"] = reads;
    j["uplinks"] = uplinks;
    j["bytes"] = bytes;
    j["changed"] = changed;
    return j;
}

Json SensorDiag::to_json() const {
    Json j = Json::object();
    j["note"] = note;
    j["raw"] = raw;
    j["changed"] = opt(changed);
    j["setpoints"] = setpoints;
    j["sp_time"] = opt(sp_time);
    j["alarm"] = alarm;
    j["uplinks"] = uplinks;
    j["heard"] = opt_any(heard);
    if (last_rx) j["last_rx"] = *last_rx;
    if (meta) j["meta"] = meta_json(*meta);
    if (stored_in) {
        j["stored_in"] = *stored_in;
        j["stored_last"] = opt(stored_last);
    }
    return j;
}

Gateway::Gateway(GatewayDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &core::SystemClock::instance()),
      sp_path_(deps_.data_dir / SETPOINTS_FILE) {
    cfg_ = load_config(deps_.data_dir);
    reported_ = read_setpoints(sp_path_);
    reset_state();
}

Gateway::~Gateway() {
    stop();
    join_polls();
    // The refresher ends only here: at shutdown a name look-up in progress must not hold up
    // the stop of the run (the process ends without destroying the service).
    if (refresh_thread_.joinable()) {
        refresh_thread_.request_stop();
        refresh_cv_.notify_all();
        refresh_thread_.join();
    }
}

void Gateway::log(std::string_view line) const {
    if (deps_.log)
        deps_.log(line);
    else
        core::log_line(line);
}

void Gateway::journal(const Json& rec, std::string_view status, std::string_view note,
                      const Json& fields) const {
    if (deps_.journal) deps_.journal(rec, status, note, fields);
}

ConfigPtr Gateway::config() const {
    std::lock_guard lk(mu_);
    return cfg_;
}

std::shared_ptr<NetServerHandle> Gateway::ns() const {
    std::lock_guard lk(mu_);
    return ns_;
}

bool Gateway::ns_running() const {
    return ns() != nullptr;
}

GatewayState Gateway::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

std::optional<SensorDiag> Gateway::diag(const std::string& name) const {
    std::lock_guard lk(mu_);
    for (const auto& [n, d] : diag_)
        if (n == name) return d;
    return std::nullopt;
}

std::optional<lorawan::CarriedState> Gateway::carried() const {
    std::lock_guard lk(const_cast<std::mutex&>(run_mu_));
    return carry_;
}

void Gateway::reset_state() {
    std::lock_guard lk(mu_);
    state_ = GatewayState{};
    ++resets_;
    diag_.clear();
    for (const auto& [name, r] : reported_.items()) {
        SensorDiag d;
        d.setpoints = r["probes"];
        d.sp_time = r["t"].get<double>();
        diag_.emplace_back(name, std::move(d));
    }
}

lorawan::DeviceList Gateway::ns_devices() const {
    return config()->devices;
}

void Gateway::start() {
    std::lock_guard run(run_mu_);
    stop_run();
    start_locked();
}

void Gateway::start_locked() {
    if (!refresh_thread_.joinable())
        refresh_thread_ = std::jthread([this](std::stop_token st) { refresher(st); });
    const ConfigPtr cfg = config();
    if (!cfg->enabled) {
        std::lock_guard lk(mu_);
        state_.conn = "off";
        return;
    }
    if (cfg->source == "lorawan") {
        start_ns(cfg);
        return;
    }
    // A source that cannot be built (a model the catalogue lacks in a hand-edited file) shows
    // in the status like a failed read instead of failing the start of the whole program.
    std::unique_ptr<PollSource> src;
    std::string why;
    try {
        src = make_source(cfg->source, cfg->doc);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!src) {
        const std::string_view sname = source_name(cfg->source);
        if (why.empty())
            why = sname.empty() ? "unknown source \"" + cfg->source + "\""
                                : std::string(sname) + ": " + std::string(SOURCE_MISSING);
        std::lock_guard lk(mu_);
        state_.conn = "error";
        state_.error = std::move(why);
        return;
    }
    start_poll(cfg, std::move(src));
}

void Gateway::start_ns(const ConfigPtr& cfg) {
    lorawan::DevicesFn devices = [this] { return ns_devices(); };
    lorawan::OnUplinkFn up = [this](const std::string& name, std::optional<int> port,
                                    const lorawan::Bytes& payload,
                                    const lorawan::UplinkMeta& meta) {
        on_uplink(name, port, payload, meta);
    };
    std::shared_ptr<NetServerHandle> s;
    if (deps_.make_ns) {
        s = deps_.make_ns(cfg->lorawan, std::move(devices), std::move(up));
    } else {
        lorawan::NetServer::Options o;
        o.data_dir = deps_.data_dir;
        o.secrets = deps_.secrets;
        o.clock = deps_.clock;
        o.bind_ip = deps_.ns_bind_ip;
        s = std::make_shared<RealNetServer>(std::make_shared<lorawan::NetServer>(
            cfg->lorawan, std::move(devices), std::move(up), std::move(o)));
    }
    if (carry_) s->adopt(*carry_);  // a copy: a failed start keeps what was carried
    try {
        s->start();
    } catch (const std::system_error& e) {
        std::lock_guard lk(mu_);
        state_.conn = "error";
        state_.error = "UDP port " + std::to_string(cfg->lorawan.udp_port) +
                       " is already in use on this PC (another network server or packet "
                       "forwarder?). Close it, or choose another port here and in the gateway. (" +
                       e.what() + ")";
        return;
    }
    std::lock_guard lk(mu_);
    ns_ = std::move(s);
    state_.conn = "listening";
    state_.error.clear();
}

void Gateway::stop_run() {
    std::shared_ptr<NetServerHandle> s;
    std::shared_ptr<PollRun> run;
    {
        std::lock_guard lk(mu_);
        s = std::move(ns_);
        ns_.reset();
        run = std::move(run_);
        run_.reset();
    }
    if (run) end_poll(*run);
    // Outside mu_: the server's stop waits for its receive thread, which may be in on_uplink.
    if (s) {
        try {
            s->stop();
            carry_ = s->carry();
        } catch (const std::exception& e) {
            log(std::string("gateway: stopping the network server: ") + e.what());
        }
    }
}

void Gateway::stop() {
    std::lock_guard run(run_mu_);
    stop_run();
}

void Gateway::apply(const Json& doc) {
    std::lock_guard cfg(cfg_mu_);
    apply_locked(doc);
}

void Gateway::edit_config(const ConfigEdit& fn, bool restart) {
    std::lock_guard cfg(cfg_mu_);
    std::optional<Json> next = fn(config()->doc);
    if (!next) return;
    if (restart) {
        apply_locked(*next);
        return;
    }
    // In place: the run goes on with the new snapshot (its device list rebuilt alike).
    ConfigPtr parsed = parse_config(*next);
    save_config(deps_.data_dir, parsed->doc);  // throws: nothing changed
    std::lock_guard lk(mu_);
    cfg_ = std::move(parsed);
}

int Gateway::queue_downlink(std::string_view dev_eui, int port, lorawan::Bytes payload) {
    auto server = ns();
    if (!server)
        throw core::ValidationError(
            "Commands go out through Tollamere's built-in network server; with another network "
            "server, send them from there");
    return server->queue(dev_eui, port, std::move(payload));
}

void Gateway::apply_locked(const Json& doc) {
    std::lock_guard run(run_mu_);
    ConfigPtr next = parse_config(doc);
    save_config(deps_.data_dir, next->doc);  // throws: nothing changed
    // The old run ends before the state is reset, so a late uplink of the old server cannot
    // land in the new run's diagnosis.
    stop_run();
    {
        std::lock_guard lk(mu_);
        cfg_ = std::move(next);
    }
    reset_state();
    start_locked();
}

bool Gateway::forget(const std::string& name) {
    std::lock_guard run(run_mu_);
    const ConfigPtr cfg = config();
    const SensorConf* s = cfg->sensor(name);
    auto server = ns();
    if (!server || !s || s->dev_eui_upper.empty()) return false;
    server->forget(s->dev_eui_upper);
    return true;
}

void Gateway::on_uplink(const std::string& name, std::optional<int> port,
                        const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta) {
    const ConfigPtr cfg = config();
    const SensorConf* s = cfg->sensor(name);
    if (!s) return;
    const intake::SensorModel* model = intake::find_model(s->model);
    const double t = now();
    const std::string raw = hex_lower(payload);

    auto entry = [this, &name]() -> SensorDiag& {  // under mu_
        for (auto& [n, d] : diag_)
            if (n == name) return d;
        return diag_.emplace_back(name, SensorDiag{}).second;
    };
    auto set_note = [&](std::string note) {
        std::lock_guard lk(mu_);
        entry().note = std::move(note);
    };
    {
        std::lock_guard lk(mu_);
        SensorDiag& d = entry();
        d.last_rx = t;
        d.meta = meta;
        d.raw = raw;
        state_.last_read = t;
        state_.conn = "receiving";
    }
    if (!model) {
        set_note("unknown model");
        return;
    }
    if (!port || *port == 0) {
        set_note("network-only message (no application data)");
        return;
    }
    if (*port == 5 && model->family == "temp") {
        set_note("device status message (firmware, frequency band, battery) received");
        return;
    }
    if (*port == 3 && intake::is_dragino(s->model) && s->model != "lht65n") {
        stored_readings(name, *s, payload, meta);
        return;
    }
    if (*port != model->port && !(model->port == 2 && (*port == 2 || *port == 3))) {
        set_note("uplink on FPort " + std::to_string(*port) + ", but a " +
                 std::string(model->label) + " reports on FPort " + std::to_string(model->port) +
                 " - check the model");
        return;
    }

    const intake::DecodeResult res = intake::decode(s->model, payload, deps_.kd, deps_.lht);
    Json rec = Json::object();
    rec["sensor"] = name;
    rec["model"] = s->model;
    rec["dev_eui"] = std::string(text_of(s->keys, "dev_eui"));
    rec["port"] = *port;
    rec["raw"] = raw;
    rec["fcnt"] = meta.fcnt;
    rec["rssi"] = opt(meta.rssi);
    rec["snr"] = opt(meta.snr);
    rec["freq"] = opt(meta.freq);
    rec["datr"] = opt_any(meta.datr);
    rec["gw"] = meta.gw.empty() ? Json(nullptr) : Json(meta.gw);

    using Tag = intake::DecodeResult::Tag;
    if (res.tag == Tag::none) {
        set_note(res.reason);
        journal(rec, "rejected", res.reason, Json::object());
        return;
    }
    if (res.tag == Tag::setpoints) {
        const Json probes =
            res.value.is_object() && res.value.contains("probes") ? res.value["probes"] : Json::array();
        {
            std::lock_guard lk(mu_);
            SensorDiag& d = entry();
            d.setpoints = probes;
            d.sp_time = now();
            d.note.clear();
        }
        keep_setpoints(name, probes);
        journal(rec, "setpoints", "", res.value);
        return;
    }
    Json f = res.value;
    if (const std::string bad = intake::plausible(f); !bad.empty()) {
        set_note(bad + " - check the model");
        journal(rec, "rejected", bad, f);
        return;
    }
    journal(rec, "ok", "", f);
    {
        std::lock_guard lk(mu_);
        SensorDiag& d = entry();
        d.note.clear();
        d.changed = now();
        auto a = f.find("sensor_alarm");
        d.alarm = a != f.end() && a->is_boolean() && a->get<bool>();
        d.uplinks += 1;
        state_.uplinks += 1;
    }
    f["_gw"] = name;
    if (deps_.record)
        deps_.record(name, f, value_of(meta.rssi), value_of(meta.snr),
                     static_cast<std::int64_t>(meta.fcnt), std::nullopt, true, false);
}

void Gateway::stored_readings(const std::string& name, const SensorConf& s,
                              const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta) {
    Json rec = Json::object();
    rec["sensor"] = name;
    rec["model"] = s.model;
    rec["dev_eui"] = std::string(text_of(s.keys, "dev_eui"));
    rec["port"] = 3;
    rec["raw"] = hex_lower(payload);
    rec["fcnt"] = meta.fcnt;
    rec["rssi"] = opt(meta.rssi);
    rec["snr"] = opt(meta.snr);
    rec["gw"] = meta.gw.empty() ? Json(nullptr) : Json(meta.gw);

    const double t = now();
    std::int64_t got = 0, skipped = 0, implausible = 0;
    std::string why;
    for (auto& entry : intake::dragino_datalog(payload, s.model)) {
        const double ts = static_cast<double>(entry.ts);
        if (!(ts > 1577836800.0 && ts < t + 600.0)) {
            ++skipped;
            continue;
        }
        // A stored reading is judged like a live one: nonsense never reaches the history.
        if (std::string bad = intake::plausible(entry.fields); !bad.empty()) {
            ++implausible;
            if (why.empty()) why = std::move(bad);
            continue;
        }
        entry.fields["_gw"] = name;
        if (deps_.record && deps_.record(name, entry.fields, registry::Value::null(),
                                         registry::Value::null(), std::nullopt, ts, true, true))
            ++got;
    }
    {
        std::lock_guard lk(mu_);
        SensorDiag* d = nullptr;
        for (auto& [n, e] : diag_)
            if (n == name) d = &e;
        if (!d) d = &diag_.emplace_back(name, SensorDiag{}).second;
        d->stored_in = d->stored_in.value_or(0) + got;
        if (got > 0) d->stored_last = t;
        if (got > 0)
            d->note = std::to_string(got) + " stored reading" + (got == 1 ? "" : "s") + " recovered";
        else if (skipped > 0)
            d->note =
                "stored readings received but the sensor's clock isn't set yet - they were skipped";
        else if (implausible > 0)
            d->note = "stored readings received but not plausible (" + why + ") - check the model";
    }
    std::string note;
    if (skipped > 0) note = std::to_string(skipped) + " stored readings had no valid time";
    if (implausible > 0) {
        if (!note.empty()) note += "; ";
        note += std::to_string(implausible) + " stored readings not plausible: " + why;
    }
    const bool rejected = got == 0 && (skipped > 0 || implausible > 0);
    journal(rec, rejected ? "rejected" : "ok", note, Json::object());
}

bool Gateway::ns_heard(const SensorConf& s) const {
    std::optional<double> last;
    {
        std::lock_guard lk(mu_);
        for (const auto& [n, d] : diag_)
            if (n == s.name) last = d.last_rx;
    }
    if (!last || *last == 0) return false;
    std::int64_t every = s.interval_s ? static_cast<std::int64_t>(*s.interval_s) : 0;
    if (every == 0) {
        const auto* m = intake::find_model(s.model);
        every = (m && m->interval_min > 0 ? m->interval_min : 20) * 60;
    }
    return now() - *last < std::max<double>(3.0 * static_cast<double>(every), 1800.0);
}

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
    const ConfigPtr cfg = config();
    const SensorConf* s = cfg->sensor(name);
    if (!s) return std::nullopt;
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
    j["joined"] = sess && !sess->dev_addr.empty() ? Json(sess->dev_addr) : Json(nullptr);
    Json q = Json::array();
    if (sess)
        for (const auto& qd : sess->queue) q.push_back(lorawan::hex_pairs(qd.payload));
    j["queued"] = std::move(q);
    j["model_id"] = s->model;
    j["interval_s"] = opt(s->interval_s);
    j["interval_set"] = opt(s->interval_set);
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

void Gateway::keep_setpoints(const std::string& name, const Json& probes) {
    {
        std::lock_guard lk(mu_);
        Json r = Json::object();
        r["probes"] = probes;
        r["t"] = now();
        reported_[name] = std::move(r);  // a known name keeps its place
    }
    save_setpoints();
}

void Gateway::save_setpoints() {
    // One writer at a time, each writing the newest map: a later report is never overwritten
    // by an earlier one, and the intake's lock is not held while the disk works.
    std::lock_guard save(sp_save_mu_);
    Json copy;
    {
        std::lock_guard lk(mu_);
        copy = reported_;
    }
    try {
        core::jsave(sp_path_, copy);
    } catch (const std::exception& e) {
        log(std::string("could not save gateway setpoints: ") + e.what());
    }
}

std::optional<std::vector<std::pair<std::optional<double>, std::optional<double>>>>
Gateway::sensor_limits(const std::string& name) const {
    const ConfigPtr cfg = config();
    const SensorConf* s = cfg->sensor(name);
    if (!s || !s->use_sensor_limits) return std::nullopt;
    Json reported;
    {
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
    if (reported.is_array() && !reported.empty()) {
        // The sensor's own report wins; 0 there means "limit not used".
        for (const auto& r : reported) out.emplace_back(bound(r, "min", true), bound(r, "max", true));
        return out;
    }
    bool any = false;
    for (const auto& r : s->sp) {
        Pair p{bound(r, "min", false), bound(r, "max", false)};
        any = any || p.first || p.second;
        out.push_back(p);
    }
    if (!any) return std::nullopt;
    return out;
}

void Gateway::refresh_caches() {
    Json sheet = read_keysheet(deps_.data_dir / KEYSHEET_FILE);
    std::vector<std::string> ips = local_ips();
    std::lock_guard lk(mu_);
    sheet_ = std::move(sheet);
    ips_ = std::move(ips);
}

void Gateway::refresher(std::stop_token st) {
    while (!st.stop_requested()) {
        try {
            refresh_caches();
        } catch (const std::exception& e) {
            log(std::string("gateway: refreshing the key sheet and addresses: ") + e.what());
        }
        std::unique_lock lk(refresh_mu_);
        refresh_cv_.wait_for(lk, st, std::chrono::duration<double>(deps_.refresh_s),
                             [] { return false; });
    }
}

Json Gateway::public_status() const {
    GatewayState st;
    std::vector<std::pair<std::string, SensorDiag>> diag;
    ConfigPtr cfg;
    std::shared_ptr<NetServerHandle> server;
    Json sheet;
    std::vector<std::string> ips;
    {
        std::lock_guard lk(mu_);
        st = state_;
        diag = diag_;
        cfg = cfg_;
        server = ns_;
        sheet = sheet_;
        ips = ips_;
    }
    Json nstat;
    if (server) {
        nstat = server->status();
        // "receiving" says data flows; with no gateway heard lately it no longer does.
        if (st.conn == "receiving") {
            bool heard = false;
            if (auto g = nstat.find("gateways"); g != nstat.end() && g->is_array())
                for (const auto& row : *g)
                    if (row.is_object() && row.contains("ago") && row["ago"].is_number() &&
                        row["ago"].get<double>() < RECEIVING_S)
                        heard = true;
            if (!heard) st.conn = "listening";
        }
    }
    Json j = st.to_json();
    j["source"] = cfg->source.empty() ? Json(nullptr) : Json(cfg->source);
    j["source_name"] = std::string(source_name(cfg->source));
    auto en = cfg->doc.find("enabled");
    j["enabled"] = en != cfg->doc.end() && en->is_boolean() ? *en : Json(nullptr);
    auto names = cfg->doc.find("gw_names");
    j["gw_names"] = names != cfg->doc.end() && names->is_object() ? *names : Json::object();
    Json sensors = Json::object();
    for (const auto& [n, d] : diag) sensors[n] = d.to_json();
    if (!server) {
        j["sensors"] = std::move(sensors);
        return j;
    }
    if (auto f = nstat.find("found"); f != nstat.end() && f->is_array()) {
        for (auto& row : *f) {
            if (!row.is_object()) continue;
            const std::string eui(text_of(row, "dev_eui"));
            auto e = sheet.find(eui);
            const bool on_sheet = !eui.empty() && e != sheet.end() && e->is_object() && !e->empty();
            row["sheet"] = on_sheet;
            if (on_sheet)
                for (const char* k : {"model", "name", "location"})
                    row[k] = std::string(text_of(*e, k));
        }
    }
    nstat["sheet_count"] = sheet.size();
    const Json joined = nstat.contains("joined") ? nstat["joined"] : Json::object();
    for (const auto& s : cfg->sensors) {
        Json addr = nullptr;
        if (!s.dev_eui_upper.empty())
            if (auto it = joined.find(s.dev_eui_upper); it != joined.end() && it->is_object())
                if (auto a = it->find("dev_addr"); a != it->end()) addr = *a;
        if (!sensors.contains(s.name)) sensors[s.name] = Json::object();
        sensors[s.name]["joined"] = std::move(addr);
    }
    j["sensors"] = std::move(sensors);
    j["ns"] = std::move(nstat);
    Json ipj = Json::array();
    for (auto& a : ips) ipj.push_back(a);
    j["ips"] = std::move(ipj);
    return j;
}

}  // namespace tollamere::gateway
