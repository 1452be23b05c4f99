// The built program as the network server of a packet forwarder on loopback: ABP uplinks of many
// sensors sent as fast as it acknowledges them, then SIGTERM right after the last PUSH_ACK. An
// acknowledged uplink has its frame counter taken (a resend would be refused as old), so each one
// must be in the uplink journal, the daily CSV log and the history when the process has ended.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/csv.h"
#include "core/json_text.h"
#include "core/time_text.h"
#include "abp_uplinks.h"
#include "loopback.h"
#include "lorawan/frame_crypto.h"
#include "lorawan/pf_protocol.h"
#include "program_process.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace lw = tollamere::lorawan;
using namespace std::chrono_literals;
using tmtest::abp::name_of;
using tmtest::abp::push_data;

namespace {

constexpr int kSensors = 300;
constexpr int kUplinks = 3000;
// Datagrams sent and not yet acknowledged: enough to keep the receive thread always busy, few
// enough for any socket buffer (nothing is dropped, so every uplink sent is acknowledged).
constexpr int kWindow = 64;

std::set<std::string> history_rows(const fs::path& db) {
    std::set<std::string> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(c);
        return out;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT s.name, r.ts FROM rep r JOIN sensors s ON s.id = r.sid", -1,
                           &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW)
            out.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) + std::string("|") +
                       tollamere::core::local_time_text(static_cast<double>(sqlite3_column_int64(s, 1))));
    sqlite3_finalize(s);
    sqlite3_close(c);
    return out;
}

TEST(StopUnderLoad, EveryAcknowledgedUplinkIsInTheJournalTheLogAndTheHistory) {
    const fs::path dir = tmtest::scratch_dir();
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const int web_port = tmtest::free_port();
    const int udp_port = tmtest::free_port();
    tmtest::write_file(data / "settings.ini", "[app]\nweb_port = " + std::to_string(web_port) +
                                                  "\nkeep_pc_awake = no\nmax_sensors = 1000\n");
    tmtest::write_file(data / "gateway.json", tmtest::abp::gateway_json(kSensors, udp_port));
    // A one-second exit net stands for a machine far slower than the one the net was sized on
    // (a small box, this sanitizer build on a busy machine): the exit goes on while the accepted
    // uplinks and their readings are still being written.
    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, {.data = data,
                                                      .args = {"--no-browser"},
                                                      .console = dir / "console.txt",
                                                      .env = {"TM_EXIT_NET_S=1"}});

    tmtest::abp::Forwarder fwd(udp_port);
    ASSERT_TRUE(fwd.connected());
    ASSERT_TRUE(fwd.wait_listening(60s)) << program.log();

    std::vector<std::vector<std::uint8_t>> all;
    for (int n = 0; n < kUplinks; ++n)
        all.push_back(push_data(n % kSensors, static_cast<std::uint32_t>(1 + n / kSensors),
                                static_cast<std::uint16_t>(n + 1)));
    int sent = 0, acked = 0;
    while (acked < kUplinks) {
        while (sent < kUplinks && sent - acked < kWindow) {
            ASSERT_TRUE(fwd.send(all[sent]));
            ++sent;
        }
        ASSERT_TRUE(fwd.ack_within(20000)) << "uplink " << acked << " was not acknowledged";
        ++acked;
    }
    program.signal(SIGTERM);
    fwd.close();
    ASSERT_EQ(program.exit_code(120s), 0) << program.log();

    std::set<std::string> sent_set;
    for (int n = 0; n < kUplinks; ++n)
        sent_set.insert(name_of(n % kSensors) + "|" + std::to_string(1 + n / kSensors));

    std::set<std::string> journal;
    for (const auto& e : fs::directory_iterator(data / "uplinks")) {
        std::ifstream f(e.path());
        for (std::string line; std::getline(f, line);) {
            const auto j = tollamere::core::Json::parse(line);
            if (j.value("status", "") == "ok")
                journal.insert(j["sensor"].get<std::string>() + "|" + std::to_string(j["fcnt"].get<long>()));
        }
    }
    std::set<std::string> csv, csv_seconds;
    for (const auto& e : fs::directory_iterator(data / "logs")) {
        if (e.path().extension() != ".csv") continue;
        const auto rows = tollamere::core::csv_parse(tmtest::read_file(e.path()));
        for (std::size_t r = 1; r < rows.size(); ++r) {
            if (rows[r].size() < 3) continue;
            csv.insert(rows[r][1] + "|" + rows[r].back());
            csv_seconds.insert(rows[r][1] + "|" + rows[r][0]);
        }
    }
    EXPECT_EQ(journal.size(), sent_set.size()) << program.log();
    EXPECT_TRUE(journal == sent_set) << "journal";
    EXPECT_TRUE(csv == sent_set) << "csv: " << csv.size() << " of " << sent_set.size();
    // The history keeps one report a sensor a second: the CSV's (sensor, second) pairs.
    const auto hist = history_rows(data / "history.db");
    EXPECT_TRUE(hist == csv_seconds) << "history: " << hist.size() << " of " << csv_seconds.size();
}

}  // namespace
