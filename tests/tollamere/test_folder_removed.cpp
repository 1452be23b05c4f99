// The built program as a packet forwarder's network server while its data folder is removed
// (rm -rf) or moved away (renamed) under it: every uplink acknowledged afterwards is in the
// journal, the daily log and the history made again at their paths, the status and the log say
// once that the journal's and the history's files went, the dashboard's routes answer, and a
// save through the dashboard makes its folder again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "abp_uplinks.h"
#include "core/csv.h"
#include "core/json_text.h"
#include "core/time_text.h"
#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tollamere::core::Json;

namespace {

using tmtest::count_of;

// "sensor|fcnt" of every "ok" record in the journal files under `data`.
std::set<std::string> journaled(const fs::path& data) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator e(data / "uplinks", ec), end; !ec && e != end; e.increment(ec)) {
        std::ifstream f(e->path());
        for (std::string line; std::getline(f, line);) {
            const Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.value("status", "") == "ok")
                out.insert(j["sensor"].get<std::string>() + "|" + std::to_string(j["fcnt"].get<long>()));
        }
    }
    return out;
}

// The same from the daily CSV logs under `data`.
std::set<std::string> logged(const fs::path& data) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator e(data / "logs", ec), end; !ec && e != end; e.increment(ec)) {
        if (e->path().extension() != ".csv") continue;
        const auto rows = tollamere::core::csv_parse(tmtest::read_file(e->path()));
        for (std::size_t r = 1; r < rows.size(); ++r) out.insert(rows[r][1] + "|" + rows[r].back());
    }
    return out;
}

// "sensor|local time" of every (sensor, second) in the history file at `db`, in the daily log's
// form of the time.
std::set<std::string> in_history(const fs::path& db) {
    std::set<std::string> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(c, "SELECT name, ts FROM rep JOIN sensors ON sid = id", -1, &s,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW)
                out.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) +
                           "|" + tollamere::core::local_time_text(
                                     static_cast<double>(sqlite3_column_int64(s, 1))));
        sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return out;
}

// "sensor|local time" of the daily logs' rows under the folders that are of the uplinks `of`.
std::set<std::string> logged_seconds(const std::vector<fs::path>& folders,
                                     const std::set<std::string>& of) {
    std::set<std::string> out;
    for (const auto& data : folders) {
        std::error_code ec;
        for (fs::directory_iterator e(data / "logs", ec), end; !ec && e != end; e.increment(ec)) {
            if (e->path().extension() != ".csv") continue;
            const auto rows = tollamere::core::csv_parse(tmtest::read_file(e->path()));
            for (std::size_t r = 1; r < rows.size(); ++r)
                if (of.count(rows[r][1] + "|" + rows[r].back()))
                    out.insert(rows[r][1] + "|" + rows[r][0].substr(0, 19));
        }
    }
    return out;
}

TEST(DataFolderGone, UplinksAfterTheDataFolderWentAreAllInTheFilesMadeAgain) {
    constexpr int kSensors = 10;
    const fs::path scratch = tmtest::scratch_dir();
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed" : "removed");
        const fs::path dir = scratch / (renamed ? "renamed" : "removed");
        const fs::path data = dir / "data", moved = dir / "data.moved";
        fs::create_directories(data);
        const int port = tmtest::free_port(), udp_port = tmtest::free_port();
        tmtest::write_file(data / "settings.ini", "[app]\nweb_port = " + std::to_string(port) +
                                                      "\nkeep_pc_awake = no\n");
        tmtest::write_file(data / "gateway.json", tmtest::abp::gateway_json(kSensors, udp_port));
        std::optional<tmtest::ProgramProcess> program;
        program.emplace(TM_TOLLAMERE_BIN, tmtest::ProgramRun{.data = data,
                                                             .args = {"--no-browser"},
                                                             .console = dir / "console.txt"});
        const std::string log_file = (data / "logs" / "tollamere.log").string();
        auto log = [&] { return tmtest::read_file(log_file); };
        ASSERT_TRUE(tmtest::eventually(
            [&] { return tmtest::raw_request(port, "GET", "/api/prefs").status == 200; }, 60s))
            << log();
        tmtest::abp::Forwarder fwd(udp_port);
        ASSERT_TRUE(fwd.connected());
        ASSERT_TRUE(fwd.wait_listening(60s)) << log();

        int sent = 0;
        std::set<std::string> want;
        auto send_round = [&](int rounds) {
            for (int r = 0; r < rounds; ++r)
                for (int i = 0; i < kSensors; ++i, ++sent) {
                    const auto fcnt = static_cast<std::uint32_t>(1 + sent / kSensors);
                    ASSERT_TRUE(fwd.send(tmtest::abp::push_data(i, fcnt, static_cast<std::uint16_t>(sent + 1))));
                    ASSERT_TRUE(fwd.ack_within(20000)) << "uplink " << sent << " was not acknowledged";
                    want.insert(tmtest::abp::name_of(i) + "|" + std::to_string(fcnt));
                }
        };
        send_round(2);
        ASSERT_TRUE(tmtest::eventually([&] { return journaled(data).size() == want.size(); },
                                       tmtest::WAIT_LIMIT));
        const std::set<std::string> before = want;
        if (renamed)
            fs::rename(data, moved);
        else
            fs::remove_all(data);
        want.clear();
        send_round(3);

        // The routes answer; none with an empty 500.
        Json s;
        for (const char* path : {"/api/summary", "/api/alerts"}) {
            SCOPED_TRACE(path);
            const auto r = tmtest::raw_request(port, "GET", path);
            const Json j = Json::parse(r.body, nullptr, false);
            EXPECT_TRUE(j.is_object()) << r.status << " " << r.body.substr(0, 200);
            if (r.status != 200 && j.is_object()) {
                EXPECT_EQ(j.value("ok", true), false) << r.body;
            }
        }
        // The status names the journal and why, once it has looked (at most a second).
        std::string said;
        EXPECT_TRUE(tmtest::eventually(
            [&] {
                const auto r = tmtest::raw_request(port, "GET", "/api/summary");
                s = Json::parse(r.body, nullptr, false);
                if (!s.is_object() || !s.contains("status")) return false;
                for (const auto& p : s["status"].value("stores", Json::array()))
                    if (p.value("store", "") == "journal") said = p.value("error", "");
                return !said.empty();
            },
            tmtest::WAIT_LIMIT))
            << s.dump();
        EXPECT_NE(said.find("was removed or replaced while in use"), std::string::npos) << said;
        // So does the history's, once its writer has written a batch after the folder went.
        std::string hist_said;
        EXPECT_TRUE(tmtest::eventually(
            [&] {
                const auto r = tmtest::raw_request(port, "GET", "/api/summary");
                const Json j = Json::parse(r.body, nullptr, false);
                if (!j.is_object() || !j.contains("status")) return false;
                for (const auto& p : j["status"].value("stores", Json::array()))
                    if (p.value("store", "") == "history") hist_said = p.value("error", "");
                return !hist_said.empty();
            },
            tmtest::WAIT_LIMIT));
        EXPECT_NE(hist_said.find("history.db was removed or replaced while in use"),
                  std::string::npos)
            << hist_said;
        // Uplinks after the stores have looked (the status shows it) go to the files at their
        // paths, the daily log's too.
        const std::set<std::string> soon_after = want;
        // The daily log looks up its file's path at most once a second, at a row.
        std::this_thread::sleep_for(1100ms);
        send_round(1);
        std::set<std::string> late;
        std::set_difference(want.begin(), want.end(), soon_after.begin(), soon_after.end(),
                            std::inserter(late, late.end()));
        // A save through the dashboard makes its folder again.
        const auto saved = tmtest::raw_request(
            port, "POST", "/api/meta", {{"X-TM", "1"}, {"Content-Type", "application/json"}},
            Json{{"name", "load-0"}, {"label", "after"}}.dump());
        const Json saved_j = Json::parse(saved.body, nullptr, false);
        EXPECT_TRUE(saved_j.is_object() && saved_j.value("ok", false)) << saved.body;
        EXPECT_NE(tmtest::read_file(data / "sensors_meta.json").find("after"), std::string::npos);

        program->signal(SIGTERM);
        fwd.close();
        ASSERT_EQ(program->exit_code(60s), 0) << log();
        // Every uplink acknowledged after the folder went is in the journal and the daily log at
        // their paths; those before are where the folder went (or gone with it).
        const auto in_journal = journaled(data);
        for (const auto& w : want) EXPECT_TRUE(in_journal.count(w)) << "journal lacks " << w;
        // The daily log's rows of the first second after a move went with the moved folder.
        const auto in_csv = logged(data), moved_csv = logged(moved);
        for (const auto& w : soon_after)
            EXPECT_TRUE(in_csv.count(w) || moved_csv.count(w)) << "daily logs lack " << w;
        for (const auto& w : late) EXPECT_TRUE(in_csv.count(w)) << "daily log lacks " << w;
        if (renamed)
            for (const auto& b : before) EXPECT_TRUE(journaled(moved).count(b)) << "moved journal lacks " << b;
        EXPECT_EQ(count_of(log(), "uplink journal: " + (data / "uplinks").string()), 1u) << log();
        // The history is at its path again, with its schema, and holds a report for each
        // (sensor, second) of the uplinks acknowledged after the folder went, whichever daily
        // log holds their rows.
        const auto hist = in_history(data / "history.db");
        const auto seconds = logged_seconds({data, moved}, want);
        EXPECT_FALSE(seconds.empty());
        for (const auto& w : seconds) EXPECT_TRUE(hist.count(w)) << "history lacks " << w;
        EXPECT_EQ(count_of(log(), "history: " + (data / "history.db").string() +
                                      " was removed or replaced while in use"),
                  1u)
            << log();
        EXPECT_NE(log().find("was removed or replaced while in use"), std::string::npos) << log();
    }
}

}  // namespace
