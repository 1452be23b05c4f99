// The gateway service's intake of one uplink: decode, judge, journal and record it, and the
// sensor's stored-readings batches and setpoint reports.
#include "gateway/gateway.h"

#include <cmath>
#include <exception>

#include "core/state_file.h"
#include "gateway/json_fields.h"
#include "intake/datalog.h"
#include "intake/plausible.h"

namespace tollamere::gateway {

using core::Json;

namespace {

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

// What the journal keeps of a network-server uplink for the network server itself: the MIC
// (a start after a crash rebuilds its replay memory from it) and the downlink counter the
// answer took (never sent again).
void add_frame_facts(Json& rec, const lorawan::UplinkMeta& meta) {
    rec["mic"] = hex_lower(lorawan::Bytes(meta.mic.begin(), meta.mic.end()));
    if (meta.fcnt_down) rec["fcnt_down"] = *meta.fcnt_down;
    // Which session the frame counted in (an OTAA device has a new DevAddr each join).
    if (!meta.dev_addr.empty()) rec["dev_addr"] = meta.dev_addr;
}

}  // namespace

void Gateway::on_uplink(const std::string& name, std::optional<int> port,
                        const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta) {
    std::uint64_t run = 0;
    {
        std::lock_guard lk(mu_);
        run = ns_run_;
    }
    take_uplink(run, name, port, payload, meta);
}

bool Gateway::take_uplink(std::uint64_t run, const std::string& name, std::optional<int> port,
                          const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta) {
    const ConfigPtr cfg = config();
    const SensorConf* s = cfg->sensor(name);
    if (!s) {
        // Removed or renamed while its frame waited to be handed over: the frame was accepted
        // (its counter taken), so it is journaled like any other, without a reading, under the
        // device's DevEUI and DevAddr, and a start after a crash goes by it.
        Json rec = Json::object();
        rec["sensor"] = name;
        rec["dev_eui"] = meta.dev_eui;
        rec["port"] = port ? Json(*port) : Json(nullptr);
        rec["raw"] = hex_lower(payload);
        rec["fcnt"] = meta.fcnt;
        rec["gw"] = meta.gw.empty() ? Json(nullptr) : Json(meta.gw);
        add_frame_facts(rec, meta);
        if (meta.received) rec["t"] = *meta.received;
        return journal(rec, "rejected", "the sensor is no longer in the gateway setup", Json::object());
    }
    const intake::SensorModel* model = intake::find_model(s->model);
    // The frame's time is when its datagram reached this PC: a backlog the server took in late
    // keeps one time per frame.
    const double t = meta.received.value_or(now());
    const std::string raw = hex_lower(payload);

    auto entry = [this, &name]() -> SensorDiag& {  // under mu_
        for (auto& [n, d] : diag_)
            if (n == name) return d;
        return diag_.emplace_back(name, SensorDiag{}).second;
    };
    auto set_note = [&](std::string note) {
        std::lock_guard lk(mu_);
        if (run == ns_run_) entry().note = std::move(note);
    };
    {
        std::lock_guard lk(mu_);
        if (run == ns_run_) {
            SensorDiag& d = entry();
            d.last_rx = t;
            d.meta = meta;
            d.raw = raw;
            state_.last_read = t;
            state_.conn = "receiving";
        }
    }
    Json rec = Json::object();
    rec["sensor"] = name;
    rec["model"] = s->model;
    rec["dev_eui"] = std::string(text_of(s->keys, "dev_eui"));
    rec["port"] = port ? Json(*port) : Json(nullptr);
    rec["raw"] = raw;
    rec["fcnt"] = meta.fcnt;
    rec["rssi"] = lorawan::number_json(meta.rssi);  // as reported: -80 stays -80
    rec["snr"] = lorawan::number_json(meta.snr);
    rec["freq"] = opt(meta.freq);
    rec["datr"] = opt_any(meta.datr);
    rec["gw"] = meta.gw.empty() ? Json(nullptr) : Json(meta.gw);
    add_frame_facts(rec, meta);
    if (meta.received) rec["t"] = *meta.received;
    // Every accepted frame is journaled, a reading or not: the network server goes by the
    // journal after a crash, and a frame missing from it could be accepted a second time.
    auto no_reading = [&](std::string note) {
        set_note(note);
        return journal(rec, "rejected", note, Json::object());
    };
    if (!model) return no_reading("unknown model");
    if (!port || *port == 0) return no_reading("network-only message (no application data)");
    if (*port == 5 && model->family == "temp")
        return no_reading("device status message (firmware, frequency band, battery) received");
    if (*port == 3 && intake::is_dragino(s->model) && s->model != "lht65n")
        return stored_readings(run, name, *s, payload, meta);
    if (*port != model->port && !(model->port == 2 && (*port == 2 || *port == 3)))
        return no_reading("uplink on FPort " + std::to_string(*port) + ", but a " +
                          std::string(model->label) + " reports on FPort " +
                          std::to_string(model->port) + " - check the model");

    const intake::DecodeResult res = intake::decode(s->model, payload, deps_.kd, deps_.lht);

    using Tag = intake::DecodeResult::Tag;
    if (res.tag == Tag::none) {
        set_note(res.reason);
        return journal(rec, "rejected", res.reason, Json::object());
    }
    if (res.tag == Tag::setpoints) {
        const Json probes =
            res.value.is_object() && res.value.contains("probes") ? res.value["probes"] : Json::array();
        {
            std::lock_guard lk(mu_);
            if (run == ns_run_) {
                SensorDiag& d = entry();
                d.setpoints = probes;
                d.sp_time = now();
                d.note.clear();
            }
        }
        keep_setpoints(name, probes);
        return journal(rec, "setpoints", "", res.value);
    }
    Json f = res.value;
    if (const std::string bad = intake::plausible(f); !bad.empty()) {
        set_note(bad + " - check the model");
        return journal(rec, "rejected", bad, f);
    }
    const bool journaled = journal(rec, "ok", "", f);
    {
        std::lock_guard lk(mu_);
        if (run == ns_run_) {
            SensorDiag& d = entry();
            d.note.clear();
            d.changed = now();
            auto a = f.find("sensor_alarm");
            d.alarm = a != f.end() && a->is_boolean() && a->get<bool>();
            d.uplinks += 1;
            state_.uplinks += 1;
        }
    }
    f["_gw"] = name;
    if (deps_.record)
        deps_.record(name, f, value_of(meta.rssi), value_of(meta.snr),
                     static_cast<std::int64_t>(meta.fcnt), meta.received, true, false);
    return journaled;
}

bool Gateway::stored_readings(std::uint64_t run, const std::string& name, const SensorConf& s,
                              const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta) {
    Json rec = Json::object();
    rec["sensor"] = name;
    rec["model"] = s.model;
    rec["dev_eui"] = std::string(text_of(s.keys, "dev_eui"));
    rec["port"] = 3;
    rec["raw"] = hex_lower(payload);
    rec["fcnt"] = meta.fcnt;
    rec["rssi"] = lorawan::number_json(meta.rssi);  // as reported: -80 stays -80
    rec["snr"] = lorawan::number_json(meta.snr);
    rec["gw"] = meta.gw.empty() ? Json(nullptr) : Json(meta.gw);
    add_frame_facts(rec, meta);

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
    if (std::lock_guard lk(mu_); run == ns_run_) {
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
    return journal(rec, rejected ? "rejected" : "ok", note, Json::object());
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
        // The map stays in effect whatever the disk does: kept for the next write the folder
        // takes, without waiting for the next report.
        core::jsave(sp_path_, copy, core::SaveFailure::kept);
    } catch (const std::exception& e) {
        log(std::string("could not save gateway setpoints: ") + e.what());
    }
}

}  // namespace tollamere::gateway
