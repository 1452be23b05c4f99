/*
 * One background thread runs the CSV import once and then loops over pruning, while mu_, cv_ and
 * first_done_ tell waiting threads when the first round is over.
 */
#include "history/history_import.h"

#include <pthread.h>

#include <chrono>

#include "core/log.h"
#include "registry/csv_log.h"

namespace tollamere::history {

void HistoryImport::start() {
    // Assigning over a running jthread would stop and join it, so a second call changes nothing.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void HistoryImport::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
}

bool HistoryImport::wait_first_pass(double timeout_s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return first_done_; });
}

void HistoryImport::run(std::stop_token st) {
    pthread_setname_np(pthread_self(), "history-import");
    if (!(cfg_.status && cfg_.status->demo.load())) {
        try {
            std::vector<std::string> cols = cfg_.log_cols;
            if (cols.empty()) cols.assign(registry::LOG_COLS.begin(), registry::LOG_COLS.end());
            hist_.import_csv(cfg_.log_folder, cols);
        } catch (const std::exception& e) {
            core::logf("history import: {}", e.what());
        }
    }
    bool first = true;
    while (!st.stop_requested()) {
        try {
            // Without a keep_days callback the value is 0, which prune() takes as keep everything.
            double keep = cfg_.keep_days ? cfg_.keep_days() : 0;
            hist_.prune(keep);
        } catch (const std::exception& e) {
            core::logf("history prune: {}", e.what());
        }
        std::unique_lock lk(mu_);
        // Reached even when the import or the pruning threw, so waiters learn that the pass ended,
        // not that it succeeded.
        if (first) {
            first = false;
            first_done_ = true;
            cv_.notify_all();
        }
        // The predicate stays false, so notifications cannot cut the pause short; only the timeout
        // or a stop request ends it.
        cv_.wait_for(lk, st, std::chrono::duration<double>(cfg_.prune_every_s),
                     [] { return false; });
    }
}

}  // namespace tollamere::history
