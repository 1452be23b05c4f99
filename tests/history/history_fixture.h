// Shared helpers of the history tests: a History on a scratch file, a log capture, and raw
// access to the file through a second connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "history/history.h"
#include "test_util.h"

namespace histtest {

// Collects log lines; wait_for() blocks until a line containing a text arrives.
class LogCapture {
public:
    LogCapture() { tollamere::core::set_log_sink(&LogCapture::sink, this); }
    ~LogCapture() { tollamere::core::set_log_sink(nullptr, nullptr); }
    bool wait_for(const std::string& part, double timeout_s = tmtest::WAIT_LIMIT_S) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                            [&] { return has(part); });
    }
    bool contains(const std::string& part) {
        std::lock_guard lk(mu_);
        return has(part);
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }

private:
    bool has(const std::string& part) const {
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    static void sink(std::string_view line, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        {
            std::lock_guard lk(self->mu_);
            self->lines_.emplace_back(line);
        }
        self->cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// A second, independent connection to the file (what another thread or program would hold).
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& p) {
        sqlite3_open(p.string().c_str(), &db_);
        sqlite3_busy_timeout(db_, 10000);
    }
    ~RawDb() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    // The rows of a query, each row's columns as text ("NULL" for null), joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            std::string r;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                if (c) r += "|";
                auto t = sqlite3_column_text(s, c);
                r += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(r);
        }
        sqlite3_finalize(s);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? "" : r[0];
    }

private:
    sqlite3* db_ = nullptr;
};

inline tollamere::history::HistoryReport rep(std::string sensor, std::int64_t ts,
                                             tollamere::history::Values v) {
    return {std::move(sensor), ts, std::move(v)};
}

// Unix time of a UTC calendar moment (tests use fixed, known instants).
inline std::int64_t utc(int y, int m, int d, int H = 0, int M = 0, int S = 0) {
    // days from civil (Howard Hinnant's algorithm)
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097LL + static_cast<long long>(doe) - 719468;
    return days * 86400 + H * 3600 + M * 60 + S;
}

}  // namespace histtest
