#include "registry/reload.h"

#include <algorithm>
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

#include "core/csv.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "registry/csv_log.h"

namespace tollamere::registry {

namespace {

constexpr int DAYS_BACK = 31;  // 32 daily files: 31 days back to today

// Column positions of one file's header.
struct Header {
    std::unordered_map<std::string, std::size_t> pos;
    const std::string* cell(const core::CsvRow& row, const char* name) const {
        auto it = pos.find(name);
        if (it == pos.end() || it->second >= row.size()) return nullptr;
        return &row[it->second];
    }
};

struct StaleRow {
    std::shared_ptr<const Header> header;
    core::CsvRow row;
    double ts;
};

// A cell read as Python's float() reads the texts this log can hold: decimal numbers, and the
// words nan/inf/infinity that a non-finite value is written as.
std::optional<double> read_float(const std::string& text) {
    if (auto v = core::parse_number(text)) return v;
    std::string w;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool neg = !w.empty() && w[0] == '-';
    if (!w.empty() && (w[0] == '-' || w[0] == '+')) w.erase(0, 1);
    if (w == "nan") return std::nan("");
    if (w == "inf" || w == "infinity") return neg ? -INFINITY : INFINITY;
    throw std::invalid_argument("not a number: " + text);
}

// The number of a column: absent when the cell is missing, empty or "None".
std::optional<double> number_of(const Header& h, const core::CsvRow& row, const char* col) {
    const std::string* c = h.cell(row, col);
    if (!c || c->empty() || *c == "None") return std::nullopt;
    return read_float(*c);
}

std::optional<double> celsius_of(const Header& h, const core::CsvRow& row, const char* col) {
    auto f = number_of(h, row, col);
    if (!f) return std::nullopt;
    return (*f - 32.0) * 5.0 / 9.0;
}

core::Json json_of(const std::optional<double>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

Value value_of(const std::optional<double>& v) {
    return v ? Value::real(*v) : Value::null();
}

// Rebuilds one row into the decoded fields a payload decoder would have given and hands it to
// the store. False when a temperature row without a main temperature is dropped. Throws for a
// row that cannot be read.
bool hand_over(ReadingStore& store, const Header& h, const core::CsvRow& row, double ts) {
    const std::string* kind_cell = h.cell(row, "kind");
    if (h.pos.find("kind") == h.pos.end()) throw std::runtime_error("log has no kind column");
    core::Json fields = core::Json::object();
    const std::string* flags_cell = h.cell(row, "flags");
    const std::string flags = flags_cell ? *flags_cell : std::string();

    if (kind_cell && *kind_cell == "temp") {
        std::vector<std::optional<double>> temps = {celsius_of(h, row, "temp_f"),
                                                    celsius_of(h, row, "probe_f"),
                                                    celsius_of(h, row, "probe3_f")};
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
            fields["hum"] = json_of(number_of(h, row, "hum"));
            fields["battery_v"] = json_of(number_of(h, row, "battery_v"));
            fields["sensor_alarm"] = flags.find("sensor_alarm") != std::string::npos;
        } else {
            if (!temps[0]) return false;
            fields["TempC_SHT"] = *temps[0];
            fields["Hum_SHT"] = json_of(number_of(h, row, "hum"));
            fields["BatV"] = json_of(number_of(h, row, "battery_v"));
            if (temps.size() > 1 && temps[1]) fields["TempC_DS"] = *temps[1];
        }
    } else {
        fields["kind"] = kind_cell ? core::Json(*kind_cell) : core::Json(nullptr);
        for (auto col : LOG_COLS) {
            std::string c(col);
            if (auto v = number_of(h, row, c.c_str())) fields[c] = *v;
        }
        if (auto t = celsius_of(h, row, "temp_f")) fields["temp_c"] = *t;
        std::size_t start = 0;
        while (start <= flags.size()) {
            std::size_t bar = flags.find('|', start);
            if (bar == std::string::npos) bar = flags.size();
            if (bar > start) fields[flags.substr(start, bar - start)] = true;
            start = bar + 1;
        }
    }

    std::optional<std::int64_t> fcnt;
    if (auto f = number_of(h, row, "frame_count")) {
        if (!std::isfinite(*f) || std::fabs(*f) >= 9.2e18)
            throw std::invalid_argument("frame count out of range");
        fcnt = static_cast<std::int64_t>(std::trunc(*f));
    }
    // A row without a sensor cell (no such column, or a short row) names no sensor to store.
    const std::string* name = h.cell(row, "sensor");
    if (!name) throw std::runtime_error("row names no sensor");
    const Value rssi = value_of(number_of(h, row, "rssi_dBm"));
    const Value snr = value_of(number_of(h, row, "snr_dB"));
    store.record(*name, fields, rssi, snr, fcnt, ts, false);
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

class FileReader {
public:
    FileReader(ReadingStore& store, const core::Clock& clock, std::size_t& count,
               std::vector<std::string>& stale_order,
               std::unordered_map<std::string, StaleRow>& stale)
        : store_(store), clock_(clock), count_(count), stale_order_(stale_order), stale_(stale) {}

    // Reads one daily file. Returns an empty text, or why the rest of the file was passed over.
    std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::string("cannot open it: ") + std::strerror(errno);
        core::CsvReader reader;
        std::vector<char> buf(1 << 16);
        std::size_t quotes = 0;
        core::CsvRow row;
        while (true) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            std::streamsize got = in.gcount();
            if (got > 0) {
                std::string_view piece(buf.data(), static_cast<std::size_t>(got));
                // NUL bytes are what a file cut short by a power loss tends to hold.
                std::size_t nul = piece.find('\0');
                if (nul != std::string_view::npos) {
                    reader.feed(piece.substr(0, nul));
                    drain(reader, row);
                    return "it holds binary data (NUL bytes)";
                }
                quotes += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '"'));
                reader.feed(piece);
                drain(reader, row);
            }
            if (in.bad()) return std::string("read error: ") + std::strerror(errno);
            if (in.eof()) break;
            if (!in) return "read error";
        }
        // An odd number of quotes means the file ends inside a quoted cell: the "row" the
        // reader would make of the rest is not a row of this log.
        if (quotes % 2 == 1) return "it ends inside a quoted cell";
        reader.finish();
        drain(reader, row);
        return {};
    }

private:
    void drain(core::CsvReader& reader, core::CsvRow& row) {
        while (reader.next(row)) {
            if (!header_) {
                auto h = std::make_shared<Header>();
                for (std::size_t i = 0; i < row.size(); ++i)
                    h->pos.emplace(row[i], i);  // first of equal names wins
                header_ = std::move(h);
                continue;
            }
            if (row.empty() || (row.size() == 1 && row[0].empty())) continue;  // blank line
            take(row);
        }
    }

    void take(core::CsvRow& row) {
        const std::string* tcell = header_->cell(row, "timestamp");
        if (!tcell) return;
        auto ts = core::parse_local_time(*tcell);
        if (!ts) return;
        const std::string* kind = header_->cell(row, "kind");
        const double span = kind ? keep_span(*kind) : 2.0 * core::DAY;
        if (*ts < clock_.now() - span) {
            const std::string* name = header_->cell(row, "sensor");
            if (!name) return;  // a row without a name cannot be deferred to anything
            auto it = stale_.find(*name);
            if (it == stale_.end()) {
                stale_order_.push_back(*name);
                stale_.emplace(*name, StaleRow{header_, std::move(row), *ts});
            } else {
                it->second = StaleRow{header_, std::move(row), *ts};
            }
            return;
        }
        try {
            if (hand_over(store_, *header_, row, *ts)) ++count_;
        } catch (const std::exception&) {
            // A row that cannot be rebuilt or stored is skipped; the reload goes on.
        }
    }

    ReadingStore& store_;
    const core::Clock& clock_;
    std::size_t& count_;
    std::vector<std::string>& stale_order_;
    std::unordered_map<std::string, StaleRow>& stale_;
    std::shared_ptr<const Header> header_;
};

}  // namespace

std::size_t reload_history(ReadingStore& store, const core::AppContext& ctx,
                           const core::Clock& clock) {
    std::size_t count = 0;
    std::vector<std::string> stale_order;
    std::unordered_map<std::string, StaleRow> stale;

    for (int back = DAYS_BACK; back >= 0; --back) {
        const auto p = log_path_for_date(ctx, date_days_back(clock.now(), back));
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) continue;
        FileReader reader(store, clock, count, stale_order, stale);
        std::string why = reader.read(p);
        if (!why.empty()) core::logf("reload: skipped the rest of {}: {}", p.string(), why);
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
            if (hand_over(store, *s.header, s.row, s.ts)) ++count;
        } catch (const std::exception&) {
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
