#include "web/summary_rows.h"

#include <cmath>
#include <vector>

#include "alarms/stats.h"
#include "web/status_routes.h"

namespace tollamere::web {

SummaryRows::Pass SummaryRows::make(const registry::SensorTable& table,
                                    const alarms::AlarmContext& ctx, double now) {
    // The names first, in the table's order; each batch then finds its sensors again, so an
    // entry removed meanwhile is skipped and one added meanwhile waits for the next pass.
    std::vector<std::string> names;
    {
        std::lock_guard lk(table.lock);
        names.reserve(table.size());
        table.for_each([&](const registry::SensorEntry& e) {
            if (!e.hist.empty()) names.push_back(e.name);
        });
    }
    core::Json list = core::Json::array();
    std::vector<alarms::StatsRow> batch;
    batch.reserve(BATCH);
    for (std::size_t i = 0; i < names.size(); i += BATCH) {
        batch.clear();
        {
            std::lock_guard lk(table.lock);
            for (std::size_t k = i; k < names.size() && k < i + BATCH; ++k) {
                const registry::SensorEntry* e = table.find(names[k]);
                if (e && !e->hist.empty()) batch.push_back(alarms::stats(*e, now, ctx));
            }
        }
        // A row holds its own copies (values and metadata are shared, immutable blocks), so
        // its JSON is made with the table unlocked.
        for (const auto& row : batch)
            list.push_back(row.to_json());
    }
    Pass p;
    p.rows = list.size();
    p.rows_json = dump_api_lenient(list);
    p.now = now;
    return p;
}

const GzipHead* SummaryRows::Pass::gzip() const {
    std::call_once(gz_->once, [this] {
        std::string head;
        head.reserve(REPLY_HEAD.size() + rows_json.size());
        head.append(REPLY_HEAD).append(rows_json);
        gz_->head = gzip_head(head);
    });
    return gz_->head ? &*gz_->head : nullptr;
}

SummaryRows::Signature SummaryRows::signature() const {
    Signature sig;
    if (version_) sig.version = version_();
    std::lock_guard lk(table_.lock);
    sig.entries = table_.size();
    table_.for_each([&](const registry::SensorEntry& e) { sig.accepted += e.accepted; });
    return sig;
}

std::shared_ptr<const SummaryRows::Pass> SummaryRows::rows(double now, Clock::time_point arrived) {
    const Signature sig = signature();
    std::unique_lock lk(mu_);
    for (;;) {
        if (last_ && last_started_ >= arrived) return last_;
        if (last_ && std::abs(now - last_->now) <= REUSE_S &&
            (last_sig_ == sig ||
             (last_sig_.version == sig.version && last_started_ + FRESH >= arrived)))
            return last_;
        if (!running_) break;
        // A pass under way that began shortly before this request answers it too; an older
        // one must end before a new one starts, so that two passes never compete for the table.
        const bool join = running_started_ + SHARE >= arrived;
        const std::size_t gen = generation_;
        cv_.wait(lk, [&] { return generation_ != gen; });
        if (join && last_ && last_started_ + SHARE >= arrived) return last_;
    }
    running_ = true;
    running_started_ = Clock::now();
    const Clock::time_point started = running_started_;
    lk.unlock();

    std::shared_ptr<const Pass> result;
    try {
        result = std::make_shared<const Pass>(make(table_, ctx_, now));
    } catch (...) {
        lk.lock();
        running_ = false;
        ++generation_;
        cv_.notify_all();
        throw;
    }
    lk.lock();
    last_ = result;
    last_started_ = started;
    last_sig_ = sig;
    running_ = false;
    ++generation_;
    ++passes_;
    cv_.notify_all();
    return result;
}

std::size_t SummaryRows::passes() const {
    std::lock_guard lk(mu_);
    return passes_;
}

}  // namespace tollamere::web
