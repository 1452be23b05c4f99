// The built program with its data folder on a small disk (a tmpfs) that fills: a start with a
// sound history database and 0 bytes free keeps every file and says what to do; uplinks a packet
// forwarder sends while the disk is full are acknowledged, shown as held in the status, and all
// reach the journal and the daily log once there is room again, with one line in the log when
// writing stops and one when it resumes. The program's own log (data/logs) is on a disk of its
// own here, so the test can read what it said.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abp_uplinks.h"
#include "core/csv.h"
#include "core/json_text.h"
#include "history/history.h"
#include "program_process.h"
#include "raw_http.h"
#include "small_disk.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tollamere::core::Json;

namespace {

using tmtest::count_of;

long long history_count(const fs::path& db) {
    sqlite3* c = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM rep", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return n;
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path base = tmtest::disk_dir();
        disk_ = std::make_unique<tmtest::SmallDisk>(base / "data", 24 << 20, inodes());
        if (!disk_->ok()) GTEST_SKIP() << disk_->why_not();
        data_ = disk_->dir();
        logs_ = std::make_unique<tmtest::SmallDisk>(data_ / "logs", 64 << 20);
        if (!logs_->ok()) GTEST_SKIP() << logs_->why_not();
        console_ = tmtest::scratch_dir() / "console.txt";
        port_ = tmtest::free_port();
        // The daily CSV logs go to "daily", on the small disk; the program's own log stays in
        // "logs", on its own disk.
        tmtest::write_file(data_ / "settings.ini", "[app]\nweb_port = " + std::to_string(port_) +
                                                       "\nkeep_pc_awake = no\nlog_dir = daily\n");
    }
    // How many files the data disk can hold (0: as many as a tmpfs of its size).
    virtual unsigned long long inodes() const { return 0; }
    void TearDown() override {
        program_.reset();
        logs_.reset();
        disk_.reset();
    }
    void start(std::vector<std::string> env = {}) {
        program_.emplace(TM_TOLLAMERE_BIN, tmtest::ProgramRun{.data = data_,
                                                              .args = {"--no-browser"},
                                                              .console = console_,
                                                              .env = std::move(env)});
    }
    bool serving() {
        return tmtest::eventually(
            [&] { return tmtest::raw_request(port_, "GET", "/api/prefs").status == 200; }, 60s);
    }
    Json summary() {
        const auto r = tmtest::raw_request(port_, "GET", "/api/summary");
        if (r.status != 200) return Json(nullptr);
        return tollamere::core::parse_json(r.body);
    }
    std::string log() const { return tmtest::read_file(data_ / "logs" / "tollamere.log"); }
    std::vector<std::string> data_names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data_)) out.push_back(e.path().filename().string());
        return out;
    }

    std::unique_ptr<tmtest::SmallDisk> disk_, logs_;
    fs::path data_, console_;
    int port_ = 0;
    std::optional<tmtest::ProgramProcess> program_;
};

// A sound history.db (closed as sqlite3 or a backup leaves it: no -wal, no -shm) and 0 bytes
// free: the start stops and says which folder is full; nothing is set aside, and the next start
// with room again has every reading.
TEST_F(FullDisk, AStartOnAFullDiskKeepsASoundHistory) {
    {
        tollamere::history::History h(data_ / "history.db");
        std::vector<tollamere::history::HistoryReport> batch;
        for (int i = 0; i < 3000; ++i)
            batch.push_back({"s-" + std::to_string(i % 30), 1'700'000'000 + i, {{"v", 1.0 * i}}});
        ASSERT_EQ(h.write(batch), 3000);
    }
    const std::string before = tmtest::read_file(data_ / "history.db");
    disk_->fill();
    ASSERT_EQ(disk_->free(), 0u);
    start();
    const auto code = program_->exit_code(60s);
    ASSERT_TRUE(code) << log();
    EXPECT_EQ(*code, 1) << log();
    EXPECT_NE(log().find("can't open its history database"), std::string::npos) << log();
    EXPECT_NE(log().find("The disk holding " + data_.string() + " is full (0 bytes free)"),
              std::string::npos)
        << log();
    for (const auto& n : data_names()) EXPECT_EQ(n.find(".bad-"), std::string::npos) << n;
    EXPECT_TRUE(tmtest::read_file(data_ / "history.db") == before) << "history.db changed";

    disk_->release();
    start();
    ASSERT_TRUE(serving()) << log();
    const Json s = summary();
    EXPECT_EQ(s["status"]["history"], "") << s["status"].dump();
    EXPECT_EQ(s["status"]["start_notes"], Json::array()) << s["status"].dump();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->exit_code(60s), 0) << log();
    EXPECT_EQ(history_count(data_ / "history.db"), 3000);
}

// A data disk mounted read-only (the log on a disk of its own, so the start can say why): the
// history would open for reading only and every reading would be lost, so the start stops with
// the reason, and the file is as it was.
TEST_F(FullDisk, AStartOnAReadOnlyDiskStopsWithTheReason) {
    {
        // As a kill leaves it: its -wal and -shm beside it, so SQLite can open it for reading.
        tollamere::history::History h(data_ / "history.db");
        ASSERT_EQ(h.write({{"s-1", 1'700'000'000, {{"v", 1.0}}}}), 1);
        for (const char* f : {"history.db", "history.db-wal", "history.db-shm"})
            fs::copy_file(data_ / f, data_ / (std::string(f) + ".kept"));
    }
    for (const char* f : {"history.db", "history.db-wal", "history.db-shm"})
        fs::rename(data_ / (std::string(f) + ".kept"), data_ / f);
    const std::string before = tmtest::read_file(data_ / "history.db");
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    start();
    const auto code = program_->exit_code(tmtest::WAIT_LIMIT);
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    ASSERT_TRUE(code) << "it runs on a read-only disk\n" << log();
    EXPECT_EQ(*code, 1) << log();
    EXPECT_NE(log().find("can't open its history database"), std::string::npos) << log();
    EXPECT_NE(log().find("The disk holding " + data_.string() + " is mounted read-only"),
              std::string::npos)
        << log();
    EXPECT_TRUE(tmtest::read_file(data_ / "history.db") == before) << "history.db changed";
    EXPECT_EQ(history_count(data_ / "history.db"), 1);
}

// Uplinks acknowledged while the disk is full: the status names the journal and the daily log
// (and the gateway status is no plain "receiving"); once there is room every one of them is in
// both, in order, and the log said once that each stopped and once that it resumed.
TEST_F(FullDisk, UplinksTakenWhileTheDiskIsFullAreAllWrittenOnceThereIsRoom) {
    constexpr int kSensors = 20;
    const int udp_port = tmtest::free_port();
    tmtest::write_file(data_ / "gateway.json", tmtest::abp::gateway_json(kSensors, udp_port));
    start();
    ASSERT_TRUE(serving()) << log();

    tmtest::abp::Forwarder fwd(udp_port);
    ASSERT_TRUE(fwd.connected());
    ASSERT_TRUE(fwd.wait_listening(60s)) << log();
    int sent = 0;
    std::set<std::string> want;
    auto send_round = [&](int rounds) {
        for (int r = 0; r < rounds; ++r)
            for (int i = 0; i < kSensors; ++i, ++sent) {
                const auto fcnt = static_cast<std::uint32_t>(1 + sent / kSensors);
                const auto d = tmtest::abp::push_data(i, fcnt, static_cast<std::uint16_t>(sent + 1));
                ASSERT_TRUE(fwd.send(d));
                ASSERT_TRUE(fwd.ack_within(tmtest::WAIT_LIMIT_S * 1000))
                    << "uplink " << sent << " was not acknowledged";
                want.insert(tmtest::abp::name_of(i) + "|" + std::to_string(fcnt));
            }
    };
    auto save_label = [&](const std::string& label) {
        const auto r = tmtest::raw_request(
            port_, "POST", "/api/meta", {{"X-TM", "1"}, {"Content-Type", "application/json"}},
            Json{{"name", "load-0"}, {"label", label}}.dump());
        return r.status == 200 ? tollamere::core::parse_json(r.body) : Json(nullptr);
    };
    send_round(2);
    ASSERT_EQ(save_label("before")["ok"], true);
    const std::string meta_before = tmtest::read_file(data_ / "sensors_meta.json");
    disk_->fill();
    send_round(15);
    // A save through the dashboard on the full disk says it could not write; the old file stays.
    const Json refused = save_label("during");
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_NE(refused.value("error", "").find("cannot write"), std::string::npos) << refused.dump();
    EXPECT_EQ(tmtest::read_file(data_ / "sensors_meta.json"), meta_before);

    // The page's status names both stores, why, and what they hold.
    auto names_of = [](const Json& s) {
        std::set<std::string> out;
        const Json none = Json::array();
        if (s.is_object() && s.contains("status"))
            for (const auto& p : s["status"].value("stores", none))
                out.insert(p.value("store", ""));
        return out;
    };
    // Several spells are possible: a save that fails frees what it had written, and a store may
    // write a line into it before the disk is full again. Each store is seen while it holds.
    Json s;
    std::set<std::string> seen;
    std::string gw_error;
    EXPECT_TRUE(tmtest::eventually(
        [&] {
            s = summary();
            if (!s.is_object() || !s.contains("status")) return false;
            for (const auto& p : s["status"].value("stores", Json::array())) {
                const std::string store = p.value("store", "");
                if (p.value("error", "").find("No space left on device") == std::string::npos)
                    continue;
                if (store == "sensors_meta.json" || p.value("held", 0) > 0) seen.insert(store);
                if (store == "journal") gw_error = s["cfg"]["gw"].value("error", "");
            }
            return seen.count("journal") && seen.count("daily log") &&
                   seen.count("sensors_meta.json");
        },
        tmtest::WAIT_LIMIT))
        << s.dump();
    EXPECT_NE(gw_error.find("the uplink journal cannot write since"), std::string::npos)
        << s["cfg"]["gw"].dump();

    disk_->release();
    EXPECT_EQ(save_label("after")["ok"], true);
    ASSERT_TRUE(tmtest::eventually(
        [&] {
            s = summary();
            const auto n = names_of(s);
            return n.empty();
        },
        60s))
        << s.dump();
    EXPECT_EQ(s["cfg"]["gw"]["error"], "") << s["cfg"]["gw"].dump();
    program_->signal(SIGTERM);
    fwd.close();
    ASSERT_EQ(program_->exit_code(60s), 0) << log();

    std::set<std::string> journal;
    std::vector<long long> seqs;
    std::size_t torn = 0;
    for (const auto& e : fs::directory_iterator(data_ / "uplinks")) {
        std::ifstream f(e.path());
        for (std::string line; std::getline(f, line);) {
            Json j;
            try {
                j = Json::parse(line);
            } catch (const std::exception&) {
                ++torn;
                continue;
            }
            seqs.push_back(j["seq"].get<long long>());
            if (j.value("status", "") == "ok")
                journal.insert(j["sensor"].get<std::string>() + "|" +
                               std::to_string(j["fcnt"].get<long>()));
        }
    }
    std::set<std::string> csv;
    std::size_t csv_rows = 0;
    for (const auto& e : fs::directory_iterator(data_ / "daily")) {
        const auto rows = tollamere::core::csv_parse(tmtest::read_file(e.path()));
        for (std::size_t r = 1; r < rows.size(); ++r) {
            csv.insert(rows[r][1] + "|" + rows[r].back());
            ++csv_rows;
        }
    }
    EXPECT_EQ(torn, 0u) << "torn journal lines";
    EXPECT_TRUE(journal == want) << "journal: " << journal.size() << " of " << want.size();
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "journal lines out of order";
    EXPECT_EQ(std::set<long long>(seqs.begin(), seqs.end()).size(), seqs.size());
    EXPECT_TRUE(csv == want) << "csv: " << csv.size() << " of " << want.size();
    EXPECT_EQ(csv_rows, want.size());
    // The log says when each spell began and when it ended, not a line per uplink.
    const std::string said = log();
    for (const char* store : {"uplink journal:", "csv log:"}) {
        SCOPED_TRACE(store);
        const std::size_t stopped = count_of(said, std::string(store) + " cannot write");
        EXPECT_GE(stopped, 1u) << said;
        EXPECT_EQ(count_of(said, std::string(store) + " writing works again;"), stopped) << said;
        EXPECT_LT(count_of(said, store), 4 * stopped + 3) << said;
    }
}

// SIGTERM while the disk is still full: the stop does not wait for the disk, and what each
// store says it lost (in the log and on the console it was started from) is what its files are
// missing; the network server names the accepted frames whose counters reached no file.
TEST_F(FullDisk, AStopWhileTheDiskIsFullSaysWhatEachStoreLost) {
    constexpr int kSensors = 10;
    const int udp_port = tmtest::free_port();
    tmtest::write_file(data_ / "gateway.json", tmtest::abp::gateway_json(kSensors, udp_port));
    start();
    ASSERT_TRUE(serving()) << log();
    tmtest::abp::Forwarder fwd(udp_port);
    ASSERT_TRUE(fwd.connected());
    ASSERT_TRUE(fwd.wait_listening(60s)) << log();
    std::map<int, std::uint32_t> top;  // each sensor's last acknowledged frame counter
    int sent = 0;
    // One uplink of each sensor a round, rounds more than a second apart: the history keeps one
    // report a sensor and second, so each uplink is one report there.
    auto send_rounds = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kSensors; ++i, ++sent) {
                const auto fcnt = ++top[i];
                ASSERT_TRUE(fwd.send(
                    tmtest::abp::push_data(i, fcnt, static_cast<std::uint16_t>(sent + 1))));
                ASSERT_TRUE(fwd.ack_within(tmtest::WAIT_LIMIT_S * 1000))
                    << "uplink " << sent << " was not acknowledged";
            }
            std::this_thread::sleep_until(t0 + 1100ms);
        }
    };
    send_rounds(2);
    ASSERT_TRUE(tmtest::eventually([&] { return log().find("LoRaWAN") != std::string::npos; },
                                   tmtest::WAIT_LIMIT));
    disk_->fill();
    send_rounds(5);
    // The history has found that it cannot write, and its held figure follows the uplinks.
    Json s;
    EXPECT_TRUE(tmtest::eventually(
        [&] {
            s = summary();
            if (!s.is_object()) return false;
            for (const auto& p : s["status"].value("stores", Json::array()))
                if (p.value("store", "") == "history" && p.value("held", 0) > 0) return true;
            return false;
        },
        tmtest::WAIT_LIMIT))
        << s.dump();
    send_rounds(1);
    program_->signal(SIGTERM);
    ASSERT_EQ(program_->exit_code(60s), 0) << log();
    const std::string said = log();
    // The stop did not wait for a disk known to be full, so the exit's net never came into it.
    EXPECT_EQ(said.find("still to write; going on while they are written"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("not finished after"), std::string::npos) << said;
    disk_->release();

    std::map<std::string, std::int64_t> journal_top;
    std::size_t journal = 0;
    for (const auto& e : fs::directory_iterator(data_ / "uplinks")) {
        std::ifstream f(e.path());
        for (std::string line; std::getline(f, line);) {
            const Json j = Json::parse(line, nullptr, false);
            if (!j.is_object() || j.value("status", "") != "ok") continue;
            ++journal;
            auto& t = journal_top[j.value("sensor", "")];
            t = std::max<std::int64_t>(t, j.value("fcnt", std::int64_t{0}));
        }
    }
    std::size_t csv = 0;
    for (const auto& e : fs::directory_iterator(data_ / "daily"))
        csv += tollamere::core::csv_parse(tmtest::read_file(e.path())).size() - 1;
    const long long history = history_count(data_ / "history.db");
    const auto total = static_cast<std::size_t>(sent);
    ASSERT_LT(journal, total) << "the disk took every journal line: nothing shows";
    ASSERT_LT(history, sent) << "the disk took every history report: nothing shows";

    // The network server: the frames above what the session file and the journal hold.
    const Json sessions =
        tollamere::core::parse_json(fs::exists(data_ / "lorawan_sessions.json")
                                        ? tmtest::read_file(data_ / "lorawan_sessions.json")
                                        : std::string("{}"));
    std::size_t not_on_disk = 0;
    for (int i = 0; i < kSensors; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "abp:%08X", 0x26010000 + i);
        std::int64_t known = journal_top[tmtest::abp::name_of(i)];
        if (sessions.is_object() && sessions.contains(key))
            known = std::max(known, sessions[key].value("fcnt_up", std::int64_t{0}));
        not_on_disk += static_cast<std::size_t>(std::max<std::int64_t>(0, top[i] - known));
    }

    const std::string console = program_->output();
    const std::string want =
        "shutdown: lost at this stop (not written): " + std::to_string(total - journal) +
        " uplink journal records, " + std::to_string(total - csv) + " daily-log rows, " +
        std::to_string(sent - history) + " history readings; the frame counters of " +
        std::to_string(not_on_disk) + " accepted uplinks";
    EXPECT_NE(console.find(want), std::string::npos) << want << "\n" << console;
    EXPECT_NE(said.find(want), std::string::npos) << want << "\n" << said;
    // The session file's last document was tried once more at the stop, and is named as not
    // saved: the file holds what it held, which the count above goes by.
    const std::string not_saved = "shutdown: not saved at this stop (the disk refused them): ";
    const auto at = said.find(not_saved);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.substr(at, said.find('\n', at) - at).find("lorawan_sessions.json"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("history: stopping with " + std::to_string(sent - history) +
                        " readings not written"),
              std::string::npos)
        << said;
    if (not_on_disk > 0)
        EXPECT_NE(said.find("network server: stopping with the frame counters of " +
                            std::to_string(not_on_disk) + " accepted uplinks not on disk"),
                  std::string::npos)
            << not_on_disk << "\n"
            << said;
    else
        EXPECT_EQ(said.find("accepted uplinks not on disk"), std::string::npos) << said;
}

// Alarm limits a D22-LB reports while the disk is full are in effect at once, and the status
// names their file; once there is room the file gets them without another report, and the
// banner goes only then: the file holds what the program shows, after a stop right after the
// disk has room again and after the start that follows. The same for an alert setting changed
// meanwhile (in effect at once, though its save failed).
TEST_F(FullDisk, StateTheDiskRefusedReachesItsFileOnceThereIsRoom) {
    const int udp_port = tmtest::free_port();
    tmtest::write_file(data_ / "gateway.json", tmtest::abp::gateway_json(1, udp_port));
    start();
    ASSERT_TRUE(serving()) << log();
    auto fwd = std::make_unique<tmtest::abp::Forwarder>(udp_port);
    ASSERT_TRUE(fwd->connected());
    ASSERT_TRUE(fwd->wait_listening(60s)) << log();
    std::uint32_t fcnt = 0;
    auto report = [&](int low, int high) {
        ++fcnt;
        ASSERT_TRUE(fwd->send(tmtest::abp::push_data(0, fcnt, static_cast<std::uint16_t>(fcnt),
                                                     tmtest::abp::d22_alarm_settings(low, high))));
        ASSERT_TRUE(fwd->ack_within(tmtest::WAIT_LIMIT_S * 1000))
            << "uplink " << fcnt << " was not acknowledged";
    };
    auto limits = [](int low, int high) {
        return Json::array({Json{{"min", low}, {"max", high}}, Json{{"min", -10}, {"max", 35}}});
    };
    const Json none(nullptr);
    // What the program goes by, and what the file holds.
    auto shown = [&]() -> Json {
        const auto r = tmtest::raw_request(port_, "GET", "/api/gw");
        if (r.status != 200) return none;
        const Json j = tollamere::core::parse_json(r.body);
        const Json* s = tollamere::core::json_member(j["status"]["sensors"], "load-0");
        return s ? s->value("setpoints", none) : none;
    };
    auto on_disk = [&]() -> Json {
        const Json j =
            Json::parse(tmtest::read_file(data_ / "gateway_setpoints.json"), nullptr, false);
        return j.is_object() && j.contains("load-0") ? j["load-0"].value("probes", none) : none;
    };
    auto repeat_shown = [&]() -> Json {
        const auto r = tmtest::raw_request(port_, "GET", "/api/alerts/config");
        if (r.status != 200) return none;
        return tollamere::core::parse_json(r.body)["cfg"]["notify"].value("repeat_min", none);
    };
    auto repeat_on_disk = [&]() -> Json {
        const Json j = Json::parse(tmtest::read_file(data_ / "alerts.json"), nullptr, false);
        return j.is_object() && j.contains("notify") ? j["notify"].value("repeat_min", none) : none;
    };
    auto banner = [&] {
        std::set<std::string> out;
        const Json s = summary();
        if (s.is_object() && s.contains("status"))
            for (const auto& p : s["status"].value("stores", Json::array()))
                out.insert(p.value("store", ""));
        return out;
    };

    report(2, 20);
    ASSERT_TRUE(tmtest::eventually([&] { return on_disk() == limits(2, 20); }, tmtest::WAIT_LIMIT))
        << log();

    disk_->fill();
    report(5, 30);
    (void)tmtest::raw_request(port_, "POST", "/api/alerts/config",
                              {{"X-TM", "1"}, {"Content-Type", "application/json"}},
                              Json{{"notify", {{"repeat_min", 45}}}}.dump());
    std::set<std::string> named;
    EXPECT_TRUE(tmtest::eventually(
        [&] {
            named = banner();
            return named.count("gateway_setpoints.json") && named.count("alerts.json");
        },
        tmtest::WAIT_LIMIT))
        << tmtest::raw_request(port_, "GET", "/api/summary").body;
    EXPECT_EQ(shown(), limits(5, 30));
    EXPECT_EQ(repeat_shown(), 45);
    EXPECT_EQ(on_disk(), limits(2, 20));

    disk_->release();
    // No dashboard open meanwhile (no status requests): the program writes the files itself.
    EXPECT_TRUE(tmtest::eventually(
        [&] { return on_disk() == limits(5, 30) && repeat_on_disk() == 45; }, 60s))
        << log();
    EXPECT_TRUE(tmtest::eventually(
        [&] {
            named = banner();
            return !named.count("gateway_setpoints.json") && !named.count("alerts.json");
        },
        60s))
        << tmtest::raw_request(port_, "GET", "/api/summary").body;
    // The banner went because the files hold what the program goes by, with no new report.
    EXPECT_EQ(on_disk(), shown());
    EXPECT_EQ(on_disk(), limits(5, 30));
    EXPECT_EQ(repeat_on_disk(), repeat_shown());
    EXPECT_EQ(repeat_on_disk(), 45);

    // Refused again, and the stop comes right after the disk has room: it writes what is owed,
    // whether or not a recheck came first.
    disk_->fill();
    report(7, 25);
    EXPECT_TRUE(tmtest::eventually([&] { return banner().count("gateway_setpoints.json") > 0; },
                                   tmtest::WAIT_LIMIT));
    EXPECT_EQ(shown(), limits(7, 25));
    disk_->release();
    program_->signal(SIGTERM);
    fwd.reset();
    ASSERT_EQ(program_->exit_code(60s), 0) << log();
    EXPECT_EQ(on_disk(), limits(7, 25)) << log();
    EXPECT_EQ(repeat_on_disk(), 45);

    // The next start goes by what the files hold: what the program held when it stopped.
    start();
    ASSERT_TRUE(serving()) << log();
    EXPECT_TRUE(tmtest::eventually([&] { return shown() == limits(7, 25); }, tmtest::WAIT_LIMIT))
        << shown();
    EXPECT_EQ(repeat_shown(), 45);
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->exit_code(60s), 0) << log();
}

// A data disk whose inodes are used up, with space to spare: a save that needs a new file says
// that no file can be made there, not that the disk is full.
class NoInodes : public FullDisk {
protected:
    unsigned long long inodes() const override { return 400; }
};

TEST_F(NoInodes, ASaveSaysNoFileCanBeMadeThere) {
    start();
    ASSERT_TRUE(serving()) << log();
    ASSERT_GT(disk_->use_up_inodes(), 0);
    ASSERT_GT(disk_->free(), 8u << 20);
    const auto r = tmtest::raw_request(
        port_, "POST", "/api/meta", {{"X-TM", "1"}, {"Content-Type", "application/json"}},
        Json{{"name", "s-1"}, {"label", "Cold room"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(tollamere::core::parse_json(r.body)["ok"], false) << r.body;
    Json store;
    ASSERT_TRUE(tmtest::eventually(
        [&] {
            for (const auto& p : summary()["status"].value("stores", Json::array()))
                if (p.value("store", "") == "sensors_meta.json") store = p;
            return store.is_object();
        },
        tmtest::WAIT_LIMIT));
    const std::string error = store.value("error", "");
    EXPECT_NE(error.find("No new file can be made on the disk holding " + data_.string() +
                         ": it has no free inodes left"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("No space left on device"), std::string::npos) << error;
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->exit_code(60s), 0) << log();
}

}  // namespace
