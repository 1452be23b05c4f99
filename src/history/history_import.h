// The "history-import" service: once at start it brings the daily CSV logs that the history has
// not seen into it (not in demo mode), then prunes the history once a day by the user's keep-days
// setting. The composition root creates it after the data intake has begun and stops it at exit.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_context.h"
#include "history/history.h"

namespace tollamere::history {

class HistoryImport {
public:
    struct Config {
        std::filesystem::path log_folder;      // the data folder joined with log_dir
        std::vector<std::string> log_cols;     // the log's value columns; empty: LOG_COLS
        const core::Status* status = nullptr;  // its demo flag turns the import off
        // The current keep-days setting (see keep_days_from); asked before every pruning.
        std::function<double()> keep_days;
        double prune_every_s = 86400;
    };

    HistoryImport(History& hist, Config cfg) : hist_(hist), cfg_(std::move(cfg)) {}
    ~HistoryImport() { stop(); }
    HistoryImport(const HistoryImport&) = delete;
    HistoryImport& operator=(const HistoryImport&) = delete;

    void start();
    void stop();
    // Waits until the import and the first pruning are over; true when they are.
    bool wait_first_pass(double timeout_s);

private:
    void run(std::stop_token st);

    History& hist_;
    Config cfg_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool first_done_ = false;
    std::jthread thread_;
};

}  // namespace tollamere::history
