// A fixture for the routes that read the whole site: the real services behind them in the test's
// scratch folder (program and data folder at once), on a fake clock at T0 — a live table filled
// through a ReadingStore, the metadata store, the alarm context, a History, an alert engine that
// sends nothing, and the live chart series. A test calls make_services(), adds its routes to
// web_ and calls serve().
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../registry/fake_normalize.h"
#include "alarms/context.h"
#include "alerts/alerts.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "history/history.h"
#include "history/live_series.h"
#include "registry/csv_log.h"
#include "registry/meta.h"
#include "registry/present.h"
#include "registry/reading_store.h"
#include "served_web.h"
#include "test_util.h"

namespace tmtest {

class SiteRoutesTest : public ::testing::Test {
protected:
    using Json = tollamere::core::Json;
    static constexpr double T0 = 1'700'000'000.25;

    void SetUp() override {
        dir_ = scratch_dir();
        ctx_.here = dir_;
        ctx_.data = dir_;
        clock_.set(T0);
    }
    // Also between the rounds of a test that builds the site again.
    void TearDown() override {
        web_.reset();
        alerts_.reset();
    }

    // Builds the services and an unstarted server; `pin` is the site's admin PIN, `limits` the
    // site's default low and high limits of every sensor.
    void make_services(const std::string& pin,
                       std::pair<tollamere::core::OptNum, tollamere::core::OptNum> limits = {}) {
        namespace reg = tollamere::registry;
        namespace history = tollamere::history;
        namespace alerts = tollamere::alerts;
        ctx_.settings.admin_pin = pin;
        store_ = std::make_unique<reg::ReadingStore>(ctx_, fake_normalize, clock_);
        meta_ = std::make_unique<reg::MetaStore>(
            ctx_, [limits](std::string_view) { return limits; }, clock_);
        alarm_ctx_ = std::make_unique<tollamere::alarms::AlarmContext>(
            ctx_.settings, [this](std::string_view n) { return meta_->meta_for(n); });
        hist_ = std::make_unique<history::History>(
            dir_ / "history.db",
            history::HistoryOptions{.busy_timeout_ms = 10000, .clock = &clock_, .on_open = {}});
        alerts::AlertsOptions opt;
        opt.clock = &clock_;
        opt.secret_key_file = dir_ / "user" / "alerts_secret.key";
        opt.start_sender = false;
        alerts_ = std::make_unique<alerts::Alerts>(
            dir_ / "alerts.json", *hist_,
            [](std::string_view k, std::optional<double> v) { return reg::fmt(k, v, true); },
            [](const std::string&, const std::string&, bool) { return false; }, "http://pc:8080",
            opt);
        series_ = std::make_unique<history::LiveSeries>(history::LiveSeriesSources{
            &store_->table(),
            [this](const std::string& n) { return meta_->meta_for(n).to_json(); },
            [this](double ts) { return reg::log_path(ctx_, ts); },
            {},
            &clock_,
        });
        web_ = std::make_unique<ServedWeb>(ctx_, clock_);
    }
    void serve() { ASSERT_EQ(web_->start(), ""); }

    // A reading of `name` at `ts`, with a fixed signal.
    void record(const std::string& name, const Json& fields, double ts) {
        namespace reg = tollamere::registry;
        ASSERT_TRUE(
            store_->record(name, fields, reg::Value::integer(-80), reg::Value::real(7.5), 1, ts));
    }
    static Json temp(double c) { return Json{{"kind", "temp"}, {"temp_c", c}}; }
    static std::vector<std::string> keys_of(const Json& j) {
        std::vector<std::string> out;
        for (auto it = j.begin(); it != j.end(); ++it)
            out.push_back(it.key());
        return out;
    }

    std::filesystem::path dir_;
    tollamere::core::AppContext ctx_;
    tollamere::core::FakeClock clock_;
    std::unique_ptr<tollamere::registry::ReadingStore> store_;
    std::unique_ptr<tollamere::registry::MetaStore> meta_;
    std::unique_ptr<tollamere::alarms::AlarmContext> alarm_ctx_;
    std::unique_ptr<tollamere::history::History> hist_;
    std::unique_ptr<tollamere::alerts::Alerts> alerts_;
    std::unique_ptr<tollamere::history::LiveSeries> series_;
    std::unique_ptr<ServedWeb> web_;
};

}  // namespace tmtest
