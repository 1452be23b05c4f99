#include "gateway/gateway.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/state_file.h"
#include "gateway/json_fields.h"

namespace tollamere::gateway {

using core::Json;

namespace {

Json meta_json(const lorawan::UplinkMeta& m) {
    Json j = Json::object();
    j["rssi"] = lorawan::number_json(m.rssi);  // as reported: -80 stays -80
    j["snr"] = lorawan::number_json(m.snr);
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
    std::optional<double> last_heard() const override { return s_->last_heard(); }
    std::size_t pending() const override { return s_->handover_pending(); }
    void not_recorded() override { s_->not_recorded(); }
    std::size_t counters_not_saved() override { return s_->counters_not_saved(); }

private:
    std::shared_ptr<lorawan::NetServer> s_;
};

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
    reported_ = read_setpoints(sp_path_);
    if (!deps_.read_config_later) {
        cfg_ = parse_config(Json::object());
        read_config();
        reset_state();
        return;
    }
    // Until the file is read: the defaults, switched off.
    cfg_ = parse_config(Json::object());
    reset_state();
    reading_config_ = true;
    config_reader_ = std::thread([this] {
        std::lock_guard cfg(cfg_mu_);
        read_config();
        // A start asked for meanwhile ran with the defaults ("off"): now with the file's.
        std::lock_guard run(run_mu_);
        if (start_wanted_) {
            stop_run();
            start_locked();
        }
        reading_config_ = false;
    });
}

void Gateway::read_config() {
    ConfigPtr loaded = load_config(deps_.data_dir, deps_.max_sensors);
    // Saves over a file that could not be read are refused until a restart: saying that saving
    // the settings ends it would send the user to a button that cannot work.
    if (!loaded->refused.empty())
        log("gateway: " + std::string(CONFIG_FILE) + " was not used, the gateway service stays off " +
            (loaded->unread ? std::string("until Tollamere is started again with the file readable")
                            : std::string("until the settings are saved")) +
            ": " + loaded->refused);
    {
        std::scoped_lock lk(mu_, cfg_ptr_mu_);
        cfg_ = std::move(loaded);
    }
    config_read_ = true;
    config_read_cv_.notify_all();
}

std::unique_lock<std::mutex> Gateway::lock_config() {
    std::unique_lock cfg(cfg_mu_);
    // A change made on the defaults before the file is read would overwrite the user's file.
    config_read_cv_.wait(cfg, [&] { return config_read_; });
    return cfg;
}

void Gateway::wait_config_read() {
    (void)lock_config();
}

Gateway::~Gateway() {
    if (config_reader_.joinable()) config_reader_.join();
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

bool Gateway::journal(const Json& rec, std::string_view status, std::string_view note,
                      const Json& fields) const {
    return !deps_.journal || deps_.journal(rec, status, note, fields);
}

ConfigPtr Gateway::config() const {
    // Not mu_: the network server asks for the device list with every frame on its receive
    // thread, which must not wait while the intake or a status copy holds mu_.
    std::lock_guard lk(cfg_ptr_mu_);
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
    start_wanted_ = true;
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
        if (!cfg->refused.empty())
            state_.error = "The gateway settings in " + std::string(CONFIG_FILE) +
                           " were not used: " + cfg->refused;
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
    std::uint64_t run = 0;
    {
        std::lock_guard lk(mu_);
        run = ++ns_run_;
    }
    // The server that hands the uplinks over, told when the journal's file did not take one
    // (set before it starts; weak: the server holds this function).
    auto server = std::make_shared<std::weak_ptr<NetServerHandle>>();
    lorawan::OnUplinkFn up = [this, run, server](const std::string& name, std::optional<int> port,
                                                 const lorawan::Bytes& payload,
                                                 const lorawan::UplinkMeta& meta) {
        if (take_uplink(run, name, port, payload, meta)) return;
        if (auto s = server->lock()) s->not_recorded();
    };
    std::shared_ptr<NetServerHandle> s;
    try {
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
    } catch (const std::exception& e) {
        // Settings the check let through but the server cannot run with (an unknown region)
        // show in the status instead of ending the program.
        std::lock_guard lk(mu_);
        state_.conn = "error";
        state_.error = std::string("The network server cannot run with these settings: ") + e.what();
        return;
    }
    *server = s;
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
        // From here on an uplink still under way in the old server writes nothing shared.
        ++ns_run_;
        run = std::move(run_);
        run_.reset();
        stopping_ns_ = s;
    }
    if (run) end_poll(*run);
    // Outside mu_: the server's stop waits until the uplinks it accepted are taken in.
    if (s) {
        try {
            s->stop();
            carry_ = s->carry();
            const std::size_t unsaved = s->counters_not_saved();
            std::lock_guard lk(mu_);
            counters_not_saved_ = unsaved;
        } catch (const std::exception& e) {
            log(std::string("gateway: stopping the network server: ") + e.what());
        }
    }
    std::lock_guard lk(mu_);
    stopping_ns_.reset();
}

std::size_t Gateway::counters_not_saved() const {
    std::lock_guard lk(mu_);
    return counters_not_saved_;
}

std::size_t Gateway::uplinks_pending() const {
    std::lock_guard lk(mu_);
    return (ns_ ? ns_->pending() : 0) + (stopping_ns_ ? stopping_ns_->pending() : 0);
}

void Gateway::stop() {
    std::lock_guard run(run_mu_);
    start_wanted_ = false;
    stop_run();
}

void Gateway::apply(const Json& doc) {
    const auto cfg = lock_config();
    apply_locked(doc);
}

void Gateway::edit_config(const ConfigEdit& fn, bool restart) {
    const auto cfg = lock_config();
    std::optional<Json> next = fn(config()->doc);
    if (!next) return;
    if (restart) {
        apply_locked(*next);
        return;
    }
    // In place: the run goes on with the new snapshot (its device list rebuilt alike).
    ConfigPtr parsed = parse_config(*next);
    save_config(deps_.data_dir, parsed->doc);  // throws: nothing changed
    std::scoped_lock lk(mu_, cfg_ptr_mu_);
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
    start_wanted_ = true;
    ConfigPtr next = parse_config(doc);
    save_config(deps_.data_dir, next->doc);  // throws: nothing changed
    // The old run ends before the state is reset, so a late uplink of the old server cannot
    // land in the new run's diagnosis.
    stop_run();
    {
        std::scoped_lock lk(mu_, cfg_ptr_mu_);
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


}  // namespace tollamere::gateway