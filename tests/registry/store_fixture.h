// A reading store on a scratch data folder with a fake clock, the fake normalizer, a recording
// history hand-off and captured log lines; shared by the registry's test programs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/log.h"
#include "fake_normalize.h"
#include "registry/reading_store.h"
#include "test_util.h"

namespace tmtest {

// One call of the history hand-off, with its arguments copied so that a test can look at them
// after the call has returned.
struct Queued {
    std::string name;
    double ts;
    reg::ReadingValues v;
    std::optional<double> rssi, snr;
};

class StoreTest : public ::testing::Test {
protected:
    // The data folder is set before the store is built on ctx, and the log sink is in place by
    // then, so lines logged during construction are caught too.
    void SetUp() override {
        dir = scratch_dir();
        ctx.data = dir;
        tollamere::core::set_log_sink(
            [](std::string_view line, void* self) {
                auto* t = static_cast<StoreTest*>(self);
                // One mutex guards both lines and queued, because the sink and the hand-off can
                // run on recording threads.
                std::lock_guard lk(t->mu);
                t->lines.emplace_back(line);
            },
            this);
        make_store();
    }
    // The sink holds a bare pointer to this fixture, so it is taken out before the fixture is
    // destroyed.
    void TearDown() override { tollamere::core::set_log_sink(nullptr, nullptr); }

    // Calling this again replaces the store, while ctx, clock, queued and lines carry over.
    void make_store(tollamere::core::ClockStepWatch* steps = nullptr) {
        store = std::make_unique<reg::ReadingStore>(
            ctx, fake_normalize, clock,
            [this](const std::string& n, double ts, const reg::ReadingValues& v,
                   std::optional<double> rssi, std::optional<double> snr) {
                std::lock_guard lk(mu);
                queued.push_back({n, ts, v, rssi, snr});
            },
            steps);
    }

    bool rec(const std::string& name, const Json& fields, std::optional<double> ts = {},
             bool log = true, bool backfill = false) {
        return store->record(name, fields, reg::Value::null(), reg::Value::null(), std::nullopt, ts,
                             log, backfill);
    }

    // The times of a sensor's readings in memory.
    std::vector<double> times(const std::string& name) {
        // Takes the table lock itself, so the caller must not hold it. An unknown sensor gives an
        // empty list.
        std::vector<double> out;
        std::lock_guard lk(store->table().lock);
        if (auto* e = store->table().find(name))
            for (const auto& r : e->hist)
                out.push_back(r.ts());
        return out;
    }

    // Without a battery value the key is still there, holding null.
    static Json gas(double h2s, std::optional<double> battery = 3.6) {
        Json f = {{"kind", "gas"}, {"h2s", h2s}};
        f["battery_v"] = battery ? Json(*battery) : Json(nullptr);
        return f;
    }
    static Json temp_c(double c) { return Json{{"kind", "temp"}, {"temp_c", c}}; }

    std::filesystem::path dir;
    tollamere::core::AppContext ctx;
    tollamere::core::FakeClock clock{1'700'000'000.0};
    std::unique_ptr<reg::ReadingStore> store;
    std::mutex mu;
    std::vector<Queued> queued;
    std::vector<std::string> lines;
};

}  // namespace tmtest
