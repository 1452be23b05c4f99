// The demo's value models, checked statistically with a generator the test seeds: ranges, the
// daily rhythm, the freezers' defrost, the over-temperature and gas spikes, H2S bursts, the
// corrosion bounds, and how emit hands a reading on (outages, packet loss, radio data).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "demo/readings.h"
#include "intake/normalize.h"

namespace {

using namespace tollamere::demo;
using tollamere::core::DAY;
using tollamere::core::Json;
using tollamere::registry::SensorKind;

constexpr double NOW = 1'765'000'000.25;

struct Captured {
    std::string name;
    Json fields;
    std::int64_t rssi = 0;
    double snr = 0;
    std::int64_t fcnt = 0;
    double ts = 0;
};

struct Fixture {
    DemoRandom rng;
    std::vector<Captured> recorded;
    std::vector<std::pair<std::string, double>> hist;
    EmitContext c;
    explicit Fixture(std::uint32_t seed = 7) : rng(seed) {
        c.now = NOW;
        c.rng = &rng;
        c.record = [this](const std::string& n, const Json& f, std::int64_t rssi, double snr,
                          std::int64_t fcnt, double ts) {
            recorded.push_back({n, f, rssi, snr, fcnt, ts});
        };
        c.normalize = [](const Json& f) { return tollamere::intake::normalize(f); };
        c.hist_add = [this](const std::string& n, double ts, const tollamere::registry::ReadingValues&,
                            double, double) { hist.emplace_back(n, ts); };
    }
};

DemoSensor temp_sensor(std::size_t type, double phase = 0) {
    DemoSensor p;
    p.name = "T 01";
    p.kind = SensorKind::temp;
    p.iv_s = 600;
    p.rssi = -80;
    p.cfg = &TEMP_TYPES[type];
    p.hum = 50;
    p.phase = phase;
    return p;
}

double temp_f(const Json& f) {
    return f["TempC_SHT"].get<double>() * 9 / 5 + 32;
}

// Mean and spread of the temperature model follow the type row; the daily rhythm peaks a quarter
// day after the phase's zero and the record looks like a temperature sensor's own decoder output.
TEST(DemoValues, TemperatureFollowsTypeAndDailyRhythm) {
    Fixture fx;
    const auto p = temp_sensor(7);  // Warehouse: base 70, swing 12, noise 0.8
    const double day0 = std::floor(NOW / DAY) * DAY;
    double peak = 0, trough = 0;
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
        peak += temp_f(temp_fields(p, day0 + DAY / 4, fx.c));
        trough += temp_f(temp_fields(p, day0 + 3 * DAY / 4, fx.c));
    }
    peak /= n;
    trough /= n;
    const double yearly = 0.6 * 12 * std::sin(2 * std::numbers::pi * (day0 / DAY + 0.25 - 105) / 365);
    EXPECT_NEAR(peak, 70 + 12 + yearly, 0.2);
    EXPECT_NEAR(peak - trough, 24, 0.3);

    const Json f = temp_fields(p, NOW, fx.c);
    EXPECT_FALSE(f.contains("kind"));
    EXPECT_FALSE(f.contains("temp_c"));
    const double bat = f["BatV"].get<double>();
    EXPECT_TRUE(bat >= 2.95 && bat <= 3.12);
    EXPECT_DOUBLE_EQ(bat, round_to(bat, 3));
    double hum = 0, hum2 = 0;
    for (int i = 0; i < n; ++i) {
        const double h = temp_fields(p, NOW, fx.c)["Hum_SHT"].get<double>();
        hum += h;
        hum2 += h * h;
    }
    EXPECT_NEAR(hum / n, 50, 0.2);
    EXPECT_NEAR(std::sqrt(hum2 / n - (hum / n) * (hum / n)), 2, 0.15);
}

// Same draws, one freezer and one copy of it under another area name: the difference is the
// defrost term alone.
TEST(DemoValues, FreezerDefrostsFor25MinutesEverySixHours) {
    TempType other = TEMP_TYPES[0];
    other.area = "Not A Freezer";
    auto freezer = temp_sensor(0);
    auto plain = freezer;
    plain.cfg = &other;
    const double base = std::floor(NOW / 21600) * 21600;
    struct Case {
        double offset, want;
    } cases[] = {{750, 9}, {375, 9 * std::sin(std::numbers::pi / 4)}, {0, 0}, {1500, 0}, {3000, 0}};
    for (const auto& k : cases) {
        Fixture a(3), b(3);
        const double diff =
            temp_f(temp_fields(freezer, base + k.offset, a.c)) - temp_f(temp_fields(plain, base + k.offset, b.c));
        EXPECT_NEAR(diff, k.want, 1e-9) << k.offset;
    }
}

TEST(DemoValues, HotSensorIsRaisedFromNinetyMinutesBeforeTheStart) {
    auto cooler = temp_sensor(1);
    auto hot = cooler;
    hot.hot = true;
    for (double t : {NOW - 5400, NOW - 5399, NOW + 3 * DAY}) {
        Fixture a(9), b(9);
        const double diff = temp_f(temp_fields(hot, t, a.c)) - temp_f(temp_fields(cooler, t, b.c));
        EXPECT_NEAR(diff, t > NOW - 5400 ? 0.12 * 41 + 6 : 0, 1e-9) << t - NOW;
    }
}

DemoSensor corr_q_sensor() {
    DemoSensor p;
    p.name = "C 01";
    p.kind = SensorKind::corr_q;
    p.iv_s = 3600;
    p.cu = 120.4;
    p.ag = 80.6;
    p.days0 = 40.3;
    p.life0 = 97.6;
    p.phase = 1;
    return p;
}

// Film, exposure days and life stay physical over the whole long history and long after the
// start: no negative film before the coupon's exposure, life within 1..100.
TEST(DemoValues, CrystalCorrosionStaysWithinPhysicalBounds) {
    Fixture fx;
    const auto p = corr_q_sensor();
    const Json at_now = corr_q_fields(p, NOW, fx.c);
    EXPECT_EQ(at_now["days"], 40);
    EXPECT_EQ(at_now["cu_A"], std::llround(120.4 * 40.3 / 30));
    EXPECT_EQ(at_now["ag_A"], std::llround(80.6 * 40.3 / 30));
    EXPECT_EQ(at_now["life"], 98);
    const Json old = corr_q_fields(p, NOW - 400 * DAY, fx.c);
    EXPECT_EQ(old["days"], 0);
    EXPECT_EQ(old["cu_A"], 0);
    EXPECT_EQ(old["ag_A"], 0);
    EXPECT_EQ(old["life"], 1);
    EXPECT_EQ(corr_q_fields(p, NOW + 30 * DAY, fx.c)["life"], 100);
    double cu = 0;
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        const double t = NOW - 400 * DAY + i * 400.0 * DAY / n;
        const Json f = corr_q_fields(p, t, fx.c);
        for (const char* k : {"cu_rate", "ag_rate", "cu_A", "ag_A", "days"})
            EXPECT_GE(f[k].get<long long>(), 0) << k;
        EXPECT_TRUE(f["life"] >= 1 && f["life"] <= 100);
        EXPECT_FALSE(f.contains("battery_v"));
        cu += f["cu_rate"].get<double>();
    }
    EXPECT_NEAR(cu / n, 120.4, 2.5);  // the +-8 % wobble averages out over 16 periods
}

TEST(DemoValues, ErCorrosionStaysWithinPhysicalBounds) {
    Fixture fx;
    DemoSensor p;
    p.kind = SensorKind::corr_er;
    p.rate = 52.0;
    p.loss0 = 60;
    p.life0 = 96;
    const Json at_now = corr_er_fields(p, NOW, fx.c);
    EXPECT_NEAR(at_now["loss_nm"].get<double>(), 60 + 52 * 31 / 30.0, 1.5);
    EXPECT_DOUBLE_EQ(at_now["life"].get<double>(), round_to(96 - 0.05 * 31, 1));
    // 400 days back the straight line would give negative loss and life above 100; years later
    // life would drop below 1.
    for (double t : {NOW - 400 * DAY, NOW - 200 * DAY, NOW + 2000 * DAY}) {
        const Json f = corr_er_fields(p, t, fx.c);
        EXPECT_GE(f["loss_nm"].get<double>(), 0);
        EXPECT_GE(f["rate_nm"].get<double>(), 0);
        EXPECT_TRUE(f["life"] >= 1.0 && f["life"] <= 100.0) << f.dump();
        const double bat = f["battery_v"].get<double>();
        EXPECT_TRUE(bat >= 3.3 && bat <= 3.6);
    }
    EXPECT_EQ(corr_er_fields(p, NOW - 400 * DAY, fx.c)["life"], 100.0);
    EXPECT_EQ(corr_er_fields(p, NOW + 2000 * DAY, fx.c)["life"], 1.0);
}

DemoSensor gas_sensor(std::size_t type) {
    DemoSensor p;
    const GasType& g = GAS_TYPES[type];
    p.name = std::string(g.area) + " 01";
    p.kind = SensorKind::gas;
    p.iv_s = g.iv_s;
    p.gases = g.gases;
    p.area = g.area;
    p.rssi = -80;
    return p;
}

struct Moments {
    double mean = 0, max = 0;
    int bursts = 0;
};

TEST(DemoValues, GasMeansRhythmBurstsAndSpikes) {
    Fixture fx;
    const int n = 20000;
    auto moments = [&](const DemoSensor& p, std::string_view g, double t) {
        Moments m;
        for (int i = 0; i < n; ++i) {
            const double v = gas_val(p, g, t, fx.c);
            EXPECT_GE(v, 0) << g;
            m.mean += v / n;
            m.max = std::max(m.max, v);
            m.bursts += v > 3.5;
        }
        return m;
    };
    const auto lift = gas_sensor(0), digester = gas_sensor(2), ammonia = gas_sensor(5),
               boiler = gas_sensor(7), chlorine = gas_sensor(3);
    const double day0 = std::floor(NOW / DAY) * DAY - DAY;
    // H2S in the lift station: lowest at 03:00, highest at 15:00 UTC; about 1 % bursts of 3..9.
    const auto h15 = moments(lift, "h2s", day0 + 15 * 3600), h03 = moments(lift, "h2s", day0 + 3 * 3600);
    EXPECT_NEAR(h15.mean, 2.6 + 0.06, 0.06);
    EXPECT_LT(h03.mean, 0.5);
    EXPECT_NEAR(h03.bursts, n / 100, 60);
    EXPECT_LE(h15.max, 2.6 + 5 * 0.35 + 9);
    EXPECT_NEAR(moments(digester, "lel", NOW).mean, 3.1, 0.03);
    EXPECT_NEAR(moments(lift, "lel", NOW).mean, 0.6, 0.03);
    EXPECT_NEAR(moments(ammonia, "nh3", NOW).mean, 3.0, 0.03);
    EXPECT_NEAR(moments(boiler, "co", NOW).mean, 4.0, 0.05);
    EXPECT_NEAR(moments(lift, "o2", NOW).mean, 20.9, 0.002);
    for (int i = 0; i < 200; ++i) {
        const double co = gas_val(boiler, "co", NOW, fx.c);
        EXPECT_EQ(co, std::round(co));
        const double o2 = gas_val(lift, "o2", NOW, fx.c);
        EXPECT_DOUBLE_EQ(o2, round_to(o2, 2));
        EXPECT_NEAR(o2, 20.9, 0.3);
    }
    // Spikes: none at exactly 40 minutes before the start, then H2S +15..18, Cl2 +0.6, NH3 +26.
    auto spiking = chlorine;
    spiking.spike = true;
    for (double t : {NOW - 2400, NOW - 2399}) {
        Fixture a(4), b(4);
        const double d = gas_val(spiking, "cl2", t, a.c) - gas_val(chlorine, "cl2", t, b.c);
        EXPECT_NEAR(d, t > NOW - 2400 ? 0.6 : 0, 1e-9);
    }
    auto lab = gas_sensor(6);
    lab.spike = true;
    EXPECT_GE(gas_val(lab, "nh3", NOW, fx.c), 26);
    auto lift_spike = lift;
    lift_spike.spike = true;
    EXPECT_GE(gas_val(lift_spike, "h2s", NOW, fx.c), 15);
    EXPECT_EQ(gas_val(lift, "xyz", NOW, fx.c), 0.0);
    // Battery only on the 300 s types.
    EXPECT_FALSE(gas_fields(lift, NOW, fx.c).contains("battery_v"));
    const Json chl = gas_fields(chlorine, NOW, fx.c);
    EXPECT_TRUE(chl["battery_v"] >= 3.4 && chl["battery_v"] <= 3.6);
    EXPECT_EQ(chl["cal_due"], false);
    EXPECT_TRUE(chl.contains("cl2"));
}

TEST(DemoEmit, OutagesLossAndRadioData) {
    // An outage window's ends count as inside: no reading, no draw, fcnt still advances.
    Fixture fx;
    auto p = temp_sensor(7);
    p.fcnt = 500;
    p.out = {{NOW - 100, NOW + 100}};
    DemoRandom fresh(7);
    emit(p, NOW - 100, fx.c);
    emit(p, NOW + 100, fx.c);
    EXPECT_EQ(p.fcnt, 502);
    EXPECT_TRUE(fx.recorded.empty());
    EXPECT_EQ(fx.rng.word(), fresh.word()) << "a reading in an outage draws nothing";
    emit(p, NOW + 101, fx.c);
    ASSERT_EQ(fx.recorded.size(), 1u);
    EXPECT_EQ(fx.recorded[0].fcnt, 503);
    EXPECT_EQ(fx.recorded[0].ts, NOW + 101);
    EXPECT_EQ(fx.recorded[0].name, "T 01");

    // Loss chance: 0.04 at -105 dBm and below, 0.002 above.
    struct Case {
        double rssi, loss;
    } cases[] = {{-105, 0.04}, {-104.9, 0.002}};
    for (const auto& k : cases) {
        Fixture f(11);
        auto s = temp_sensor(7);
        s.rssi = k.rssi;
        const int n = 20000;
        for (int i = 0; i < n; ++i)
            emit(s, NOW + i, f.c);
        const double lost = 1.0 - static_cast<double>(f.recorded.size()) / n;
        EXPECT_NEAR(lost, k.loss, 4 * std::sqrt(k.loss / n)) << k.rssi;
        for (const auto& r : f.recorded) {
            EXPECT_TRUE(r.snr >= -17 && r.snr <= 11);
            EXPECT_DOUBLE_EQ(r.snr, round_to(r.snr, 1));
        }
    }
    // A strong sensor's SNR sits at the ceiling.
    Fixture strong(2);
    auto s = temp_sensor(7);
    s.rssi = -60;
    for (int i = 0; i < 200; ++i)
        emit(s, NOW + i, strong.c);
    int at_ceiling = 0;
    for (const auto& r : strong.recorded)
        at_ceiling += r.snr == 11.0;
    EXPECT_GT(at_ceiling, 190);
}

// A history copy's reading goes to the history database only, a live sensor's to the store only.
TEST(DemoEmit, HistoryCopiesBypassTheReadingStore) {
    Fixture fx;
    for (std::size_t g = 0; g < GAS_TYPES.size(); ++g) {
        auto p = gas_sensor(g);
        p.hist = true;
        emit(p, NOW, fx.c);
    }
    auto q = corr_q_sensor();
    q.hist = true;
    emit(q, NOW, fx.c);
    EXPECT_TRUE(fx.recorded.empty());
    EXPECT_GE(fx.hist.size(), 8u);
    fx.hist.clear();
    auto live = corr_q_sensor();
    emit(live, NOW, fx.c);
    EXPECT_TRUE(fx.hist.empty());
    EXPECT_EQ(fx.recorded.size(), 1u);
}

}  // namespace
