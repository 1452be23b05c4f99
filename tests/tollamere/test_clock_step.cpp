// The built program with its wall clock running ahead and then put right while it runs (as a PC's
// wrong real-time clock is corrected by its first time sync), with real MQTT uplinks through
// mosquitto and with packet-forwarder uplinks over loopback UDP to its own network server: the
// readings that arrive after the correction are what the dashboard's summary shows (main value,
// last seen, uptime), the log says so once, and the daily log and the history keep every reading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "abp_uplinks.h"
#include "core/csv.h"
#include "core/time_text.h"
#include "plain_broker.h"
#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tmtest::eventually;

namespace {

int count_rows(const fs::path& db, const std::string& sql) {
    sqlite3* c = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(c, 10000);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return n;
}

// A sensor's reports in the history: (second, temp_f), in time order.
std::vector<std::pair<long long, double>> history_temps(const fs::path& db,
                                                        const std::string& sensor) {
    std::vector<std::pair<long long, double>> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(c, 10000);
        sqlite3_stmt* s = nullptr;
        const std::string sql =
            "SELECT r.ts, r.v FROM rep r JOIN sensors s ON s.id = r.sid WHERE s.name = ? "
            "ORDER BY r.ts";
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, sensor.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto v = nlohmann::json::parse(
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), nullptr, false);
                if (v.is_object() && v.contains("temp_f"))
                    out.emplace_back(sqlite3_column_int64(s, 0), v["temp_f"].get<double>());
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return out;
}

std::string uplink(double temp_c, int fcnt, const std::string& device = "Step-1") {
    return nlohmann::json{
        {"end_device_ids", {{"device_id", device}}},
        {"uplink_message",
         {{"f_cnt", fcnt},
          {"f_port", 2},
          {"decoded_payload", {{"TempC_SHT", temp_c}, {"Hum_SHT", 45.0}, {"BatV", 3.05}}},
          {"rx_metadata", {{{"rssi", -80}, {"snr", 7.5}}}}}}}
        .dump();
}

TEST(ClockStep, ReadingsAfterThisPCsClockIsSetBackShowOnTheSummary) {
    const fs::path dir = tmtest::scratch_dir();
    const fs::path data = dir / "data";
    fs::create_directories(data);
    tmtest::PlainBroker broker(dir / "broker");
    broker.start();
    const int port = tmtest::free_port();
    tmtest::write_file(data / "settings.ini",
                       "[app]\nweb_port = " + std::to_string(port) +
                           "\nkeep_pc_awake = no\n[mqtt]\nhost = 127.0.0.1\nport = " +
                           std::to_string(broker.port()) +
                           "\ntls = no\nuser = site\npassword = unused\ntopic = step/+/up\n");
    // The program's wall clock is moved by the seconds in this file; its steady clock stays real.
    const fs::path shift_file = dir / "clock_shift";
    tmtest::write_file(shift_file, "7200\n");
    const tmtest::ProgramRun run{.data = data,
                                 .args = {"--no-browser"},
                                 .env = {"LD_PRELOAD=" TM_CLOCK_SHIFT_LIB,
                                         "WALL_CLOCK_SHIFT_FILE=" + shift_file.string(),
                                         "ASAN_OPTIONS=verify_asan_link_order=0"}};
    std::optional<tmtest::ProgramProcess> program(std::in_place, TM_TOLLAMERE_BIN, run);
    auto summary = [&]() -> nlohmann::json {
        const auto r = tmtest::raw_request(port, "GET", "/api/summary");
        if (r.status != 200) return nullptr;
        return nlohmann::json::parse(r.body, nullptr, false);
    };
    auto row = [&]() -> std::optional<nlohmann::json> {
        const auto j = summary();
        if (!j.is_object()) return std::nullopt;
        for (const auto& r : j.value("rows", nlohmann::json::array()))
            if (r.value("n", "") == "Step-1") return r;
        return std::nullopt;
    };
    auto main_value = [&]() -> std::optional<double> {
        const auto r = row();
        if (!r || !r->contains("v") || !(*r)["v"].contains("temp_f") ||
            !(*r)["v"]["temp_f"].is_number())
            return std::nullopt;
        return (*r)["v"]["temp_f"].get<double>();
    };
    ASSERT_TRUE(eventually([&] { return summary().is_object(); }, 60s)) << program->log();
    ASSERT_TRUE(program->wait_for_log("MQTT connected", tmtest::WAIT_LIMIT)) << program->log();

    broker.publish_lines("step/a/up", uplink(30.0, 1) + "\n");
    ASSERT_TRUE(eventually([&] { return main_value() == 86.0; }, tmtest::WAIT_LIMIT))
        << program->log();

    // The clock is put right: two hours back.
    tmtest::write_file(shift_file, "0\n");
    broker.publish_lines("step/a/up", uplink(10.0, 2) + "\n");
    EXPECT_TRUE(eventually([&] { return main_value() == 50.0; }, tmtest::WAIT_LIMIT))
        << row().value_or(nullptr).dump() << "\n"
        << program->log();
    const auto j = summary();
    const auto r = row();
    ASSERT_TRUE(r && j.is_object());
    EXPECT_LE((*r)["ls"].get<double>(), j["now"].get<double>() + 1.0);
    EXPECT_GT((*r)["up"].get<double>(), 0.0);

    auto in_history = [&] {
        return count_rows(data / "history.db",
                          "SELECT COUNT(*) FROM rep r JOIN sensors s ON s.id = r.sid "
                          "WHERE s.name = 'Step-1'");
    };
    EXPECT_TRUE(eventually([&] { return in_history() == 2; }, tmtest::WAIT_LIMIT));
    // The history keeps one reading per sensor and second: the next reading goes out once the
    // program's clock has passed the second this one was stamped in.
    const double second_of_last = std::floor((*r)["ls"].get<double>());
    EXPECT_TRUE(eventually(
        [&] {
            const auto now = summary();
            return now.is_object() && now["now"].get<double>() >= second_of_last + 1.0;
        },
        tmtest::WAIT_LIMIT));
    broker.publish_lines("step/a/up", uplink(5.0, 3) + "\n");
    EXPECT_TRUE(eventually([&] { return main_value() == 41.0; }, tmtest::WAIT_LIMIT))
        << program->log();
    const std::string log = program->log();
    const std::string said = "clock: this PC's clock was set back by 2 h 0 min";
    ASSERT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << log;

    // Every reading is in the history and the daily logs.
    EXPECT_TRUE(eventually([&] { return in_history() == 3; }, tmtest::WAIT_LIMIT));
    std::size_t rows = 0;
    for (const auto& e : fs::directory_iterator(data / "logs"))
        if (e.path().extension() == ".csv") {
            const std::string text = tmtest::read_file(e.path());
            for (std::size_t at = text.find("Step-1"); at != std::string::npos;
                 at = text.find("Step-1", at + 1))
                ++rows;
        }
    EXPECT_EQ(rows, 3u);

    // A start while the daily log still holds a reading stamped in the future: the sensor comes
    // back with the readings of the present, not with that one.
    program->signal(SIGTERM);
    EXPECT_EQ(program->exit_code(tmtest::WAIT_LIMIT), 0);
    program.emplace(TM_TOLLAMERE_BIN, run);
    ASSERT_TRUE(eventually([&] { return summary().is_object(); }, 60s)) << program->log();
    EXPECT_EQ(main_value(), 41.0) << program->log();
}

}  // namespace

namespace {

// The program with its own clock moved through the shift file, a broker, and the dashboard.
struct ShiftedProgram {
    explicit ShiftedProgram(const fs::path& dir)
        : data(dir / "data"), shift_file(dir / "clock_shift"), broker(dir / "broker") {
        fs::create_directories(data);
        broker.start();
        port = tmtest::free_port();
        tmtest::write_file(data / "settings.ini",
                           "[app]\nweb_port = " + std::to_string(port) +
                               "\nkeep_pc_awake = no\n[mqtt]\nhost = 127.0.0.1\nport = " +
                               std::to_string(broker.port()) +
                               "\ntls = no\nuser = site\npassword = unused\ntopic = step/+/up\n");
        shift(0);
        run = {.data = data,
               .args = {"--no-browser"},
               .env = {"LD_PRELOAD=" TM_CLOCK_SHIFT_LIB,
                       "WALL_CLOCK_SHIFT_FILE=" + shift_file.string(),
                       "ASAN_OPTIONS=verify_asan_link_order=0"}};
    }
    // Sets the program's clock this many seconds from the true time, and waits until the preload
    // library has read it (it reads the file every 50 ms).
    void shift(long long s) {
        tmtest::write_file(shift_file, std::to_string(s) + "\n");
        std::this_thread::sleep_for(200ms);
    }
    bool start() {
        program.emplace(TM_TOLLAMERE_BIN, run);
        return eventually(
            [&] { return tmtest::raw_request(port, "GET", "/api/summary").status == 200; }, 60s);
    }
    // The temp_f points of a sensor on the dashboard's chart, in time order.
    std::vector<std::pair<long long, double>> chart(const std::string& sensor) {
        std::vector<std::pair<long long, double>> out;
        const auto r = tmtest::raw_request(port, "GET", "/api/series?win=3600&n=" + sensor);
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (!j.is_object()) return out;
        for (const auto& e : j.value("series", nlohmann::json::array()))
            if (e.value("n", "") == sensor && e.contains("pts") && e["pts"].contains("temp_f"))
                for (const auto& p : e["pts"]["temp_f"])
                    if (p[1].is_number())
                        out.emplace_back(p[0].get<long long>(), p[1].get<double>());
        return out;
    }

    fs::path data, shift_file;
    tmtest::PlainBroker broker;
    int port = 0;
    tmtest::ProgramRun run;
    std::optional<tmtest::ProgramProcess> program;
};

}  // namespace

// The program's clock is set 11 s ahead for 15 s of readings, one every 1.1 s, and then put
// right (the sensor's values climb with every reading). The readings of that spell move back
// together: the chart holds every reading in the order it arrived. The readings that arrive
// after the correction land on seconds that readings stamped ahead hold in the daily log: each
// is in the history, and after a restart the live table, reloaded from the log, keeps the same
// reading for every second as the history does.
TEST(ClockStep, AnAheadSpellMovesWholeAndNoReadingAfterTheCorrectionIsLost) {
    const fs::path dir = tmtest::scratch_dir();
    ShiftedProgram p(dir);
    ASSERT_TRUE(p.start()) << p.program->log();
    ASSERT_TRUE(p.program->wait_for_log("MQTT connected", tmtest::WAIT_LIMIT)) << p.program->log();
    int n = 0;
    std::vector<double> after;  // temp_f of the readings sent after the correction
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ++n;
            p.broker.publish_lines("step/a/up", uplink(n, n, "Spell-1") + "\n");
            std::this_thread::sleep_for(1100ms);
        }
    };
    const auto f_of = [](int k) { return std::round((k * 9.0 / 5 + 32) * 10) / 10; };
    send(2);
    p.shift(11);
    send(14);
    p.shift(0);
    const int first_after = n + 1;
    send(11);
    for (int k = first_after; k <= n; ++k)
        after.push_back(f_of(k));
    ASSERT_TRUE(eventually([&] { return p.chart("Spell-1").size() == static_cast<size_t>(n); },
                           tmtest::WAIT_LIMIT))
        << p.program->log();

    // In time order the values climb: no reading of the spell stayed behind the moved ones.
    const auto chart = p.chart("Spell-1");
    for (std::size_t i = 1; i < chart.size(); ++i)
        EXPECT_LT(chart[i - 1].second, chart[i].second) << "at " << i;
    const std::string log = p.program->log();
    EXPECT_NE(log.find("clock: this PC's clock was set forward by 11 s"), std::string::npos) << log;
    EXPECT_NE(log.find("clock: this PC's clock was set back by 11 s"), std::string::npos) << log;

    // Every reading that arrived after the correction is in the history.
    auto in_history = [&] {
        std::vector<double> values;
        for (const auto& [t, v] : history_temps(p.data / "history.db", "Spell-1"))
            values.push_back(v);
        return values;
    };
    EXPECT_TRUE(eventually(
        [&] {
            const auto values = in_history();
            return std::all_of(after.begin(), after.end(), [&](double v) {
                return std::find(values.begin(), values.end(), v) != values.end();
            });
        },
        tmtest::WAIT_LIMIT))
        << ::testing::PrintToString(in_history());
    // One report a second, the hour's aggregates made of them.
    const auto reports = history_temps(p.data / "history.db", "Spell-1");
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_LT(reports[i - 1].first, reports[i].first);
    EXPECT_EQ(count_rows(p.data / "history.db",
                         "SELECT SUM(h.n) FROM hourly h JOIN sensors s ON s.id = h.sid WHERE "
                         "s.name = 'Spell-1' AND h.key = 'temp_f'"),
              static_cast<int>(reports.size()));

    // A restart: the live table reloaded from the daily log makes the history's choice.
    p.program->signal(SIGTERM);
    EXPECT_EQ(p.program->exit_code(tmtest::WAIT_LIMIT), 0);
    ASSERT_TRUE(p.start()) << p.program->log();
    EXPECT_EQ(p.chart("Spell-1"), history_temps(p.data / "history.db", "Spell-1"));
}

namespace {

namespace abp = tmtest::abp;

// The program as the network server of a packet forwarder on loopback for three ABP sensors, its
// own clock (and the kernel's receive stamps it reads) moved through the shift file.
struct ShiftedServer {
    static constexpr int kSensors = 3;

    explicit ShiftedServer(const fs::path& dir)
        : data(dir / "data"), shift_file(dir / "clock_shift") {
        fs::create_directories(data);
        port = tmtest::free_port();
        udp = tmtest::free_port();
        tmtest::write_file(data / "settings.ini",
                           "[app]\nweb_port = " + std::to_string(port) + "\nkeep_pc_awake = no\n");
        tmtest::write_file(data / "gateway.json", abp::gateway_json(kSensors, udp));
        shift(0);
        run = {.data = data,
               .args = {"--no-browser"},
               .env = {"LD_PRELOAD=" TM_CLOCK_SHIFT_LIB,
                       "WALL_CLOCK_SHIFT_FILE=" + shift_file.string(),
                       "ASAN_OPTIONS=verify_asan_link_order=0"}};
    }
    void shift(long long s) {
        tmtest::write_file(shift_file, std::to_string(s) + "\n");
        std::this_thread::sleep_for(200ms);
    }
    bool start() {
        fwd.reset();
        program.emplace(TM_TOLLAMERE_BIN, run);
        fwd.emplace(udp);
        return fwd->connected() && fwd->wait_listening(60s) &&
               eventually(
                   [&] { return tmtest::raw_request(port, "GET", "/api/summary").status == 200; },
                   60s);
    }
    bool stop() {
        program->signal(SIGTERM);
        return program->exit_code(30s) == 0;
    }
    // One uplink of every sensor, each acknowledged, 1.1 s after the round before (so no sensor
    // has two readings in one second of its own); every reading a sensor sends is warmer than
    // the one before. The true time (this test's clock) of the round comes back.
    double round() {
        std::this_thread::sleep_until(next_round);
        next_round = std::chrono::steady_clock::now() + 1100ms;
        ++fcnt;
        for (int i = 0; i < kSensors; ++i) {
            EXPECT_TRUE(fwd->send(abp::push_data(i, fcnt, static_cast<std::uint16_t>(fcnt * 8 + i),
                                                 abp::d22_reading(static_cast<std::uint16_t>(100 + fcnt)))));
            EXPECT_TRUE(fwd->ack_within(tmtest::WAIT_LIMIT_S * 1000))
                << "uplink " << fcnt << " of " << i;
        }
        return true_now();
    }
    static double true_now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    fs::path data, shift_file;
    int port = 0, udp = 0;
    std::uint32_t fcnt = 0;
    std::chrono::steady_clock::time_point next_round{};
    tmtest::ProgramRun run;
    std::optional<tmtest::ProgramProcess> program;
    std::optional<abp::Forwarder> fwd;
};

// The daily logs' readings, each "sensor|time text" with its temp_f in hundredths: `last` holds
// the one that arrived last at each (sensor, second), `uplinks` every "sensor|fcnt"; `shared`
// counts the (sensor, second)s held by more than one row.
struct LogReadings {
    std::map<std::string, long> last;
    std::set<std::string> uplinks;
    std::size_t rows = 0, shared = 0;
};
LogReadings log_readings(const fs::path& data) {
    LogReadings out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(data / "logs"))
        if (e.path().extension() == ".csv") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        const auto rows = tollamere::core::csv_parse(tmtest::read_file(f));
        if (rows.empty()) continue;
        auto col = [&](const char* name) {
            return static_cast<std::size_t>(std::find(rows[0].begin(), rows[0].end(), name) -
                                            rows[0].begin());
        };
        const std::size_t ts = col("timestamp"), sensor = col("sensor"), temp = col("temp_f"),
                          fcnt = col("frame_count");
        for (std::size_t r = 1; r < rows.size(); ++r) {
            if (rows[r].size() != rows[0].size() || fcnt >= rows[0].size()) continue;
            const std::string key = rows[r][sensor] + "|" + rows[r][ts];
            const long v = std::lround(std::stod(rows[r][temp]) * 100);
            if (!out.last.emplace(key, v).second) {
                out.last[key] = v;
                ++out.shared;
            }
            out.uplinks.insert(rows[r][sensor] + "|" + rows[r][fcnt]);
            ++out.rows;
        }
    }
    return out;
}

// The history's reports as log_readings keys them.
std::map<std::string, long> history_readings(const fs::path& db) {
    std::map<std::string, long> out;
    for (int i = 0; i < ShiftedServer::kSensors; ++i)
        for (const auto& [t, v] : history_temps(db, abp::name_of(i)))
            out[abp::name_of(i) + "|" + tollamere::core::local_time_text(static_cast<double>(t))] =
                std::lround(v * 100);
    return out;
}

// The journal's accepted network-server uplinks, "sensor|fcnt".
std::set<std::string> journal_uplinks(const fs::path& data) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data / "uplinks")) {
        std::istringstream in(tmtest::read_file(e.path()));
        for (std::string line; std::getline(in, line);) {
            const auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("status", "") == "ok" && j.contains("gw"))
                out.insert(j.value("sensor", "") + "|" + std::to_string(j.value("fcnt", -1L)));
        }
    }
    return out;
}

// Every acknowledged uplink is in the journal and the daily log once, readings on seconds that
// readings stamped ahead hold were sent, and the history holds, for every sensor and second of
// the log, the reading that arrived last.
void expect_history_keeps_each_seconds_last_arrival(const ShiftedServer& s) {
    std::set<std::string> sent;
    for (int i = 0; i < ShiftedServer::kSensors; ++i)
        for (std::uint32_t f = 1; f <= s.fcnt; ++f)
            sent.insert(abp::name_of(i) + "|" + std::to_string(f));
    // A frame is acknowledged before it is handed over to be journaled and recorded.
    EXPECT_TRUE(eventually([&] { return journal_uplinks(s.data) == sent; }, tmtest::WAIT_LIMIT))
        << journal_uplinks(s.data).size() << " of " << sent.size();
    EXPECT_TRUE(
        eventually([&] { return log_readings(s.data).uplinks == sent; }, tmtest::WAIT_LIMIT))
        << log_readings(s.data).uplinks.size() << " of " << sent.size();
    const LogReadings logged = log_readings(s.data);
    EXPECT_EQ(logged.rows, sent.size());
    EXPECT_GT(logged.shared, 0u) << "no reading arrived on a second one stamped ahead holds";
    EXPECT_TRUE(eventually(
        [&] { return history_readings(s.data / "history.db").size() == logged.last.size(); },
        tmtest::WAIT_LIMIT));
    const auto hist = history_readings(s.data / "history.db");
    std::vector<std::string> wrong;
    for (const auto& [key, v] : logged.last) {
        const auto h = hist.find(key);
        if (h == hist.end() || h->second != v)
            wrong.push_back(key + " " + std::to_string(v) + " in the log, " +
                            (h == hist.end() ? std::string("none") : std::to_string(h->second)) +
                            " in the history");
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << logged.last.size() << " seconds:\n"
                               << ::testing::PrintToString(wrong);
    EXPECT_EQ(hist.size(), logged.last.size());
}

// After a restart, when the present has passed every stamp: the live table, reloaded from the
// daily log, keeps for every second the reading the history keeps.
void expect_live_table_matches_history(const ShiftedServer& s) {
    for (int i = 0; i < ShiftedServer::kSensors; ++i) {
        const std::string name = abp::name_of(i);
        const auto r = tmtest::raw_request(s.port, "GET", "/api/series?win=3600&n=" + name);
        std::vector<std::pair<long long, double>> chart;
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (j.is_object())
            for (const auto& e : j.value("series", nlohmann::json::array()))
                if (e.value("n", "") == name && e.contains("pts") && e["pts"].contains("temp_f"))
                    for (const auto& p : e["pts"]["temp_f"])
                        if (p[1].is_number())
                            chart.emplace_back(p[0].get<long long>(), p[1].get<double>());
        EXPECT_EQ(chart, history_temps(s.data / "history.db", name)) << name;
    }
}

}  // namespace

// Three ABP sensors report through the built-in network server once every 1.1 s; the program's
// clock runs 15 s ahead for nine rounds and is then put right. The frames carry the time their
// datagrams reached this PC; those that arrive after the correction on seconds that readings
// stamped ahead hold take those seconds in the history, as the reload takes them in the live
// table after a restart, and no acknowledged reading is missing from the journal or the log.
TEST(ClockStep, NetworkServerReadingsAfterTheCorrectionTakeTheSecondsOfThoseStampedAhead) {
    ShiftedServer s(tmtest::scratch_dir());
    ASSERT_TRUE(s.start()) << s.program->log();
    s.round();
    s.round();
    s.shift(15);
    double ahead_end = 0;
    for (int i = 0; i < 9; ++i)
        ahead_end = s.round();
    s.shift(0);
    while (s.round() < ahead_end + 15 + 2) {
    }
    const std::string log = s.program->log();
    EXPECT_NE(log.find("clock: this PC's clock was set forward by 15 s"), std::string::npos) << log;
    EXPECT_NE(log.find("clock: this PC's clock was set back by 15 s"), std::string::npos) << log;
    expect_history_keeps_each_seconds_last_arrival(s);

    ASSERT_TRUE(s.stop()) << s.program->log();
    ASSERT_TRUE(s.start()) << s.program->log();
    expect_live_table_matches_history(s);
}

// The program is stopped while its clock runs 40 s ahead, and the clock is put right before it
// starts again: the readings that arrive then on seconds the rows stamped ahead hold take them in
// the history, as the reload of the daily log chooses at the next start.
TEST(ClockStep, NetworkServerReadingsAfterACorrectionWhileStoppedTakeTheSecondsAhead) {
    ShiftedServer s(tmtest::scratch_dir());
    ASSERT_TRUE(s.start()) << s.program->log();
    s.round();
    s.shift(40);
    double ahead_end = 0;
    for (int i = 0; i < 6; ++i)
        ahead_end = s.round();
    ASSERT_TRUE(s.stop()) << s.program->log();
    s.shift(0);
    ASSERT_TRUE(s.start()) << s.program->log();
    while (s.round() < ahead_end + 40 + 2) {
    }
    expect_history_keeps_each_seconds_last_arrival(s);

    ASSERT_TRUE(s.stop()) << s.program->log();
    ASSERT_TRUE(s.start()) << s.program->log();
    expect_live_table_matches_history(s);
}
