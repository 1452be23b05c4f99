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

#include "core/csv.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "registry/csv_log.h"

namespace tollamere::registry {

namespace {

constexpr int DAYS_BACK = 31;  // 32 daily files: 31 days back to today

// Column positions of one file's header (the first of equal names wins).
struct Header {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::unordered_map<std::string, std::size_t> pos;
    std::size_t timestamp = NONE, sensor = NONE, kind = NONE, flags = NONE, rssi = NONE, snr = NONE,
                fcnt = NONE;
    std::array<std::size_t, LOG_COLS.size()> cols{};

    explicit Header(const core::CsvRow& row) {
        for (std::size_t i = 0; i < row.size(); ++i)
            pos.emplace(row[i], i);
        auto at = [&](std::string_view n) {
            auto it = pos.find(std::string(n));
            return it == pos.end() ? NONE : it->second;
        };
        timestamp = at("timestamp");
        sensor = at("sensor");
        kind = at("kind");
        flags = at("flags");
        rssi = at("rssi_dBm");
        snr = at("snr_dB");
        fcnt = at("frame_count");
        for (std::size_t i = 0; i < LOG_COLS.size(); ++i)
            cols[i] = at(LOG_COLS[i]);
    }
    // The cell at a column position; nullptr when the header has no such column or the row is
    // too short to hold it.
    static const std::string* cell(const core::CsvRow& row, std::size_t i) {
        return i < row.size() ? &row[i] : nullptr;
    }
};

constexpr std::size_t TEMP_F = 0, HUM = 1, PROBE_F = 2, PROBE3_F = 3, BATTERY_V = 20;
static_assert(LOG_COLS[TEMP_F] == "temp_f" && LOG_COLS[HUM] == "hum" &&
              LOG_COLS[PROBE_F] == "probe_f" && LOG_COLS[PROBE3_F] == "probe3_f" &&
              LOG_COLS[BATTERY_V] == "battery_v");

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
std::optional<double> number_of(const core::CsvRow& row, std::size_t col) {
    const std::string* c = Header::cell(row, col);
    if (!c || c->empty() || *c == "None") return std::nullopt;
    return read_float(*c);
}

std::optional<double> celsius_of(const core::CsvRow& row, std::size_t col) {
    auto f = number_of(row, col);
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
    if (h.kind == Header::NONE) throw std::runtime_error("log has no kind column");
    const std::string* kind_cell = Header::cell(row, h.kind);
    core::Json fields = core::Json::object();
    const std::string* flags_cell = Header::cell(row, h.flags);
    const std::string flags = flags_cell ? *flags_cell : std::string();

    if (kind_cell && *kind_cell == "temp") {
        std::vector<std::optional<double>> temps = {celsius_of(row, h.cols[TEMP_F]),
                                                    celsius_of(row, h.cols[PROBE_F]),
                                                    celsius_of(row, h.cols[PROBE3_F])};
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
            fields["hum"] = json_of(number_of(row, h.cols[HUM]));
            fields["battery_v"] = json_of(number_of(row, h.cols[BATTERY_V]));
            fields["sensor_alarm"] = flags.find("sensor_alarm") != std::string::npos;
        } else {
            if (!temps[0]) return false;
            fields["TempC_SHT"] = *temps[0];
            fields["Hum_SHT"] = json_of(number_of(row, h.cols[HUM]));
            fields["BatV"] = json_of(number_of(row, h.cols[BATTERY_V]));
            if (temps.size() > 1 && temps[1]) fields["TempC_DS"] = *temps[1];
        }
    } else {
        fields["kind"] = kind_cell ? core::Json(*kind_cell) : core::Json(nullptr);
        for (std::size_t i = 0; i < LOG_COLS.size(); ++i)
            if (auto v = number_of(row, h.cols[i])) fields[std::string(LOG_COLS[i])] = *v;
        if (auto t = celsius_of(row, h.cols[TEMP_F])) fields["temp_c"] = *t;
        std::size_t start = 0;
        while (start <= flags.size()) {
            std::size_t bar = flags.find('|', start);
            if (bar == std::string::npos) bar = flags.size();
            if (bar > start) fields[flags.substr(start, bar - start)] = true;
            start = bar + 1;
        }
    }

    std::optional<std::int64_t> fcnt;
    if (auto f = number_of(row, h.fcnt)) {
        if (!std::isfinite(*f) || std::fabs(*f) >= 9.2e18)
            throw std::invalid_argument("frame count out of range");
        fcnt = static_cast<std::int64_t>(std::trunc(*f));
    }
    // A row without a sensor cell (no such column, or a short row) names no sensor to store.
    const std::string* name = Header::cell(row, h.sensor);
    if (!name) throw std::runtime_error("row names no sensor");
    const Value rssi = value_of(number_of(row, h.rssi));
    const Value snr = value_of(number_of(row, h.snr));
    store.record(*name, fields, rssi, snr, fcnt, ts, false);
    return true;
}

// Row times: "%Y-%m-%d %H:%M:%S" local time. Rows of one hour share the hour's start, so that is
// worked out once an hour; where the hour is not a plain 3600 seconds (a zone change inside it)
// every row is read the full way.
class RowTimes {
public:
    std::optional<double> operator()(const std::string& text) {
        if (!plain_form(text)) return core::parse_local_time(text);
        const std::string_view hour(text.data(), 13);
        if (hour != hour_) {
            hour_.assign(hour);
            const std::string h(hour);
            auto start = core::parse_local_time(h + ":00:00");
            auto end = core::parse_local_time(h + ":59:59");
            linear_ = start && end && *end - *start == 3599;
            start_ = start.value_or(0);
        }
        if (!linear_) return core::parse_local_time(text);
        const int mm = (text[14] - '0') * 10 + (text[15] - '0');
        const int ss = (text[17] - '0') * 10 + (text[18] - '0');
        return start_ + mm * 60 + ss;
    }

private:
    // Exactly "DDDD-DD-DD DD:DD:DD" with minutes and seconds in range; anything else (and the
    // date and hour themselves) is checked by parse_local_time.
    static bool plain_form(const std::string& t) {
        if (t.size() != 19) return false;
        for (std::size_t i = 0; i < 19; ++i) {
            const char want = i == 4 || i == 7     ? '-'
                              : i == 10            ? ' '
                              : i == 13 || i == 16 ? ':'
                                                   : '0';
            if (want == '0' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != want) return false;
        }
        return t[14] <= '5' && t[17] <= '5';
    }
    std::string hour_;
    bool linear_ = false;
    double start_ = 0;
};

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
        std::string text;
        std::vector<char> buf(1 << 20);
        while (true) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
            if (in.bad()) return std::string("read error: ") + std::strerror(errno);
            if (in.eof()) break;
            if (!in) return "read error";
        }
        // NUL bytes are what a file cut short by a power loss tends to hold: the rows before
        // them are used, the rest is not.
        std::string why;
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos) {
            text.resize(nul);
            why = "it holds binary data (NUL bytes)";
        }
        if (text.find('"') == std::string::npos) {
            // No quoted cell anywhere (the usual file): every line is its cells split at commas,
            // which is what the CSV reader would make of it, only much faster.
            split_lines(text, why.empty());
            return why;
        }
        core::CsvReader reader;
        core::CsvRow row;
        reader.feed(text);
        drain(reader, row);
        // An odd number of quotes means the file ends inside a quoted cell: the "row" the
        // reader would make of the rest is not a row of this log.
        if (why.empty() && std::count(text.begin(), text.end(), '"') % 2 == 1)
            return "it ends inside a quoted cell";
        // A file cut at a NUL byte keeps only its complete lines.
        if (why.empty()) {
            reader.finish();
            drain(reader, row);
        }
        return why;
    }

private:
    void split_lines(std::string_view text, bool whole) {
        core::CsvRow row;
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t end = i;
            while (end < text.size() && text[end] != '\n' && text[end] != '\r')
                ++end;
            if (end == text.size()) {
                if (!whole) return;  // the line the NUL bytes cut off
                end = text.size();
            }
            std::string_view line = text.substr(i, end - i);
            // CR LF, LF or a lone CR ends a line.
            i = end;
            if (i < text.size() && text[i] == '\r') ++i;
            if (i < text.size() && text[i] == '\n' && (i == end || text[end] == '\r')) ++i;
            if (line.empty()) continue;  // blank line
            row.clear();
            row.reserve(32);
            std::size_t start = 0;
            for (std::size_t c = 0; c < line.size(); ++c)
                if (line[c] == ',') {
                    row.emplace_back(line.substr(start, c - start));
                    start = c + 1;
                }
            row.emplace_back(line.substr(start));
            on_row(row);
        }
    }

    void drain(core::CsvReader& reader, core::CsvRow& row) {
        while (reader.next(row))
            on_row(row);
    }

    void on_row(core::CsvRow& row) {
        if (!header_) {
            header_ = std::make_shared<const Header>(row);
            return;
        }
        if (row.empty() || (row.size() == 1 && row[0].empty())) return;  // blank line
        take(row);
    }

    void take(core::CsvRow& row) {
        const std::string* tcell = Header::cell(row, header_->timestamp);
        if (!tcell) return;
        auto ts = times_(*tcell);
        if (!ts) return;
        const std::string* kind = Header::cell(row, header_->kind);
        const double span = kind ? keep_span(*kind) : 2.0 * core::DAY;
        if (*ts < clock_.now() - span) {
            const std::string* name = Header::cell(row, header_->sensor);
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
    RowTimes times_;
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
