// A gateway service over a scratch data folder with a fake clock, a recording reading store and
// journal, and (where the network server is not the subject) a fake network server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "gateway/gateway.h"
#include "oracle.h"
#include "test_util.h"

namespace tmtest {

namespace gw = tollamere::gateway;
namespace lw = tollamere::lorawan;
using tollamere::core::Json;

struct Recorded {
    std::string name;
    Json fields;
    tollamere::registry::Value rssi, snr;
    std::optional<std::int64_t> fcnt;
    std::optional<double> ts;
    bool backfill = false;
};

struct Journaled {
    Json rec;
    std::string status, note;
    Json fields;
};

class FakeNs final : public gw::NetServerHandle {
public:
    void adopt(lw::CarriedState st) override { adopted = std::move(st); }
    lw::CarriedState carry() const override { return to_carry; }
    void start() override {
        if (port_busy) throw std::system_error(EADDRINUSE, std::generic_category(), "bind");
        started = true;
    }
    void stop() override { stopped = true; }
    Json status() override { return status_json; }
    std::optional<lw::NetSession> session(const std::string& key) const override {
        for (const auto& [k, s] : sessions)
            if (k == key) return s;
        return std::nullopt;
    }
    void forget(std::string_view dev_eui) override { forgotten.emplace_back(dev_eui); }

    bool port_busy = false, started = false, stopped = false;
    std::optional<lw::CarriedState> adopted;
    lw::CarriedState to_carry;
    Json status_json = {{"gateways", Json::array()}, {"joined", Json::object()},
                        {"found", Json::array()}};
    std::vector<std::pair<std::string, lw::NetSession>> sessions;
    std::vector<std::string> forgotten;
};

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override { dir = scratch_dir(); }

    // A service over `doc` written as gateway.json and in force; fake network servers unless
    // `real_ns`.
    gw::Gateway& make(const Json& doc = Json::object(), gw::NetServerFactory make_ns = {}) {
        write_file(dir / "gateway.json", doc.dump());
        gw::GatewayDeps d;
        d.data_dir = dir;
        d.clock = &clock;
        d.record = [this](std::string_view n, const Json& f, tollamere::registry::Value rssi,
                          tollamere::registry::Value snr, std::optional<std::int64_t> fcnt,
                          std::optional<double> ts, bool, bool backfill) {
            std::lock_guard lk(mu);
            records.push_back({std::string(n), f, rssi, snr, fcnt, ts, backfill});
            rec_cv.notify_all();
            return accept;
        };
        d.journal = [this](const Json& rec, std::string_view st, std::string_view note,
                           const Json& f) {
            {
                std::lock_guard lk(mu);
                journal.push_back({rec, std::string(st), std::string(note), f});
            }
            if (journal_to) journal_to(rec, st, note, f);
            return true;
        };
        d.log = [this](std::string_view l) {
            std::lock_guard lk(mu);
            logs.emplace_back(l);
        };
        d.make_ns = make_ns ? make_ns
                            : gw::NetServerFactory([this](const lw::NetServerConfig& c,
                                                          lw::DevicesFn devices, lw::OnUplinkFn) {
                                  ns_cfg = c;
                                  devices_fn = std::move(devices);
                                  fakes.push_back(std::make_shared<FakeNs>());
                                  fakes.back()->port_busy = next_port_busy;
                                  return fakes.back();
                              });
        d.refresh_s = 3600;
        g = std::make_unique<gw::Gateway>(std::move(d));
        // Most cases run on a minimal document the configuration check refuses (sensors without
        // keys): they test the service, not the check, so such a document is put in force the
        // way an in-place edit does (the check at start is the program-level tests' business).
        if (!g->config()->refused.empty()) {
            g->edit_config([&](const Json&) { return doc; }, false);
            std::lock_guard lk(mu);
            std::erase_if(logs, [](const std::string& l) {
                return l.find("gateway.json was not used") != std::string::npos;
            });
        }
        return *g;
    }

    // Waits (tmtest::WAIT_LIMIT at most) until `n` readings were recorded; returns how many
    // there are.
    std::size_t wait_records(std::size_t n) {
        std::unique_lock lk(mu);
        rec_cv.wait_for(lk, WAIT_LIMIT, [&] { return records.size() >= n; });
        return records.size();
    }

    std::filesystem::path dir;
    tollamere::core::FakeClock clock{1'700'000'100.0};
    std::unique_ptr<gw::Gateway> g;
    std::mutex mu;
    std::condition_variable rec_cv;
    std::vector<Recorded> records;
    std::vector<Journaled> journal;
    std::vector<std::string> logs;
    bool accept = true;
    // Set before make(): every journaled uplink also goes here (a real journal, say).
    std::function<void(const Json&, std::string_view, std::string_view, const Json&)> journal_to;
    bool next_port_busy = false;
    std::vector<std::shared_ptr<FakeNs>> fakes;
    lw::NetServerConfig ns_cfg;
    lw::DevicesFn devices_fn;
};

inline Json sensor(std::string name, std::string model, Json extra = Json::object()) {
    Json s = {{"name", std::move(name)}, {"model", std::move(model)}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

inline Json lorawan_cfg(Json sensors, bool enabled = true) {
    return {{"enabled", enabled}, {"source", "lorawan"}, {"sensors", std::move(sensors)}};
}
// `lorawan_cfg({sensor(...)})`: a list of one sensor whichever compiler builds it.
inline Json lorawan_cfg(std::initializer_list<Json> sensors, bool enabled = true) {
    return lorawan_cfg(json_list(sensors), enabled);
}

}  // namespace tmtest
