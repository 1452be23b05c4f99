// The built program as a packet forwarder's network server while its data folder is removed
// (rm -rf) or moved away (renamed) under it: every uplink acknowledged afterwards is in the
// journal, the daily log and the history made again at their paths, the log says once that the
// journal's and the history's files went, the status notes it as stores that write (none is
// said to be one that cannot), the dashboard's routes answer, and a save through the dashboard
// makes its folder again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The summary's JSON ({"status": {}} while it does not answer with one).
Json summary(int port) {
    const auto r = tmtest::raw_request(port, "GET", "/api/summary");
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("status") && j["status"].is_object()) return j;
    return Json{{"status", Json::object()}};
}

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
                    ASSERT_TRUE(fwd.ack_within(tmtest::WAIT_LIMIT_S * 1000))
                        << "uplink " << sent << " was not acknowledged";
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
        // The status notes that the journal's file went and was made again, once it has looked
        // (at most a second), and so does the history's, once its writer has written a batch
        // after the folder went: as stores that write, not as failures.
        auto note_of = [&](const std::string& store) {
            std::string said;
            EXPECT_TRUE(tmtest::eventually(
                [&] {
                    s = summary(port);
                    for (const auto& n : s["status"].value("store_notes", Json::array()))
                        if (n.value("store", "") == store) said = n.value("note", "");
                    return !said.empty();
                },
                tmtest::WAIT_LIMIT))
                << store << ": " << s["status"].dump();
            return said;
        };
        const std::string said = note_of("journal");
        EXPECT_NE(said.find((data / "uplinks").string()), std::string::npos) << said;
        EXPECT_NE(said.find("was removed or replaced while in use; the journal writes to it again"),
                  std::string::npos)
            << said;
        const std::string hist_said = note_of("history");
        EXPECT_NE(hist_said.find("history.db was removed or replaced while in use; the history "
                                 "writes to it again"),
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
        // Every store writes, so none is said to be one that cannot, once the files hold what
        // was sent (measured in them) and the status has been asked since.
        EXPECT_TRUE(tmtest::eventually(
            [&] {
                const auto j = journaled(data);
                return std::includes(j.begin(), j.end(), want.begin(), want.end());
            },
            tmtest::WAIT_LIMIT));
        EXPECT_TRUE(tmtest::eventually(
            [&] {
                s = summary(port);
                return s["status"].value("stores", Json::array()) == Json::array();
            },
            tmtest::WAIT_LIMIT))
            << s["status"].dump();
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
        if (renamed) {
            for (const auto& b : before) EXPECT_TRUE(journaled(moved).count(b)) << "moved journal lacks " << b;
        }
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

// The data folder that cannot be looked into for a few seconds (its mode taken away, as a
// permission refused for a moment, a failing card or a stale network share would) is no
// removal: the stores go on writing into the files they hold open, every record is in the
// journal once and its numbers rise through the files (a logger's route and the halving search
// rely on it), every reading in the daily log once, and nothing says a file went or a store
// cannot write. The program runs held to the files' modes as any user is.
TEST(DataFolderGone, AFolderThatCannotBeLookedIntoForAMomentIsNoRemoval) {
    constexpr int kSensors = 10;
    const fs::path dir = tmtest::scratch_dir(), data = dir / "data";
    fs::create_directories(data);
    const int port = tmtest::free_port(), udp_port = tmtest::free_port();
    tmtest::write_file(data / "settings.ini",
                       "[app]\nweb_port = " + std::to_string(port) + "\nkeep_pc_awake = no\n");
    tmtest::write_file(data / "gateway.json", tmtest::abp::gateway_json(kSensors, udp_port));
    std::vector<std::string> args = {"--no-browser"};
    std::string program = TM_TOLLAMERE_BIN;
    if (::geteuid() == 0) {
        args.insert(args.begin(), {"--bounding-set", "-dac_override,-dac_read_search", program});
        program = "/usr/bin/setpriv";
    }
    tmtest::ProgramProcess run(
        program, tmtest::ProgramRun{.data = data, .args = args, .console = dir / "console.txt"});
    auto log = [&] { return tmtest::read_file(data / "logs" / "tollamere.log"); };
    ASSERT_TRUE(tmtest::eventually(
        [&] { return tmtest::raw_request(port, "GET", "/api/prefs").status == 200; }, 60s))
        << log();
    tmtest::abp::Forwarder fwd(udp_port);
    ASSERT_TRUE(fwd.connected());
    ASSERT_TRUE(fwd.wait_listening(60s)) << log();

    int sent = 0;
    std::set<std::string> want;
    auto send_round = [&](std::chrono::milliseconds gap) {
        for (int i = 0; i < kSensors; ++i, ++sent) {
            const auto fcnt = static_cast<std::uint32_t>(1 + sent / kSensors);
            ASSERT_TRUE(
                fwd.send(tmtest::abp::push_data(i, fcnt, static_cast<std::uint16_t>(sent + 1))));
            ASSERT_TRUE(fwd.ack_within(tmtest::WAIT_LIMIT_S * 1000))
                << "uplink " << sent << " was not acknowledged";
            want.insert(tmtest::abp::name_of(i) + "|" + std::to_string(fcnt));
            std::this_thread::sleep_for(gap);
        }
    };
    send_round(0ms);
    ASSERT_TRUE(tmtest::eventually([&] { return journaled(data).size() == want.size(); },
                                   tmtest::WAIT_LIMIT));
    // Closed for about three seconds, with uplinks coming in: the stores look at their paths at
    // most once a second, so each looks while it cannot see.
    ASSERT_EQ(::chmod(data.c_str(), 0), 0);
    send_round(300ms);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    std::this_thread::sleep_for(1500ms);  // a look at each path once it can be seen again
    send_round(0ms);
    ASSERT_TRUE(tmtest::eventually([&] { return journaled(data).size() == want.size(); },
                                   tmtest::WAIT_LIMIT));
    Json s = summary(port);
    EXPECT_TRUE(tmtest::eventually(
        [&] {
            s = summary(port);
            for (const auto& p : s["status"].value("stores", Json::array()))
                if (p.value("store", "") == "journal" || p.value("store", "") == "daily log" ||
                    p.value("store", "") == "history")
                    return false;
            return true;
        },
        tmtest::WAIT_LIMIT))
        << s["status"].dump();
    EXPECT_EQ(s["status"].value("store_notes", Json::array()), Json::array()) << s["status"].dump();
    run.signal(SIGTERM);
    fwd.close();
    ASSERT_EQ(run.exit_code(60s), 0) << log();

    // The journal as a logger reads it: its day files in order, each record once, numbers rising.
    std::vector<std::int64_t> seqs;
    std::multiset<std::string> records;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(data / "uplinks"))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            const Json j = Json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            seqs.push_back(j["seq"].get<std::int64_t>());
            if (j.value("status", "") == "ok")
                records.insert(j["sensor"].get<std::string>() + "|" +
                               std::to_string(j["fcnt"].get<long>()));
        }
    }
    for (std::size_t i = 1; i < seqs.size(); ++i)
        EXPECT_LT(seqs[i - 1], seqs[i]) << "the journal's numbers go back at line " << i + 1;
    EXPECT_EQ(records.size(), want.size());
    for (const auto& w : want)
        EXPECT_EQ(records.count(w), 1u) << w;
    // The daily log: each reading once.
    std::multiset<std::string> rows;
    for (const auto& e : fs::directory_iterator(data / "logs")) {
        if (e.path().extension() != ".csv") continue;
        const auto csv = tollamere::core::csv_parse(tmtest::read_file(e.path()));
        for (std::size_t r = 1; r < csv.size(); ++r)
            rows.insert(csv[r][1] + "|" + csv[r].back());
    }
    EXPECT_EQ(rows.size(), want.size());
    for (const auto& w : want)
        EXPECT_EQ(rows.count(w), 1u) << w;
    // The history in the file it had, each (sensor, second) of them (SQLite itself may find
    // the folder closed and fail a write meanwhile: what it could not write it writes later).
    const auto hist = in_history(data / "history.db");
    const auto seconds = logged_seconds({data}, want);
    EXPECT_FALSE(seconds.empty());
    for (const auto& w : seconds)
        EXPECT_TRUE(hist.count(w)) << "history lacks " << w;
    const std::string said = log();
    for (const char* none :
         {"was removed or replaced", "uplink journal: cannot write", "csv log: cannot write",
          "history: the folder", "was missing and is made again"})
        EXPECT_EQ(said.find(none), std::string::npos) << none << "\n" << said;
}

}  // namespace
