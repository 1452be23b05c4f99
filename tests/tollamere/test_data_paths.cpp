// The built program's data paths under hard conditions, against a real mosquitto: killed with
// SIGKILL at random moments while readings stream in, ten times, then stopped in order; and the
// history's keep-days setting written as text in the alert settings file, which the start-up must
// hand to the pruning. Each test has its own data folder, broker and web port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "plain_broker.h"
#include "program_process.h"
#include "raw_http.h"
#include "registry/log_reader.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tmtest::eventually;

namespace {

// The rows of a query on a separate connection, columns joined by "|".
std::vector<std::string> query(const fs::path& db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(c);
        return out;
    }
    sqlite3_busy_timeout(c, 10000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string r;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                if (i) r += "|";
                auto t = sqlite3_column_text(s, i);
                r += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(r);
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(c);
    return out;
}

class DataPaths : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        data_ = dir_ / "data";
        fs::create_directories(data_);
        broker_ = std::make_unique<tmtest::PlainBroker>(dir_ / "broker");
        broker_->start();
        port_ = tmtest::free_port();
        tmtest::write_file(data_ / "settings.ini",
                           "[app]\nweb_port = " + std::to_string(port_) +
                               "\nkeep_pc_awake = no\n"
                               "[mqtt]\nhost = 127.0.0.1\nport = " +
                               std::to_string(broker_->port()) +
                               "\ntls = no\nuser = site\npassword = unused\n"
                               "topic = kill/+/up\n");
    }
    void start() {
        program_.emplace(TM_TOLLAMERE_BIN, tmtest::ProgramRun{.data = data_,
                                                              .args = {"--no-browser"},
                                                              .ui_log = dir_ / "ui.log",
                                                              .console = dir_ / "console.txt"});
        ASSERT_TRUE(eventually(
            [&] { return tmtest::raw_request(port_, "GET", "/api/prefs").status == 200; },
            tmtest::WAIT_LIMIT))
            << log();
    }
    // Ends the process; true when it ended in time (an orderly stop must end with code 0). One
    // that did not end is killed and reaped here.
    bool stop(int sig) {
        program_->signal(sig);
        const auto code = program_->exit_code(tmtest::WAIT_LIMIT);
        if (code && sig != SIGKILL) {
            EXPECT_EQ(*code, 0);
        }
        program_.reset();
        return code.has_value();
    }

    std::string log() const { return tmtest::read_file(data_ / "logs" / "tollamere.log"); }
    fs::path db() const { return data_ / "history.db"; }

    fs::path dir_, data_;
    std::unique_ptr<tmtest::PlainBroker> broker_;
    int port_ = 0;
    std::optional<tmtest::ProgramProcess> program_;
};

// Streams ChirpStack-shaped gas readings of 40 sensors into the broker until stopped, each
// message with its own frame count.
class Stream {
public:
    explicit Stream(tmtest::PlainBroker& b) : broker_(b) {
        thread_ = std::thread([this] {
            int n = 0;
            while (!stop_) {
                std::string lines;
                for (int i = 0; i < 40; ++i, ++n)
                    lines += R"({"deviceInfo":{"deviceName":"k-)" + std::to_string(n % 40) +
                             R"("},"fCnt":)" + std::to_string(n) +
                             R"(,"object":{"kind":"gas","co":)" + std::to_string(n % 7) +
                             R"(,"h2s":0.5,"battery_v":3.6},"rxInfo":[{"rssi":-90,"snr":6.5}]})"
                             "\n";
                broker_.publish_lines("kill/app/up", lines);
            }
        });
    }
    ~Stream() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    tmtest::PlainBroker& broker_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every daily log's rows: (sensor, whole second), and whether any row was damaged.
struct LogRows {
    std::set<std::pair<std::string, std::int64_t>> keys;
    std::size_t rows = 0, damaged = 0;
    bool torn = false;
};

LogRows log_rows(const fs::path& logs) {
    LogRows out;
    for (const auto& e : fs::directory_iterator(logs)) {
        const auto name = e.path().filename().string();
        if (!name.starts_with("tollamere_") || !name.ends_with(".csv")) continue;
        auto r = tollamere::registry::read_daily_log(
            e.path(),
            [&](const tollamere::registry::LogColumns& c, const tollamere::registry::LogRow& row) {
                ++out.rows;
                out.keys.emplace(std::string(row.cells[c.sensor]),
                                 static_cast<std::int64_t>(std::floor(row.ts)));
            });
        out.damaged += r.damaged;
        out.torn = out.torn || r.torn_tail;
    }
    return out;
}

}  // namespace

TEST_F(DataPaths, KilledTenTimesWhileReadingsStreamInLosesNothing) {
    Stream stream(*broker_);
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> wait_ms(50, 900);
    for (int round = 0; round < 10; ++round) {
        start();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));  // a random moment
        ASSERT_TRUE(stop(SIGKILL));
    }
    start();
    ASSERT_TRUE(eventually([&] { return fs::exists(data_ / "logs"); }, tmtest::WAIT_LIMIT));
    stream.finish();

    // Everything the logs hold reaches the history (the import of today's log, the live path).
    LogRows logs;
    auto missing = [&] {
        logs = log_rows(data_ / "logs");
        std::set<std::pair<std::string, std::int64_t>> stored;
        for (const auto& r : query(db(),
                                   "SELECT s.name, r.ts FROM rep r JOIN sensors s ON "
                                   "s.id = r.sid")) {
            const auto bar = r.find('|');
            stored.emplace(r.substr(0, bar), std::stoll(r.substr(bar + 1)));
        }
        std::size_t n = 0;
        for (const auto& k : logs.keys)
            n += stored.count(k) == 0;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return missing() == 0; }, tmtest::WAIT_LIMIT))
        << missing() << " missing";
    ASSERT_TRUE(stop(SIGTERM));

    EXPECT_GT(logs.rows, 40u);
    EXPECT_EQ(logs.damaged, 0u);
    EXPECT_FALSE(logs.torn);
    EXPECT_EQ(missing(), 0u);
    EXPECT_EQ(query(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(
        query(db(), "SELECT sid, ts FROM rep GROUP BY sid, ts HAVING COUNT(*) > 1").empty());
    EXPECT_TRUE(query(db(), "SELECT name FROM sensors GROUP BY name HAVING COUNT(*) > 1").empty());
}

// keep_days written as text in the alert settings file prunes the history at start.
TEST_F(DataPaths, KeepDaysAsTextPrunesTheHistory) {
    const double now = static_cast<double>(std::time(nullptr));
    {
        tollamere::history::History h(db());
        ASSERT_EQ(h.write({{"old", static_cast<std::int64_t>(now - 40 * 86400), {{"v", 1}}},
                           {"new", static_cast<std::int64_t>(now - 86400), {{"v", 2}}}}),
                  2);
    }
    tmtest::write_file(data_ / "alerts.json", R"({"reports": {"keep_days": "30"}})");
    start();
    EXPECT_TRUE(program_->wait_for_log("history: pruned 1 reports", tmtest::WAIT_LIMIT)) << log();
    ASSERT_TRUE(stop(SIGTERM));
    EXPECT_EQ(query(db(), "SELECT s.name FROM rep r JOIN sensors s ON s.id = r.sid"),
              std::vector<std::string>{"new"});
}

// A history file that is no database: set aside, a new one started, and the status says so.
TEST_F(DataPaths, UnreadableHistoryIsSetAsideAndTheProgramRuns) {
    tmtest::write_file(db(), std::string(8192, 'x'));
    start();
    const auto reply = tmtest::raw_request(port_, "GET", "/api/summary");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto summary = nlohmann::json::parse(reply.body);
    const std::string note = summary.at("status").at("history");
    EXPECT_NE(note.find("set aside as history.db.bad-"), std::string::npos) << note;
    EXPECT_NE(log().find("history: history.db could not be opened"), std::string::npos) << log();
    ASSERT_TRUE(stop(SIGTERM));
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(data_)) {
        const auto n = e.path().filename().string();
        if (n.starts_with("history.db.bad-")) {
            ++aside;
            EXPECT_EQ(tmtest::read_file(e.path()), std::string(8192, 'x'));
        }
    }
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(query(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The README's settings once had no `tls` key, and TLS is on by default: against a plain broker
// the program said only that nobody answered. What happened now reaches the log and the status
// the dashboard's data-source line shows.
TEST_F(DataPaths, TlsAgainstAPlainBrokerSaysWhatHappened) {
    tmtest::write_file(data_ / "settings.ini", "[app]\nweb_port = " + std::to_string(port_) +
                                                   "\nkeep_pc_awake = no\n"
                                                   "[mqtt]\nhost = 127.0.0.1\nport = " +
                                                   std::to_string(broker_->port()) +
                                                   "\nuser =\npassword =\n");
    start();
    const std::string said =
        "the broker answered, but the TLS handshake failed: is `tls` right in settings.ini?";
    std::string mqtt;
    EXPECT_TRUE(eventually(
        [&] {
            const auto r = tmtest::raw_request(port_, "GET", "/api/summary");
            const auto j = nlohmann::json::parse(r.body, nullptr, false);
            if (!j.is_object() || !j.contains("status")) return false;
            mqtt = j["status"].value("mqtt", "");
            return mqtt != "connecting" && mqtt != "starting";
        },
        tmtest::WAIT_LIMIT));
    EXPECT_EQ(mqtt, "not connected: " + said);
    EXPECT_NE(log().find("MQTT 127.0.0.1:" + std::to_string(broker_->port()) + ": " + said),
              std::string::npos)
        << log();
    EXPECT_TRUE(stop(SIGTERM));
}
