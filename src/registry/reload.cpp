#include "registry/reload.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock_step.h"
#include "core/csv.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "registry/csv_log.h"
#include "registry/log_reader.h"

namespace tollamere::registry {

namespace {

constexpr int DAYS_BACK = 31;  // 32 daily files: 31 days back to today

constexpr std::size_t TEMP_F = 0, HUM = 1, PROBE_F = 2, PROBE3_F = 3, BATTERY_V = 20;
static_assert(LOG_COLS[TEMP_F] == "temp_f" && LOG_COLS[HUM] == "hum" &&
              LOG_COLS[PROBE_F] == "probe_f" && LOG_COLS[PROBE3_F] == "probe3_f" &&
              LOG_COLS[BATTERY_V] == "battery_v");

struct StaleRow {
    std::shared_ptr<const LogColumns> header;
    std::vector<std::string> cells;
    double ts;
};

// A row as the rebuild reads it: the cells of a live row, or the kept copy of a deferred one.
struct Cells {
    const std::vector<std::string_view>* views = nullptr;
    const std::vector<std::string>* owned = nullptr;
    // The cell at a column position; nullopt for a column the header does not have.
    std::optional<std::string_view> operator()(std::size_t i) const {
        if (views) {
            if (i < views->size()) return (*views)[i];
        } else if (owned && i < owned->size()) {
            return std::string_view((*owned)[i]);
        }
        return std::nullopt;
    }
};

// A cell read as Python's float() reads the texts this log can hold: decimal numbers, and the
// words nan/inf/infinity that a non-finite value is written as.
std::optional<double> read_float(std::string_view text) {
    if (auto v = core::parse_number(text)) return v;
    std::string w;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool neg = !w.empty() && w[0] == '-';
    if (!w.empty() && (w[0] == '-' || w[0] == '+')) w.erase(0, 1);
    if (w == "nan") return std::nan("");
    if (w == "inf" || w == "infinity") return neg ? -INFINITY : INFINITY;
    throw std::invalid_argument("not a number: " + std::string(text));
}

// The number of a column: absent when the cell is missing, empty or "None".
std::optional<double> number_of(const Cells& row, std::size_t col) {
    auto c = row(col);
    if (!c || c->empty() || *c == "None") return std::nullopt;
    return read_float(*c);
}

std::optional<double> celsius_of(const Cells& row, std::size_t col) {
    auto f = number_of(row, col);
    if (!f) return std::nullopt;
    return (*f - 32.0) * 5.0 / 9.0;
}

// A cell written from an integer ("45", "-97") as that integer, so that a reloaded value keeps
// the type it was stored with; anything else as number_of reads it.
std::optional<std::int64_t> integer_of(const Cells& row, std::size_t col) {
    auto c = row(col);
    if (!c || c->empty() || c->size() > 18) return std::nullopt;
    std::size_t i = (*c)[0] == '-' ? 1 : 0;
    if (i == c->size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < c->size(); ++i) {
        const char d = (*c)[i];
        if (d < '0' || d > '9') return std::nullopt;
        v = v * 10 + (d - '0');
    }
    return (*c)[0] == '-' ? -v : v;
}

core::Json json_number_of(const Cells& row, std::size_t col) {
    if (auto i = integer_of(row, col)) return *i;
    auto v = number_of(row, col);
    return v ? core::Json(*v) : core::Json(nullptr);
}

Value reception_of(const Cells& row, std::size_t col) {
    if (auto i = integer_of(row, col)) return Value::integer(*i);
    auto v = number_of(row, col);
    return v ? Value::real(*v) : Value::null();
}

core::Json json_of(const std::optional<double>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

// Rebuilds one row into the decoded fields a payload decoder would have given and hands it to
// the store. False when a temperature row without a main temperature is dropped. Throws for a
// row that cannot be read.
bool hand_over(ReadingStore& store, const LogColumns& h, const Cells& row, double ts,
               bool takes_second = false) {
    if (h.kind == LogColumns::NONE) throw std::runtime_error("log has no kind column");
    const auto kind_cell = row(h.kind);
    core::Json fields = core::Json::object();
    const auto flags_cell = row(h.flags);
    const std::string flags = flags_cell ? std::string(*flags_cell) : std::string();

    if (kind_cell && *kind_cell == "temp") {
        std::vector<std::optional<double>> temps = {celsius_of(row, h.values[TEMP_F]),
                                                    celsius_of(row, h.values[PROBE_F]),
                                                    celsius_of(row, h.values[PROBE3_F])};
        while (temps.size() > 1 && !temps.back())
            temps.pop_back();
        if (flags.find("dual") != std::string::npos) {
            fields["kind"] = "temp";
            fields["temp_c"] = json_of(temps[0]);
            core::Json probes = core::Json::array();
            if (temps.size() > 1)
                for (const auto& t : temps)
                    probes.push_back(json_of(t));
            fields["probes_c"] = std::move(probes);
            fields["hum"] = json_number_of(row, h.values[HUM]);
            fields["battery_v"] = json_number_of(row, h.values[BATTERY_V]);
            fields["sensor_alarm"] = flags.find("sensor_alarm") != std::string::npos;
        } else {
            if (!temps[0]) return false;
            fields["TempC_SHT"] = *temps[0];
            fields["Hum_SHT"] = json_number_of(row, h.values[HUM]);
            fields["BatV"] = json_number_of(row, h.values[BATTERY_V]);
            if (temps.size() > 1 && temps[1]) fields["TempC_DS"] = *temps[1];
        }
    } else {
        fields["kind"] = kind_cell ? core::Json(std::string(*kind_cell)) : core::Json(nullptr);
        for (std::size_t i = 0; i < LOG_COLS.size(); ++i)
            if (auto v = json_number_of(row, h.values[i]); !v.is_null())
                fields[std::string(LOG_COLS[i])] = std::move(v);
        if (auto t = celsius_of(row, h.values[TEMP_F])) fields["temp_c"] = *t;
        std::size_t start = 0;
        while (start <= flags.size()) {
            std::size_t bar = flags.find('|', start);
            if (bar == std::string::npos) bar = flags.size();
            if (bar > start) fields[flags.substr(start, bar - start)] = true;
            start = bar + 1;
        }
        if (kind_cell && *kind_cell == "corr_node") {
            // The node's decoder gives its status as a map; the log keeps the words that were
            // set. Its relative humidity is "rh", its temperature "temp_c", as above.
            core::Json nflags = core::Json::object();
            for (const char* w : {"adc_fault", "sht_fault", "battery_low", "new_baseline"})
                if (fields.contains(w)) nflags[w] = true;
            nflags["cartridge"] = !fields.contains("no_cartridge");
            fields["nflags"] = std::move(nflags);
        }
    }

    std::optional<std::int64_t> fcnt;
    if (auto f = number_of(row, h.fcnt)) {
        if (!std::isfinite(*f) || std::fabs(*f) >= 9.2e18)
            throw std::invalid_argument("frame count out of range");
        fcnt = static_cast<std::int64_t>(std::trunc(*f));
    }
    // A row without a sensor cell (no such column, or a short row) names no sensor to store.
    const auto name = row(h.sensor);
    if (!name) throw std::runtime_error("row names no sensor");
    const Value rssi = reception_of(row, h.rssi);
    const Value snr = reception_of(row, h.snr);
    store.record(*name, fields, rssi, snr, fcnt, ts, false, false, takes_second);
    return true;
}

// The local date text `days` calendar days before the local date of `now`.
std::string date_days_back(double now, int days) {
    std::time_t t = static_cast<std::time_t>(std::floor(now));
    std::tm tm{};
    localtime_r(&t, &tm);
    // Calendar arithmetic on the civil date alone; the clock time does not matter for the name.
    tm.tm_mday -= days;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t back = timegm(&tm);  // normalises the date without any zone rules
    std::tm out{};
    gmtime_r(&back, &out);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &out);
    return buf;
}

// Reads one daily file through the log reader; rows out of span are kept back in `stale`.
class FileReader {
public:
    FileReader(ReadingStore& store, const core::Clock& clock, std::size_t& count,
               std::vector<std::string>& stale_order,
               std::unordered_map<std::string, StaleRow>& stale)
        : store_(store), clock_(clock), count_(count), stale_order_(stale_order), stale_(stale) {}

    LogReadResult read(const std::filesystem::path& p) {
        return read_daily_log(p,
                              [&](const LogColumns& cols, const LogRow& row) { take(cols, row); });
    }
    const ArrivalOrder& arrivals() const { return arrivals_; }

private:
    void take(const LogColumns& cols, const LogRow& row) {
        if (header_src_ != &cols) {
            header_src_ = &cols;
            header_ = std::make_shared<const LogColumns>(cols);
        }
        const Cells cells{&row.cells, nullptr};
        const auto kind = cells(cols.kind);
        const double span = kind ? keep_span(*kind) : 2.0 * core::DAY;
        const double now = clock_.now();
        // The file is in order of arrival: a row stamped earlier than one before it (by more
        // than two threads' appends can swap) arrived after this PC's clock was set back. Until
        // the rows pass the second of the latest stamp from before, each takes its second from a
        // row stamped ahead, as the store chose for the history.
        const auto flags = cells(cols.flags);
        const bool takes = !(flags && flags->find("stored") != std::string_view::npos) &&
                           arrivals_.takes_second(row.ts);
        // A row stamped later than the present was written while this PC's clock ran ahead: as
        // the newest reading it would hide every reading that arrives until the clock passes
        // it, so it is kept back like a row out of span.
        if (row.ts < now - span || row.ts > now + core::ClockStepWatch::STEP_S) {
            const auto name = cells(cols.sensor);
            if (!name) return;  // a row without a name cannot be deferred to anything
            std::vector<std::string> copy(row.cells.begin(), row.cells.end());
            auto it = stale_.find(std::string(*name));
            if (it == stale_.end()) {
                stale_order_.emplace_back(*name);
                stale_.emplace(std::string(*name), StaleRow{header_, std::move(copy), row.ts});
            } else {
                it->second = StaleRow{header_, std::move(copy), row.ts};
            }
            return;
        }
        try {
            if (hand_over(store_, cols, cells, row.ts, takes)) ++count_;
        } catch (const std::exception&) {
            // A row that cannot be rebuilt or stored is skipped; the reload goes on.
        }
    }

    ReadingStore& store_;
    const core::Clock& clock_;
    std::size_t& count_;
    std::vector<std::string>& stale_order_;
    std::unordered_map<std::string, StaleRow>& stale_;
    const LogColumns* header_src_ = nullptr;
    std::shared_ptr<const LogColumns> header_;
    ArrivalOrder arrivals_;  // the file's rows (not the back-filled ones) in order of arrival
};

}  // namespace

std::size_t reload_history(ReadingStore& store, const core::AppContext& ctx,
                           const core::Clock& clock,
                           const std::function<core::Json(const std::string&)>& newest_report) {
    std::size_t count = 0;
    std::vector<std::string> stale_order;
    std::unordered_map<std::string, StaleRow> stale;

    for (int back = DAYS_BACK; back >= 0; --back) {
        const auto p = log_path_for_date(ctx, date_days_back(clock.now(), back));
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) continue;
        FileReader reader(store, clock, count, stale_order, stale);
        const LogReadResult r = reader.read(p);
        // The readings that arrive from now on are appended to today's file: they go on in its
        // order of arrival.
        if (back == 0) store.continue_arrivals(reader.arrivals());
        // Only a file that cannot be read loses its rest; damage costs the damaged rows alone.
        if (!r.error.empty()) {
            core::logf("reload: skipped the rest of {}: {}", p.string(), r.error);
        } else if (r.damaged > 0 || r.torn_tail) {
            const std::size_t n = r.damaged + (r.torn_tail ? 1 : 0);
            core::logf("reload: skipped {} damaged row{} of {}: {}", n, n == 1 ? "" : "s",
                       p.string(), r.damaged > 0 ? r.first_damage : r.torn_why);
        }
    }

    for (const auto& name : stale_order) {
        if (name.empty()) continue;
        bool known;
        {
            std::lock_guard lk(store.table().lock);
            known = store.table().find(name) != nullptr;
        }
        if (known) continue;
        const StaleRow& s = stale.at(name);
        try {
            if (hand_over(store, *s.header, Cells{nullptr, &s.cells}, s.ts)) ++count;
        } catch (const std::exception&) {
        }
    }

    if (newest_report) {
        std::vector<std::string> nodes;
        {
            std::lock_guard lk(store.table().lock);
            store.table().for_each([&](const SensorEntry& e) {
                if (e.kind == SensorKind::corr_node) nodes.push_back(e.name);
            });
        }
        for (const auto& n : nodes) {
            try {
                store.complete_latest(n, newest_report(n));
            } catch (const std::exception& e) {
                core::logf("reload: {}: {}", n, e.what());
            }
        }
    }

    if (count > 0) {
        std::size_t sensors;
        {
            std::lock_guard lk(store.table().lock);
            sensors = store.table().size();
        }
        core::logf("Reloaded {} readings for {} sensors from logs", count, sensors);
    }
    return count;
}

}  // namespace tollamere::registry
