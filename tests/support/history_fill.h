// A history file filled straight through SQL, far faster than recording reading by reading:
// for benchmark fixtures of a year or more (a fixture, not a measurement). Each sensor's
// readings come in time order; the hourly rows are summed in memory as the history sums them.
//
//   {
//       HistoryFill fill(path);           // makes the schema, then one transaction
//       fill.sensor("T0");
//       fill.add(ts, {{"temp_f", 70.1}});  // ... in time order
//   }                                     // commits
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "history/history.h"

namespace tmtest {

class HistoryFill {
public:
    explicit HistoryFill(const std::filesystem::path& path) {
        { tollamere::history::History schema(path); }
        sqlite3_open(path.string().c_str(), &db_);
        sqlite3_exec(db_, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO sensors(id, name) VALUES (?,?)", -1, &sen_, nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO rep VALUES (?,?,?)", -1, &rep_, nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO hourly VALUES (?,?,?,?,?,?,?)", -1, &hour_, nullptr);
    }
    HistoryFill(const HistoryFill&) = delete;
    HistoryFill& operator=(const HistoryFill&) = delete;
    ~HistoryFill() {
        flush_hour();
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        for (auto st : {rep_, hour_, sen_}) sqlite3_finalize(st);
        sqlite3_close(db_);
    }

    // The next sensor (ids 1, 2, ... in call order); its readings follow.
    void sensor(const std::string& name) {
        flush_hour();
        ++id_;
        sqlite3_bind_int(sen_, 1, id_);
        sqlite3_bind_text(sen_, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(sen_);
        sqlite3_reset(sen_);
    }

    // One reading of the current sensor, later than the one before.
    void add(std::int64_t ts, const tollamere::history::Values& v) {
        if (ts / 3600 != cur_hour_) {
            flush_hour();
            cur_hour_ = ts / 3600;
        }
        for (const auto& [k, x] : v) {
            auto& a = agg_[k];
            ++a.n;
            a.s += x;
            a.mn = std::min(a.mn, x);
            a.mx = std::max(a.mx, x);
        }
        const std::string text = tollamere::history::report_text(v);
        sqlite3_bind_int(rep_, 1, id_);
        sqlite3_bind_int64(rep_, 2, ts);
        sqlite3_bind_text(rep_, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(rep_);
        sqlite3_reset(rep_);
    }

private:
    void flush_hour() {
        for (const auto& [k, a] : agg_) {
            sqlite3_bind_int(hour_, 1, id_);
            sqlite3_bind_int64(hour_, 2, cur_hour_);
            sqlite3_bind_text(hour_, 3, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(hour_, 4, a.n);
            sqlite3_bind_double(hour_, 5, a.s);
            sqlite3_bind_double(hour_, 6, a.mn);
            sqlite3_bind_double(hour_, 7, a.mx);
            sqlite3_step(hour_);
            sqlite3_reset(hour_);
        }
        agg_.clear();
        cur_hour_ = -1;
    }

    struct Agg {
        int n = 0;
        double s = 0, mn = 1e300, mx = -1e300;
    };
    sqlite3* db_ = nullptr;
    sqlite3_stmt *sen_ = nullptr, *rep_ = nullptr, *hour_ = nullptr;
    int id_ = 0;
    std::int64_t cur_hour_ = -1;
    std::map<std::string, Agg> agg_;
};

}  // namespace tmtest
