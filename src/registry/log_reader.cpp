/*
 * Loads a daily log into one string and walks it record by record. Unquoted records are split in
 * place, so their cells are views into that string; records with quotes go through the general CSV
 * reader, and their cells are views into its output. The first complete, non-blank record fixes
 * the column positions; each later one is checked for damage and for a readable time before the
 * callback gets it. One LogRow is reused throughout, so a callback must copy whatever it wants to
 * keep.
 */
#include "registry/log_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/csv.h"
#include "core/number_text.h"
#include "core/time_text.h"

namespace tollamere::registry {

namespace {

// Row times: rows of one hour share the hour's start, so that is worked out once an hour; where
// the hour is not a plain 3600 seconds (a zone change inside it) every row is read the full way.
class RowTimes {
public:
    std::optional<double> operator()(std::string_view text) {
        if (!plain_form(text)) return core::parse_local_time(text);
        const std::string_view hour = text.substr(0, 13);
        // hour_ starts empty, so the first plain row always fills the cache. If either end of the
        // hour does not parse, linear_ stays false and each row of that hour takes the full parse.
        if (hour != hour_) {
            hour_.assign(hour);
            auto start = core::parse_local_time(hour_ + ":00:00");
            auto end = core::parse_local_time(hour_ + ":59:59");
            // From :00:00 to :59:59 is 3599 seconds in a plain hour; a clock change inside the
            // hour gives another difference.
            linear_ = start && end && *end - *start == 3599;
            start_ = start.value_or(0);
        }
        if (!linear_) return core::parse_local_time(text);
        const int mm = (text[14] - '0') * 10 + (text[15] - '0');
        const int ss = (text[17] - '0') * 10 + (text[18] - '0');
        // For a row at 07:12:30 this is the start of hour 07 plus 12 * 60 + 30 = 750 seconds.
        return start_ + mm * 60 + ss;
    }

private:
    // Exactly "DDDD-DD-DD DD:DD:DD" with minutes and seconds in range; anything else (and the
    // date and hour themselves) is checked by parse_local_time.
    static bool plain_form(std::string_view t) {
        if (t.size() != 19) return false;
        for (std::size_t i = 0; i < 19; ++i) {
            // The '0' here stands for any digit; the other characters must match exactly.
            const char want = i == 4 || i == 7     ? '-'
                              : i == 10            ? ' '
                              : i == 13 || i == 16 ? ':'
                                                   : '0';
            if (want == '0' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != want) return false;
        }
        // The units are known to be digits, so testing the tens digit is enough to cap both at 59.
        // A seconds field of 60 therefore goes to parse_local_time.
        return t[14] <= '5' && t[17] <= '5';
    }
    std::string hour_;
    bool linear_ = false;
    double start_ = 0;
};

// The whole file; false (with `why`) when it cannot be opened or read.
bool slurp(const std::filesystem::path& p, std::string& text, std::string& why) {
    // Binary mode keeps CR and NUL bytes as they are in the file, which line_end and the NUL check
    // rely on.
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        why = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    // The size only spares reallocations; when it cannot be had, reading goes on without it.
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (!ec) text.reserve(static_cast<std::size_t>(size) + 1);
    std::vector<char> buf(1 << 20);
    while (true) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // Appended before the stream state is tested, because the last read normally comes up
        // short and sets eof with bytes still in the buffer.
        text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
        if (in.bad()) {
            why = std::string("read error: ") + std::strerror(errno);
            return false;
        }
        if (in.eof()) return true;
        if (!in) {
            why = "read error";
            return false;
        }
    }
}

// The end of the line that starts at `i` (the position of its CR or LF, or the text's end), and
// the start of the next line in `next`. CR LF, LF or a lone CR ends a line.
std::size_t line_end(std::string_view text, std::size_t i, std::size_t& next, bool& ended) {
    const char* p = text.data() + i;
    const char* end = text.data() + text.size();
    // The LF is looked for first to bound the CR search to this line. Otherwise, in a file without
    // CRs, every line would scan the whole rest of the text.
    const char* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf ? lf : end;
    const char* cr =
        static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    if (cr) {
        const std::size_t at = static_cast<std::size_t>(cr - text.data());
        next = at + 1;
        if (next < text.size() && text[next] == '\n') ++next;
        ended = true;
        return at;
    }
    if (lf) {
        const std::size_t at = static_cast<std::size_t>(lf - text.data());
        next = at + 1;
        ended = true;
        return at;
    }
    next = text.size();
    ended = false;
    return text.size();
}

}  // namespace

LogColumns::LogColumns(std::vector<std::string> header) : names(std::move(header)) {
    timestamp = find("timestamp");
    sensor = find("sensor");
    kind = find("kind");
    flags = find("flags");
    rssi = find("rssi_dBm");
    snr = find("snr_dB");
    fcnt = find("frame_count");
    for (std::size_t i = 0; i < LOG_COLS.size(); ++i)
        values[i] = find(LOG_COLS[i]);
}

// Exact, case-sensitive match. A column the header lacks gives NONE, which LogRow::cell turns into
// nullptr.
std::size_t LogColumns::find(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return NONE;
}

LogReadResult read_daily_log(const std::filesystem::path& path,
                             const std::function<void(const LogColumns&, const LogRow&)>& on_row) {
    LogReadResult res;
    std::string text;
    if (!slurp(path, text, res.error)) return res;
    const std::string_view all(text);

    std::optional<LogColumns> cols;
    RowTimes times;
    LogRow row;
    core::CsvRow quoted;  // the cells of a record that holds quotes
    auto damage = [&](const char* why) {
        if (res.damaged++ == 0) res.first_damage = why;
    };

    std::size_t i = 0;
    while (i < all.size()) {
        std::size_t next = 0;
        bool ended = false;
        const std::size_t end = line_end(all, i, next, ended);
        std::string_view record = all.substr(i, end - i);
        const bool has_quote = record.find('"') != std::string_view::npos;
        row.cells.clear();
        bool torn = false;
        const char* torn_why = "its last row has no line end";
        if (!has_quote) {
            torn = !ended;
            std::size_t start = 0;
            for (std::size_t c = 0; c < record.size(); ++c)
                if (record[c] == ',') {
                    row.cells.push_back(record.substr(start, c - start));
                    start = c + 1;
                }
            // The text after the last comma is a cell too, so "a,,b" gives three cells and an
            // empty line gives one empty cell, which the blank test below looks for.
            row.cells.push_back(record.substr(start));
        } else {
            // A quoted cell may hold line breaks: the general reader takes lines until the
            // record closes.
            core::CsvReader reader;
            std::size_t from = i;
            bool got = false;
            for (;;) {
                // Each piece is fed with its line end, since a break inside quotes belongs to the
                // cell.
                reader.feed(all.substr(from, next - from));
                if (reader.next(quoted)) {
                    got = true;
                    break;
                }
                if (next >= all.size()) break;
                from = next;
                // Only `next` and `ended` matter here; the record's text is taken afresh once it
                // has closed.
                line_end(all, from, next, ended);
            }
            if (!got) {  // the file ends inside a quoted cell
                reader.finish();
                reader.next(quoted);
                torn = true;
                torn_why = "it ends inside a quoted cell";
            } else {
                torn = !ended;
            }
            // Widened to every line the record took, so that the NUL check sees all of it.
            record = all.substr(i, next - i);
            for (const auto& c : quoted)
                row.cells.emplace_back(c);
        }
        // Set before any of the `continue`s below, or a skipped record would be read again for
        // ever.
        i = next;

        if (record.empty() || (row.cells.size() == 1 && row.cells[0].empty())) continue;  // blank
        // Tested before the header is taken, so a file holding just an unfinished header yields no
        // rows and a torn tail.
        if (torn) {
            res.torn_tail = true;
            res.torn_why = torn_why;
            break;
        }
        if (!cols) {
            cols.emplace(std::vector<std::string>(row.cells.begin(), row.cells.end()));
            continue;
        }
        // Comes before the cell count, so a row with both kinds of damage is reported as binary
        // data.
        if (record.find('\0') != std::string_view::npos) {
            damage("it holds binary data (NUL bytes)");
            continue;
        }
        if (row.cells.size() != cols->names.size()) {
            damage(row.cells.size() < cols->names.size() ? "a row is cut short"
                                                         : "a row has more cells than the header");
            continue;
        }
        const std::string_view* tcell = row.cell(cols->timestamp);
        // Without a "timestamp" column every row ends here, and the result shows 0 rows and no
        // error.
        if (!tcell) continue;
        auto ts = times(*tcell);
        if (!ts) continue;
        row.ts = *ts;
        ++res.rows;
        on_row(*cols, row);
    }
    return res;
}

std::optional<double> log_number(std::string_view cell) {
    if (cell.empty() || cell == "None") return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    if (ec == std::errc() && p == cell.data() + cell.size()) {
        // from_chars also accepts "nan" and "inf", hence this test.
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }
    // from_chars refuses a leading space or plus sign and must have used the whole cell; what it
    // does not take gets a second try here.
    auto w = core::parse_number(cell);
    if (!w || !std::isfinite(*w)) return std::nullopt;
    return w;
}

}  // namespace tollamere::registry
