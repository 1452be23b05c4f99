// History, third job: the import of the daily CSV logs and the pruning by age.
#include <cmath>
#include <map>
#include <set>

#include "core/log.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "history/history.h"
#include "history/history_internal.h"
#include "registry/log_reader.h"

namespace tollamere::history {
using namespace detail;

namespace {

// Removes from a file's batch each report whose (sensor, second) a later report at one of the
// positions `taking` (ascending) takes.
void drop_taken(std::vector<HistoryReport>& batch, const std::vector<std::size_t>& taking) {
    std::map<std::pair<std::string_view, std::int64_t>, std::size_t> last;
    std::vector<bool> dropped(batch.size(), false);
    std::size_t next = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const bool takes = next < taking.size() && taking[next] == i;
        if (takes) ++next;
        auto [it, fresh] = last.try_emplace({batch[i].sensor, batch[i].ts}, i);
        if (fresh) continue;
        if (takes) {
            dropped[it->second] = true;
            it->second = i;
        }
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!dropped[i]) {
            if (out != i) batch[out] = std::move(batch[i]);
            ++out;
        }
    batch.resize(out);
}

// Whether two reports agree on every value both hold (the history keeps numbers to four places).
bool same_reading(const Values& a, const Values& b) {
    for (const auto& [k, v] : a)
        for (const auto& [k2, w] : b)
            if (k == k2 && !(std::fabs(v - w) <= 1e-4 + 1e-9 * std::fabs(v))) return false;
    return true;
}

// A report that takes its second replaces the one the history holds there only when that one is
// another reading (stamped while the clock ran ahead; the live path's own choice was lost with
// its queue at a kill). The same reading, stored live, stays: it has values the log has no
// column for.
void keep_same_held(Db& d, std::vector<HistoryReport>& batch) {
    Values vals;
    for (HistoryReport& r : batch) {
        if (!r.takes_second) continue;
        Stmt held(d,
                  "SELECT r.v FROM rep r JOIN sensors s ON s.id = r.sid WHERE s.name = ? AND "
                  "r.ts = ?");
        held.bind(1, std::string_view(r.sensor)).bind(2, r.ts);
        if (!held.step()) continue;
        parse_report_text_into(held.text(0), vals);
        if (same_reading(r.values, vals)) r.takes_second = false;
    }
}

}  // namespace

History::ImportResult History::import_csv(const std::filesystem::path& folder,
                                          const std::vector<std::string>& log_cols) {
    ImportResult res;
    Db& d = db();
    // A file's transaction touches the pages of every sensor it holds; with the default page
    // cache they are spilled and read back over and over. A larger cache for the import alone,
    // given back when it is done. Its commits need not wait for the disk either: a file whose
    // rows a power cut takes back is read again at the next start (its mark goes with them).
    int sync_before = 2;
    {
        Stmt q(d, "PRAGMA synchronous");
        if (q.step()) sync_before = static_cast<int>(q.i64(0));
    }
    d.exec("PRAGMA cache_size=-65536; PRAGMA synchronous=NORMAL");
    struct Restore {
        Db& d;
        int sync;
        ~Restore() {
            const std::string sql =
                "PRAGMA cache_size=-2000; PRAGMA synchronous=" + std::to_string(sync);
            sqlite3_exec(d.handle(), sql.c_str(), nullptr, nullptr, nullptr);
        }
    } restore{d, sync_before};
    std::set<std::string> done;
    {
        Stmt s(d, "SELECT k FROM meta WHERE k LIKE 'csv:%'");
        while (s.step())
            done.emplace(s.text(0));
    }
    const std::string today_name = "tollamere_" + core::local_date_text(now()) + ".csv";

    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 14 && name.starts_with("tollamere_") && name.ends_with(".csv"))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.string() < b.string(); });

    for (const auto& path : files) {
        const std::string name = path.filename().string();
        const std::string mark = "csv:" + name;
        if (done.count(mark)) continue;
        std::vector<HistoryReport> batch;
        {
            std::error_code size_ec;
            const auto bytes = std::filesystem::file_size(path, size_ec);
            if (!size_ec) batch.reserve(static_cast<std::size_t>(bytes / 96));  // rows of ~100 B
        }
        // The columns of `log_cols` found in this file's header, looked up once per header.
        const registry::LogColumns* seen = nullptr;
        std::vector<std::pair<std::size_t, const std::string*>> value_cols;
        // Rows that arrived after this PC's clock was set back take the second of a row of this
        // file stamped ahead, as the live path and the reload choose (reports already held
        // stay: they are the same readings, stored by the live path).
        registry::ArrivalOrder arrivals;
        std::vector<std::size_t> taking;
        const registry::LogReadResult got = registry::read_daily_log(
            path, [&](const registry::LogColumns& cols, const registry::LogRow& row) {
                if (seen != &cols) {
                    seen = &cols;
                    value_cols.clear();
                    for (const auto& col : log_cols)
                        if (auto at = cols.find(col); at != registry::LogColumns::NONE)
                            value_cols.emplace_back(at, &col);
                }
                const std::string_view* flags = row.cell(cols.flags);
                const bool takes = !(flags && flags->find("stored") != std::string_view::npos) &&
                                   arrivals.takes_second(row.ts);
                // A row without a sensor cannot be stored under any name.
                const std::string_view* sensor = row.cell(cols.sensor);
                if (!sensor || sensor->empty()) return;
                if (takes) taking.push_back(batch.size());
                HistoryReport& r = batch.emplace_back();
                r.sensor.assign(*sensor);
                r.takes_second = takes;
                r.ts = static_cast<std::int64_t>(std::floor(row.ts));
                r.values.reserve(value_cols.size() + 2);
                for (const auto& [c, col] : value_cols)
                    if (auto v = registry::log_number(row.cells[c]))
                        r.values.emplace_back(*col, *v);
                if (auto c = row.cell(cols.rssi))
                    if (auto v = registry::log_number(*c)) put(r.values, "rssi", *v);
                if (auto c = row.cell(cols.snr))
                    if (auto v = registry::log_number(*c)) put(r.values, "snr", *v);
            });
        if (!got.error.empty()) {
            core::logf("history import {} {}", path.string(), got.error);
            ++res.failed;
            continue;
        }
        if (got.damaged > 0)
            core::logf("history import {}: skipped {} damaged row{} ({})", path.string(),
                       got.damaged, got.damaged == 1 ? "" : "s", got.first_damage);
        const auto rows = static_cast<std::int64_t>(batch.size());
        if (!taking.empty()) drop_taken(batch, taking);
        try {
            if (!taking.empty()) keep_same_held(d, batch);
            res.inserted += write_locked(d, batch);
            res.rows += rows;
            ++res.files;
            if (name != today_name) {
                Txn txn(d, true);
                Stmt s(d, "INSERT OR REPLACE INTO meta VALUES (?,?)");
                s.bind(1, std::string_view(mark)).bind(2, std::string_view(core::py_repr(now())));
                s.step();
                txn.commit();
            }
        } catch (const std::exception& e) {
            core::logf("history import {} {}", path.string(), e.what());
            ++res.failed;
        }
    }
    if (res.inserted > 0)
        core::logf("history: imported {} readings from the CSV logs", res.inserted);
    return res;
}

std::int64_t History::prune(double keep_days) {
    // 0, a negative or a non-finite setting would put the cut-off at or after now and delete the
    // whole history; all of them mean "keep everything".
    if (!(keep_days > 0) || !std::isfinite(keep_days)) return 0;
    const double c = now() - keep_days * 86400.0;
    if (!std::isfinite(c)) return 0;
    const std::int64_t cutoff = cut(c);
    const std::int64_t hour_cut = floor_div(cutoff, 3600);
    Db& d = db();
    std::vector<std::int64_t> ids;
    {
        Stmt s(d, "SELECT id FROM sensors ORDER BY id");
        while (s.step())
            ids.push_back(s.i64(0));
    }
    std::int64_t deleted = 0, deleted_hours = 0;
    // Short transactions, one chunk of one sensor each, so the writer never waits long. Each
    // chunk deletes up to PRUNE_CHUNK whole rows picked by their full key, so every round makes
    // progress however many rows share one time (an hour holds a row for every value key).
    auto chunked = [&](const std::string& del, std::int64_t id, std::int64_t limit, bool reports) {
        std::int64_t total = 0;
        for (;;) {
            Txn txn(d, true);
            std::int64_t n = 0;
            {
                Stmt s(d, del);
                s.bind(1, id).bind(2, limit).bind(3, PRUNE_CHUNK).step();
                n = d.changes();
            }
            {
                std::lock_guard lk(span_mu_);
                txn.commit();
                if (n > 0 && reports) span_removed();
            }
            total += n;
            if (n < PRUNE_CHUNK) break;
        }
        return total;
    };
    for (std::int64_t id : ids) {
        deleted += chunked(
            "DELETE FROM rep WHERE sid=?1 AND ts IN"
            " (SELECT ts FROM rep WHERE sid=?1 AND ts<?2 ORDER BY ts LIMIT ?3)",
            id, cutoff, true);
        deleted_hours += chunked(
            "DELETE FROM hourly WHERE sid=?1 AND (hour, key) IN"
            " (SELECT hour, key FROM hourly WHERE sid=?1 AND hour<?2 ORDER BY hour, key LIMIT ?3)",
            id, hour_cut, false);
    }
    if (deleted > 0 || deleted_hours > 0)
        core::logf("history: pruned {} reports and {} hourly rows before {}", deleted,
                   deleted_hours, core::local_time_text(static_cast<double>(cutoff)));
    return deleted;
}

double keep_days_from(const core::Json& reports) {
    if (!reports.is_object()) return 0;
    auto it = reports.find("keep_days");
    if (it == reports.end()) return 0;
    const core::Json& v = *it;
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        auto p = core::parse_number(v.get<std::string>());
        if (!p) return 0;
        d = *p;
    } else {
        return 0;  // false, null, lists and maps
    }
    return std::isfinite(d) && d > 0 ? d : 0;
}

}  // namespace tollamere::history
