#include "gateway/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/file_at_path.h"
#include "core/log.h"
#include "core/store_health.h"
#include "core/utf8.h"
#include "gateway/journal_line.h"

namespace tollamere::gateway {

using core::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = "uplinks_";
// Lines written since the files were last looked at, at most: past that they are looked at
// on the writing thread (the flusher looks once a second).
constexpr std::size_t UNSEEN_MAX = 4096;
constexpr std::size_t UNSEEN_MAX_BYTES = std::size_t{2} << 20;
constexpr std::string_view SUFFIX = ".jsonl";

std::string make_boot_id() {
    unsigned char b[6] = {};
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel random source: still a value that differs from one run to the next.
            std::random_device rd;
            for (auto& c : b) c = static_cast<unsigned char>(rd());
            break;
        }
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Values with no JSON form (text that is not UTF-8, binary) as their text forms.
Json text_forms(const Json& v) {
    if (v.is_string()) return core::utf8_sanitize(v.get_ref<const std::string&>());
    if (v.is_binary()) return std::string("<binary>");
    if (v.is_object()) {
        Json o = Json::object();
        for (const auto& [k, x] : v.items()) o[core::utf8_sanitize(k)] = text_forms(x);
        return o;
    }
    if (v.is_array()) {
        Json a = Json::array();
        for (const auto& x : v) a.push_back(text_forms(x));
        return a;
    }
    return v;
}

std::string day_name(double t) {
    const std::time_t whole = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "uplinks_%04d-%02d-%02d.jsonl", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string utc_text(double t) {
    const double whole_d = std::floor(t);
    const std::time_t whole = static_cast<std::time_t>(whole_d);
    // The milliseconds are cut, not rounded, so the text never names the next second.
    int ms = static_cast<int>(std::floor((t - whole_d) * 1000.0));
    ms = std::clamp(ms, 0, 999);
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

bool is_journal_name(const std::string& n) {
    return n.size() >= PREFIX.size() + SUFFIX.size() && n.starts_with(PREFIX) &&
           n.ends_with(SUFFIX);
}

// The whole-line reader behind the file readers: calls `each` with every line (without its
// LF or CR LF), the last one also when it has no line break. Returns false when the file
// cannot be opened.
bool for_each_line(const fs::path& file, const std::function<bool(std::string_view)>& each,
                   std::uintmax_t from = 0) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return false;
    // Read from a byte offset: the line it falls in is passed over (the reader wants the lines
    // that begin after it).
    bool partial = false;
    if (from > 0) {
        f.seekg(static_cast<std::streamoff>(from));
        partial = true;
    }
    std::string buf, carry;
    buf.resize(1 << 20);
    for (;;) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::size_t n = static_cast<std::size_t>(f.gcount());
        if (n == 0) break;
        std::string_view chunk(buf.data(), n);
        std::size_t pos = 0;
        while (pos < chunk.size()) {
            const std::size_t nl = chunk.find('\n', pos);
            if (nl == std::string_view::npos) {
                carry.append(chunk.substr(pos));
                break;
            }
            std::string_view line = chunk.substr(pos, nl - pos);
            if (!carry.empty()) {
                carry.append(line);
                line = carry;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const bool go = partial || each(line);
            partial = false;
            carry.clear();
            if (!go) return true;
            pos = nl + 1;
        }
        if (!f) break;
    }
    if (!carry.empty() && !partial) {
        std::string_view line = carry;
        if (line.back() == '\r') line.remove_suffix(1);
        each(line);
    }
    return true;
}

std::optional<Json> parse_object(std::string_view line) {
    if (line.empty() || line.front() != '{' || line.back() != '}') return std::nullopt;
    try {
        Json j = core::parse_json(line);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Numbers the journal can have written: from 1, and small enough that a JavaScript logger reads
// them exactly. Anything else (a hand edit, a damaged line) counts as a line that does not parse;
// taken as it stands it could overflow the next number or restart the numbering at 0.
constexpr std::int64_t SEQ_MAX = std::int64_t{1} << 53;

std::optional<std::int64_t> seq_of(const Json& j) {
    auto it = j.find("seq");
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();  // above INT64_MAX: wraps below 1, refused
    if (v < 1 || v > SEQ_MAX) return std::nullopt;
    return v;
}

}  // namespace

const std::string& boot_id() {
    static const std::string id = make_boot_id();
    return id;
}

Json JournalInfo::to_json() const {
    Json j = Json::object();
    j["seq"] = seq;
    j["boot_id"] = boot_id;
    j["first_in_memory"] = first_in_memory ? Json(*first_in_memory) : Json(nullptr);
    return j;
}

std::vector<fs::path> journal_files(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (is_journal_name(n)) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(dir / n);
    return out;
}

bool read_journal_file(const fs::path& file, const std::function<bool(const Json&)>& each) {
    return for_each_line(file, [&](std::string_view line) {
        if (auto j = parse_object(line)) return each(*j);
        return true;
    });
}

bool each_journal_line(const fs::path& file, const std::function<bool(std::string_view)>& each) {
    return for_each_line(file, each);
}

std::optional<std::int64_t> line_seq(std::string_view line) {
    // The journal writes "seq" right after the caller's members, so it is the first key of that
    // name whose quote follows "{" or ", "; the caller's members are flat values.
    static constexpr std::string_view key = "\"seq\": ";
    std::size_t pos = 0;
    while ((pos = line.find(key, pos)) != std::string_view::npos) {
        const bool at_key = pos == 1 ? line[0] == '{'
                                     : pos >= 2 && line[pos - 1] == ' ' && line[pos - 2] == ',';
        if (at_key) {
            const char* b = line.data() + pos + key.size();
            const char* e = line.data() + line.size();
            std::int64_t v = 0;
            auto [p, err] = std::from_chars(b, e, v);
            if (err != std::errc() || p == e || (*p != ',' && *p != '}')) return std::nullopt;
            return v;
        }
        pos += key.size();
    }
    return std::nullopt;
}

namespace {

// Where `needle` first stands in `hay` from `from` on (npos: nowhere). memmem: the start-up
// reads whole day files through this, and the members' quote marks, every few bytes, make a
// search by first character slow.
std::size_t find_fast(std::string_view hay, std::string_view needle, std::size_t from = 0) {
    if (from > hay.size()) return std::string_view::npos;
    const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data())
              : std::string_view::npos;
}

template <typename T>
std::optional<T> number_at(std::string_view line, std::size_t at) {
    T v{};
    auto [p, err] = std::from_chars(line.data() + at, line.data() + line.size(), v);
    if (err != std::errc() || p == line.data() + line.size() || (*p != ',' && *p != '}'))
        return std::nullopt;
    return v;
}

// The replay memory's print of a recorded MIC (eight hex digits); 0 for text that is not one.
std::uint16_t print_of(std::string_view mic_hex) {
    if (mic_hex.size() != 8) return 0;
    lorawan::Mic m{};
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = mic_hex[i];
        const int v = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (v < 0) return 0;
        m[i / 2] = static_cast<std::uint8_t>(m[i / 2] << 4 | v);
    }
    return lorawan::mic_print(m);
}

// line_seq by memmem: the same answer, found without stopping at every quote mark.
std::optional<std::int64_t> seq_fast(std::string_view line) {
    static constexpr std::string_view key = "\"seq\": ";
    std::size_t pos = 0;
    while ((pos = find_fast(line, key, pos)) != std::string_view::npos) {
        const bool at_key = pos == 1 ? line[0] == '{'
                                     : pos >= 2 && line[pos - 1] == ' ' && line[pos - 2] == ',';
        if (at_key) return number_at<std::int64_t>(line, pos + key.size());
        pos += key.size();
    }
    return std::nullopt;
}

// What a recorded frame takes of one journal record: its top-level members as the parser gives
// them (a repeated name: its last value). The texts are views into the line's reading.
struct RecordedMembers {
    bool gw = false, seq = false, fcnt = false;  // present, whatever their values
    std::optional<double> t;
    std::optional<std::int64_t> seq_value, fcnt_value, down;
    std::optional<std::string_view> name, eui, addr, nonce, mic;
};

// The recorded frame of a record's members, into `f`: false for a record of another source, one
// before `since`, or one that is neither an uplink with its counter nor an accepted join.
bool recorded_from(const RecordedMembers& m, double since, lorawan::RecordedFrame& f) {
    if (!m.gw || !m.seq || !m.t || *m.t < since || !m.name) return false;
    f.t = *m.t;
    // A number the journal cannot have written is not known (0), so no range passes it over.
    f.seq = m.seq_value && *m.seq_value >= 1 && *m.seq_value <= SEQ_MAX ? *m.seq_value : 0;
    f.fcnt = 0;
    f.print = 0;
    f.fcnt_down = -1;
    f.nonce.clear();
    f.name.assign(*m.name);
    f.dev_addr.assign(m.addr.value_or(std::string_view()));
    f.dev_eui.assign(m.eui.value_or(std::string_view()));
    if (!m.fcnt) {
        if (!m.nonce || m.nonce->empty()) return false;
        f.nonce.assign(*m.nonce);  // a join accepted
        return true;
    }
    if (!m.fcnt_value || *m.fcnt_value < 0 || *m.fcnt_value > 0xFFFFFFFFll) return false;
    f.fcnt = static_cast<std::uint32_t>(*m.fcnt_value);
    if (m.mic) f.print = print_of(*m.mic);
    if (m.down && *m.down >= 0) f.fcnt_down = *m.down;
    return true;
}

// The members of one line read by simdjson; false when the parser must read it.
bool scan_recorded(journal_line::Reader& reader, std::string_view line, RecordedMembers& m) {
    m = RecordedMembers{};
    return reader.read(line, [&m](std::string_view key, journal_line::Value v) {
        using namespace journal_line;
        // By length first: most members are none of these.
        switch (key.size()) {
            case 1:
                if (key[0] == 't') m.t = number(v);
                break;
            case 2:
                if (key == "gw") m.gw = true;
                break;
            case 3:
                if (key == "seq") {
                    m.seq = true;
                    m.seq_value = integer(v);
                } else if (key == "mic") {
                    m.mic = text(v);
                }
                break;
            case 4:
                if (key == "fcnt") {
                    m.fcnt = true;
                    m.fcnt_value = integer(v);
                }
                break;
            case 6:
                if (key == "sensor") m.name = text(v);
                break;
            case 7:
                if (key == "dev_eui") m.eui = text(v);
                break;
            case 8:
                if (key == "dev_addr") m.addr = text(v);
                break;
            case 9:
                if (key == "dev_nonce")
                    m.nonce = text(v);
                else if (key == "fcnt_down")
                    m.down = integer(v);
                break;
            default:
                break;
        }
    });
}

// One journal line as a recorded network-server uplink, into `f` (its texts' room used again
// from line to line): read by simdjson (nearly always), by the parser where simdjson leaves it.
// False for a line of another source, or one that does not parse.
bool recorded_of(journal_line::Reader& reader, std::string_view line, double since,
                 lorawan::RecordedFrame& f) {
    RecordedMembers m;
    if (scan_recorded(reader, line, m)) return recorded_from(m, since, f);
    const auto j = parse_object(line);
    if (!j) return false;
    m = RecordedMembers{};
    const auto text = [&](const char* key) -> std::optional<std::string_view> {
        const auto it = j->find(key);
        if (it == j->end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    };
    const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = j->find(key);
        if (it == j->end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    m.gw = j->contains("gw");
    m.seq = j->contains("seq");
    m.fcnt = j->contains("fcnt");
    if (const auto t = j->find("t"); t != j->end() && t->is_number()) m.t = t->get<double>();
    m.seq_value = integer("seq");
    m.fcnt_value = integer("fcnt");
    m.down = integer("fcnt_down");
    m.name = text("sensor");
    m.eui = text("dev_eui");
    m.addr = text("dev_addr");
    m.nonce = text("dev_nonce");
    m.mic = text("mic");
    return recorded_from(m, since, f);
}

// One day file read forward line by line in large blocks, from a byte offset (the line that
// offset falls in is passed over). Only the block in hand is held.
class LineSource {
public:
    LineSource(const fs::path& file, std::uintmax_t from) : f_(file, std::ios::binary) {
        buf_.resize(1 << 20);
        if (from > 0 && f_) {
            f_.seekg(static_cast<std::streamoff>(from));
            skip_first_ = true;
        }
    }
    // The next line (without its LF or CR LF); false at the end. The view holds until the next
    // call.
    bool next(std::string_view& line) {
        for (;;) {
            const std::size_t nl = std::string_view(buf_.data() + pos_, end_ - pos_).find('\n');
            if (nl != std::string_view::npos || (eof_ && pos_ < end_)) {
                const std::size_t len = nl == std::string_view::npos ? end_ - pos_ : nl;
                line = std::string_view(buf_.data() + pos_, len);
                pos_ += nl == std::string_view::npos ? len : len + 1;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (std::exchange(skip_first_, false)) continue;
                return true;
            }
            if (eof_) return false;
            // Keep the unfinished line, then fill the rest (a line longer than the block
            // makes it grow).
            const std::size_t rest = end_ - pos_;
            if (pos_ > 0) std::memmove(buf_.data(), buf_.data() + pos_, rest);
            pos_ = 0;
            end_ = rest;
            if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
            if (f_) {
                f_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
                end_ += static_cast<std::size_t>(f_.gcount());
            }
            if (!f_) eof_ = true;
        }
    }

private:
    std::ifstream f_;
    std::string buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    bool skip_first_ = false;
};

// The number of the first line of `file` that shows one (reading only its first lines); none
// when no line near the start does.
std::optional<std::int64_t> first_seq(const fs::path& file) {
    std::optional<std::int64_t> out;
    int looked = 0;
    for_each_line(file, [&](std::string_view line) {
        out = line_seq(line);
        return !out && ++looked < 64;
    });
    return out;
}

// The highest number the lines near the end of `file` show (reading only its tail), which in a
// file of rising numbers is its last; none when no line near the end shows one.
std::optional<std::int64_t> last_seq(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!f || ec || size == 0) return std::nullopt;
    const std::uintmax_t take = std::min<std::uintmax_t>(size, 1 << 16);
    std::string buf(static_cast<std::size_t>(take), '\0');
    f.seekg(static_cast<std::streamoff>(size - take));
    f.read(buf.data(), static_cast<std::streamsize>(take));
    buf.resize(static_cast<std::size_t>(f.gcount()));
    std::optional<std::int64_t> out;
    std::size_t pos = take < size ? buf.find('\n') : 0;
    while (pos != std::string::npos && pos < buf.size()) {
        if (buf[pos] == '\n') ++pos;
        const std::size_t nl = buf.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? buf.size() : nl;
        if (auto v = line_seq(std::string_view(buf).substr(pos, end - pos));
            v && *v >= 1 && *v <= SEQ_MAX && (!out || *v > *out))
            out = v;
        pos = nl;
    }
    return out;
}

// Where in `file` the lines numbered above `after` begin: a byte offset found by halving (the
// numbers rise through a file), at a line start, at or before the first such line.
std::uintmax_t offset_after(const fs::path& file, std::int64_t after) {
    std::ifstream f(file, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!f || ec) return 0;
    // The number of the first whole line at or after `at` that shows one; none past the end.
    std::string buf;
    auto seq_from = [&](std::uintmax_t at) -> std::optional<std::int64_t> {
        buf.assign(1 << 16, '\0');
        f.clear();
        f.seekg(static_cast<std::streamoff>(at));
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        buf.resize(static_cast<std::size_t>(f.gcount()));
        std::size_t pos = 0;
        if (at > 0) {
            pos = buf.find('\n');
            if (pos == std::string::npos) return std::nullopt;
            ++pos;
        }
        while (pos < buf.size()) {
            const std::size_t nl = buf.find('\n', pos);
            if (nl == std::string::npos) return std::nullopt;
            if (auto v = line_seq(std::string_view(buf).substr(pos, nl - pos))) return v;
            pos = nl + 1;
        }
        return std::nullopt;
    };
    std::uintmax_t lo = 0, hi = size;  // the answer lies in [lo, hi]
    while (hi - lo > (1 << 16)) {
        const std::uintmax_t mid = lo + (hi - lo) / 2;
        const auto v = seq_from(mid);
        if (v && *v <= after) lo = mid;
        else hi = mid;
    }
    return lo;
}

}  // namespace

void each_recorded(const fs::path& dir, lorawan::RecordRange range,
                   const lorawan::RecordSink& each) {
    try {
        std::vector<fs::path> files = journal_files(dir);
        double since = 0;
        std::vector<std::uintmax_t> skips;  // bytes of each file read past
        if (range.after_seq >= 0) {
            // The numbers rise through each file, but not always from file to file (a clock
            // set back puts newer records into an older day's file): every file whose last
            // number lies above the wanted one is read from where its numbers pass it.
            std::vector<fs::path> wanted;
            for (const auto& f : files) {
                const auto last = last_seq(f);
                if (last && *last <= range.after_seq) continue;
                const auto first = first_seq(f);
                wanted.push_back(f);
                skips.push_back(first && *first <= range.after_seq ? offset_after(f, range.after_seq) : 0);
            }
            files = std::move(wanted);
        } else if (range.all) {
            // Every day file.
        } else if (range.since <= 0) {
            if (files.size() > 2) files.erase(files.begin(), files.end() - 2);
        } else {
            since = range.since;
            const auto secs = static_cast<std::time_t>(since);
            std::tm tm{};
            gmtime_r(&secs, &tm);
            char first[64];
            std::snprintf(first, sizeof first, "uplinks_%04d-%02d-%02d.jsonl", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday);
            std::erase_if(files, [&](const fs::path& f) { return f.filename().string() < first; });
        }
        // In the order they were recorded, whatever the day files' names say: the files are
        // read side by side, always on from the one whose next line has the lowest number (a
        // line without one goes with the lines before it). Files that follow each other, as
        // they nearly always do, are so read one after the other, and only one block of each
        // is held.
        struct Source {
            std::unique_ptr<LineSource> in;
            std::string_view line;
            std::int64_t seq = 0;
            bool more = false;
            void step() {
                more = in->next(line);
                if (more)
                    if (const auto v = seq_fast(line)) seq = *v;
            }
        };
        lorawan::RecordedFrame f;
        journal_line::Reader reader;
        auto take = [&](std::string_view line) {
            if (recorded_of(reader, line, since, f) &&
                !(range.after_seq >= 0 && f.seq > 0 && f.seq <= range.after_seq))
                each(f);
        };
        // Files whose numbers follow from one to the next (seen from their first and last
        // lines) are read one after the other, without looking for each line's number twice.
        bool ordered = true;
        std::optional<std::int64_t> before;
        for (const auto& file : files) {
            const auto first = first_seq(file), last = last_seq(file);
            if (!first || !last || (before && *first <= *before)) ordered = false;
            before = last;
        }
        if (ordered) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                LineSource in(files[i], i < skips.size() ? skips[i] : 0);
                std::string_view line;
                while (in.next(line)) take(line);
            }
            return;
        }
        std::vector<Source> sources;
        sources.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            Source src;
            src.in = std::make_unique<LineSource>(files[i], i < skips.size() ? skips[i] : 0);
            src.step();
            if (src.more) sources.push_back(std::move(src));
        }
        for (;;) {
            std::size_t best = sources.size();
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (sources[i].more && (best == sources.size() || sources[i].seq < sources[best].seq))
                    best = i;
            if (best == sources.size()) break;
            std::int64_t bound = std::numeric_limits<std::int64_t>::max();
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (i != best && sources[i].more) bound = std::min(bound, sources[i].seq);
            Source& src = sources[best];
            while (src.more && src.seq <= bound) {
                take(src.line);
                src.step();
            }
        }
    } catch (const std::exception&) {
        // What was read was handed over; a folder that cannot be read gives what it gave.
    }
}

std::vector<lorawan::RecordedFrame> recorded_frames(const fs::path& dir, lorawan::RecordRange range) {
    std::vector<lorawan::RecordedFrame> out;
    each_recorded(dir, range, [&](const lorawan::RecordedFrame& f) { out.push_back(f); });
    return out;
}

Journal::Journal(fs::path dir) : Journal(std::move(dir), Options{}) {}

Journal::Journal(fs::path dir, Options opts)
    : dir_(std::move(dir)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &core::SystemClock::instance()) {
    if (opts_.boot_id.empty()) opts_.boot_id = boot_id();
    if (opts_.ring == 0) opts_.ring = 1;
    if (opts_.retry_s <= 0) opts_.retry_s = 1.0;
    start_up();
    flusher_ = std::jthread([this](std::stop_token st) { flush_loop(st); });
}

Journal::~Journal() {
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
    // A last try for what waits on a disk that was full; what it cannot write is gone with the
    // process, and the log counts it.
    write_held_now();
    std::lock_guard lk(mu_);
    close_day();
    if (retired_fd_ >= 0) ::close(retired_fd_);
    retired_fd_ = -1;
}

void Journal::flush_loop(std::stop_token st) {
    // The lines reach the disk here, off the sources' threads: a power cut then costs at most
    // the lines of the last sync_s seconds, while add never waits for the disk. Lines held while
    // the files could not be written are tried again here too, never on a source's thread.
    std::unique_lock lk(mu_);
    const double sync_s = opts_.sync_s;
    while (!st.stop_requested()) {
        if (sync_s > 0) {
            const double wait_s = held_.empty() ? sync_s : std::min(sync_s, opts_.retry_s);
            flush_cv_.wait_for(lk, st, std::chrono::duration<double>(wait_s),
                               [] { return false; });
        } else {
            if (!flush_cv_.wait(lk, st, [&] { return !held_.empty(); })) break;
            flush_cv_.wait_for(lk, st, std::chrono::duration<double>(opts_.retry_s),
                               [] { return false; });
        }
        if (st.stop_requested()) break;
        if (!numbered_) take_up_numbering(lk);
        if (numbered_ && !held_.empty()) write_held(lk);
        // Before the sync: a file removed while open is made again with what went to it.
        check_files();
        if (sync_s <= 0) continue;
        const int retired = std::exchange(retired_fd_, -1);
        const int current = dirty_ && fd_ >= 0 ? ::dup(fd_) : -1;
        dirty_ = false;
        if (retired < 0 && current < 0) continue;
        lk.unlock();
        for (int fd : {retired, current}) {
            if (fd < 0) continue;
            ::fdatasync(fd);
            ::close(fd);
        }
        lk.lock();
    }
}

void Journal::log(std::string_view line) const {
    if (opts_.log)
        opts_.log(line);
    else
        core::log_line(line);
}

void Journal::start_up() {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) log("uplink journal: cannot create " + dir_.string() + ": " + ec.message());
    std::vector<fs::path> files = journal_files(dir_);
    if (files.size() > opts_.keep_days) {
        const std::size_t drop = files.size() - opts_.keep_days;
        for (std::size_t i = 0; i < drop; ++i) {
            // A file another program holds (or a folder without write access) stays; the
            // numbering must not start again because of it.
            if (!fs::remove(files[i], ec) && ec)
                log("uplink journal: cannot delete " + files[i].filename().string() + ": " +
                    ec.message());
        }
    }
    std::string why;
    if (const auto s = restore(why)) {
        seq_ = *s;
        return;
    }
    // Numbering from 1 now would give again the numbers the unread files hold, and a logger
    // asking after its highest number would never see the records numbered below it.
    numbered_ = false;
    unread_why_ = why;
    log("uplink journal: " + why + "; records are held in memory (up to " +
        std::to_string(opts_.hold_max) +
        ") and numbered and written, after the highest number on file, once it can be read");
    if (opts_.health) opts_.health->failing("journal", unread_why_, clock_->now());
}

std::optional<std::int64_t> Journal::restore(std::string& why) const {
    // The highest number that the last record of any day file carries. The newest file by name
    // is not enough: after this PC's clock was set back across midnight UTC, the records that
    // follow go to the earlier day's file with higher numbers, and a start that went by the
    // newest name would give those numbers again. In each file, lines from the end backwards,
    // read in blocks, so a large day file costs only its tail (a few dozen files at most).
    std::error_code ec;
    std::vector<fs::path> files;
    fs::directory_iterator it(dir_, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (is_journal_name(it->path().filename().string())) files.push_back(it->path());
    if (ec) {
        // No folder holds no record; one that is there but cannot be listed may hold any.
        if (ec == std::errc::no_such_file_or_directory) return 0;
        why = "cannot read the folder " + dir_.string() + ": " + ec.message();
        return std::nullopt;
    }
    std::int64_t best = 0;
    for (const auto& f : files) {
        if (!fs::is_regular_file(f, ec)) continue;
        bool unreadable = false;
        if (auto s = last_seq_in(f, unreadable); s && *s > best) best = *s;
        if (unreadable) {
            why = "cannot read " + f.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    return best;
}

void Journal::take_up_numbering(std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    std::string why;
    const auto found = restore(why);
    lk.lock();
    if (numbered_) return;  // another thread got there first
    if (!found) {
        unread_why_ = why;
        report_failing(unread_why_);
        return;
    }
    seq_ = *found;
    const std::int64_t first = seq_ + 1;
    for (Held& h : held_) {
        if (!h.record) continue;
        (*h.record)["seq"] = ++seq_;
        std::string line = line_of(*h.record);
        h.record.reset();
        if (ring_.size() >= opts_.ring) ring_.pop_front();
        ring_.push_back(Entry{seq_, line});
        line.push_back('\n');
        held_bytes_ = held_bytes_ - h.line.size() + line.size();
        h.line = std::move(line);
    }
    numbered_ = true;
    unread_why_.clear();
    std::string said = "uplink journal: the folder can be read; numbering goes on after " +
                       std::to_string(first - 1);
    if (seq_ >= first)
        said += "; the " + std::to_string(seq_ - first + 1) +
                " records held meanwhile are numbered " + std::to_string(first) + " to " +
                std::to_string(seq_);
    log(said);
    // Held lines are written next, and the end of that spell clears the status.
    if (held_.empty() && opts_.health) opts_.health->writing("journal");
}

std::optional<std::int64_t> Journal::last_seq_in(const fs::path& file, bool& unreadable) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        unreadable = errno != ENOENT;  // one removed since the listing held nothing to give
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    std::int64_t end = in.tellg();
    if (end <= 0) return std::nullopt;
    constexpr std::int64_t BLOCK = 1 << 16;
    std::string tail;  // the bytes after the last line break seen so far, reading backwards
    std::int64_t pos = end;
    while (pos > 0) {
        const std::int64_t take = std::min<std::int64_t>(BLOCK, pos);
        pos -= take;
        std::string block(static_cast<std::size_t>(take), '\0');
        in.seekg(pos);
        in.read(block.data(), take);
        if (in.gcount() != take) break;
        tail.insert(0, block);
        // Whole lines are those after a line break in `tail`; the front part may still grow.
        std::size_t stop = tail.size();
        for (;;) {
            const std::size_t nl = stop == 0 ? std::string::npos : tail.rfind('\n', stop - 1);
            const bool whole = nl != std::string::npos || pos == 0;
            if (!whole) break;
            const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
            std::string_view line(tail.data() + from, stop - from);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto j = parse_object(line))
                if (auto s = seq_of(*j)) return s;
            if (nl == std::string::npos) break;
            stop = nl;
        }
        tail.resize(stop);
        // A "line" this long is no record; what is left of it is dropped unread.
        if (tail.size() > (std::size_t{1} << 20)) tail.clear();
    }
    return std::nullopt;
}

void Journal::close_day() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fd_name_.clear();
}

bool Journal::open_day(const std::string& name) {
    if (fd_ >= 0 && fd_name_ == name) return true;
    if (fd_ >= 0 && opts_.sync_s > 0) {
        // Yesterday's file is flushed and closed by the flusher, not on this thread.
        if (retired_fd_ >= 0) ::close(retired_fd_);
        retired_fd_ = std::exchange(fd_, -1);
    }
    close_day();
    const fs::path p = dir_ / name;
    struct stat st {};
    const bool existed = ::stat(p.c_str(), &st) == 0;
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The folder went (the data folder removed or moved while running): it is made again
        // at its path, where the readers and the next start look for it.
        std::error_code ec;
        if (fs::create_directories(dir_, ec))
            log("uplink journal: the folder " + dir_.string() + " was missing and is made again");
        fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && ec) errno = ec.value();
    }
    if (fd < 0) return false;
    if (!existed) {
        // The new file's name must survive a power cut with the folder.
        const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    } else if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // A line cut short (power cut, kill) is ended before the first new line, so the new
        // record stands on a line of its own and readers lose only the torn one.
        const int rfd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        char last = '\n';
        if (rfd >= 0) {
            if (::pread(rfd, &last, 1, st.st_size - 1) != 1) last = '\n';
            ::close(rfd);
        }
        if (last != '\n' && ::write(fd, "\n", 1) != 1) {
            ::close(fd);
            return false;
        }
    }
    if (::fstat(fd, &st) == 0) {
        fd_dev_ = st.st_dev;
        fd_ino_ = st.st_ino;
    }
    fd_ = fd;
    fd_name_ = name;
    return true;
}

std::string Journal::line_of(const Json& record) {
    try {
        return core::dump_api(record, core::NonFinite::python);
    } catch (const core::JsonError&) {
        return core::dump_api(text_forms(record), core::NonFinite::python);
    }
}

int Journal::write_line(const std::string& day, std::string_view line) {
    if (!open_day(day)) return errno ? errno : EIO;
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
        dirty_ = true;
        unseen_bytes_ += line.size();
        unseen_.push_back(Unseen{day, std::string(line), fd_dev_, fd_ino_});
        return 0;
    }
    const int err = n < 0 ? errno : ENOSPC;
    if (n > 0) {
        // A part of the line went out: cut it off again, so the whole line written later is
        // not preceded by a torn copy of itself.
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_size >= n && ::ftruncate(fd_, st.st_size - n) != 0) {
            // The reopen ends the torn line; readers pass over it.
        }
    }
    close_day();
    return err;
}

void Journal::note_failure(const std::string& day, int err) {
    fail_why_ = core::write_error_text(err, dir_);
    if (write_failing_) return;
    write_failing_ = true;
    log("uplink journal: cannot write " + (dir_ / day).string() + ": " + fail_why_ +
        "; records are kept in memory (up to " + std::to_string(opts_.hold_max) +
        ") and written in order as soon as the file can be written");
}

void Journal::check_files() {
    if (unseen_.empty()) return;
    std::vector<Unseen> lines = std::exchange(unseen_, {});
    unseen_bytes_ = 0;
    // Each file the lines went to is looked at once: its path must still lead to it. A look
    // that tells nothing (the folder refused for a moment, an I/O error) is no removal: those
    // lines wait for the next look, and nothing is written twice.
    struct Looked {
        std::string day;
        dev_t dev;
        ino_t ino;
        core::AtPath at;
    };
    std::vector<Looked> looked;
    auto at = [&](const std::string& day, dev_t dev, ino_t ino) {
        for (const auto& l : looked)
            if (l.day == day && l.dev == dev && l.ino == ino) return l.at;
        core::AtPath a = core::look_at_path(dir_ / day, dev, ino);
        if (a == core::AtPath::unknown && fd_ >= 0 && fd_name_ == day && fd_dev_ == dev &&
            fd_ino_ == ino) {
            // The open file itself says whether it was deleted, whatever its path cannot say.
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) a = core::AtPath::gone;
        }
        looked.push_back(Looked{day, dev, ino, a});
        return a;
    };
    std::vector<Unseen> again;
    for (auto& u : lines) {
        switch (at(u.day, u.dev, u.ino)) {
            case core::AtPath::same:
                break;
            case core::AtPath::gone:
                again.push_back(std::move(u));
                break;
            case core::AtPath::unknown:
                unseen_bytes_ += u.line.size();
                unseen_.push_back(std::move(u));
                break;
        }
    }
    if (unseen_.size() >= UNSEEN_MAX || unseen_bytes_ >= UNSEEN_MAX_BYTES) {
        // Still not to be looked at after thousands of lines: the oldest half are let go, so
        // the bound holds and a line costs no look of its own. Should their file turn out gone,
        // they are not in the one made again.
        const std::size_t keep = unseen_.size() / 2;
        for (std::size_t i = 0; i + keep < unseen_.size(); ++i)
            unseen_bytes_ -= unseen_[i].line.size();
        unseen_.erase(unseen_.begin(), unseen_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    if (again.empty()) return;
    if (fd_ >= 0 && at(fd_name_, fd_dev_, fd_ino_) == core::AtPath::gone)
        close_day();  // the next line makes the file again at its path
    const std::string file = (dir_ / again.front().day).string();
    log("uplink journal: " + file + " was removed or replaced while in use; it is made again " +
        "at its path and the " + std::to_string(again.size()) +
        " records written to it since it was last seen are written again");
    // The file made again writes from here on (a failure to write is said as that, below); what
    // it lacks stays as a note for this run.
    if (opts_.health)
        opts_.health->remade("journal",
                             file +
                                 " was removed or replaced while in use; the journal writes "
                                 "to it again at its path, made again with the " +
                                 std::to_string(again.size()) +
                                 " records written to it since it was last seen; the records "
                                 "written to it before are not in it",
                             clock_->now());
    for (std::size_t i = 0; i < again.size(); ++i) {
        const int err = write_line(again[i].day, again[i].line);
        if (err == 0) continue;
        note_failure(again[i].day, err);
        // Older than every line held already: they go first.
        std::deque<Held> first;
        for (std::size_t k = i; k < again.size(); ++k) {
            held_bytes_ += again[k].line.size();
            first.push_back(Held{std::move(again[k].day), std::move(again[k].line), {}});
        }
        held_.insert(held_.begin(), std::make_move_iterator(first.begin()),
                     std::make_move_iterator(first.end()));
        report_failing(fail_why_);
        flush_cv_.notify_all();
        return;
    }
}

void Journal::report_failing(const std::string& why) {
    if (opts_.health) opts_.health->failing("journal", why, clock_->now(), held_.size(), dropped_);
}

JournalWrite Journal::hold(std::string day, std::string line, std::optional<Json> record) {
    if (held_.size() >= opts_.hold_max || held_bytes_ + line.size() > opts_.hold_max_bytes) {
        if (dropped_++ == 0)
            log("uplink journal: " + std::to_string(held_.size()) +
                " records are held, as many as it keeps; further records stay in memory for "
                "readers only and will be missing from the files (counted)");
        return JournalWrite::dropped;
    }
    held_bytes_ += line.size();
    held_.push_back(Held{std::move(day), std::move(line), std::move(record)});
    return JournalWrite::held;
}

void Journal::write_held(std::unique_lock<std::mutex>& lk) {
    // Short runs under the lock, so an add waits at most for a few hundred small writes.
    constexpr std::size_t RUN = 256;
    std::size_t wrote = 0;
    while (!held_.empty()) {
        for (std::size_t i = 0; i < RUN && !held_.empty(); ++i) {
            Held& h = held_.front();
            if (const int err = write_line(h.day, h.line); err != 0) {
                note_failure(h.day, err);
                if (wrote > 0)
                    log("uplink journal: wrote " + std::to_string(wrote) +
                        " held records, then writing failed again");
                report_failing(fail_why_);
                return;
            }
            held_bytes_ -= h.line.size();
            held_.pop_front();
            ++wrote;
        }
        // The lock is let go between runs only while lines remain, so a reader that sees the
        // hold empty also sees the spell ended (the log line said, the status cleared).
        if (held_.empty()) break;
        check_files();  // what went out so far is not kept without end
        lk.unlock();
        lk.lock();
    }
    end_spell(wrote);
}

void Journal::end_spell(std::size_t wrote) {
    std::string line = "uplink journal: writing works again; " + std::to_string(wrote) +
                       " held records written";
    if (dropped_ > 0)
        line += ", " + std::to_string(dropped_) +
                " records could not be held and are missing from the files";
    log(line);
    write_failing_ = false;
    dropped_ = 0;
    fail_why_.clear();
    if (opts_.health) opts_.health->writing("journal");
}

std::size_t Journal::write_held_now() {
    std::unique_lock lk(mu_);
    if (!numbered_) take_up_numbering(lk);
    if (numbered_ && !held_.empty()) write_held(lk);
    check_files();
    // What this stop loses: the records still held and those the hold had no room for.
    const std::size_t lost = held_.size() + dropped_;
    if (lost > 0)
        log("uplink journal: stopping with " + std::to_string(lost) +
            " records that could not be written to " + dir_.string() + " (" +
            (numbered_ ? fail_why_ : unread_why_) + ")" +
            (dropped_ > 0
                 ? "; " + std::to_string(dropped_) + " of them were not held, the hold being full"
                 : std::string()) +
            "; they are lost");
    return lost;
}

std::size_t Journal::held() const {
    std::lock_guard lk(mu_);
    return held_.size();
}

JournalWrite Journal::add(const Json& rec, std::string_view status, std::string_view note,
                          const Json& fields) {
    // The clock is read before the lock: two adds at once may carry times out of order. A
    // record that says when its uplink arrived (a number under "t") keeps that time.
    const Json* given = rec.is_object() && rec.contains("t") ? &rec["t"] : nullptr;
    const double t = given && given->is_number() ? given->get<double>() : clock_->now();
    Json f = Json::object();
    if (fields.is_object())
        for (const auto& [k, v] : fields.items())
            if (!k.starts_with('_')) f[k] = v;
    const std::string utc = utc_text(t);
    const std::string day = day_name(t);
    const double t_ms = std::round(t * 1000.0) / 1000.0;

    std::lock_guard lk(mu_);
    Json r = Json::object();
    if (rec.is_object())
        for (const auto& [k, v] : rec.items())
            if (k != "t") r[k] = v;
    r["seq"] = 0;  // its place; the number follows
    r["t"] = t_ms;
    r["utc"] = utc;
    r["status"] = std::string(status);
    r["note"] = std::string(note);
    r["fields"] = std::move(f);
    if (!numbered_) {
        // The folder could not be read, so the next number is not known: the record waits,
        // unnumbered, for the flusher to read the folder (a kill before then loses it, as on a
        // full disk). A reader sees it once it has its number.
        std::string placeholder = line_of(r);
        placeholder.push_back('\n');
        const JournalWrite result = hold(day, std::move(placeholder), std::move(r));
        report_failing(unread_why_);
        return result;
    }
    const std::int64_t seq = ++seq_;
    r["seq"] = seq;
    std::string line = line_of(r);
    line.push_back('\n');

    JournalWrite result = JournalWrite::written;
    if (!held_.empty()) {
        // Lines already wait: this one goes behind them, so the file keeps sequence order; the
        // flusher writes them all (no retry on this thread).
        result = hold(day, line);
    } else if (const int err = write_line(day, line); err != 0) {
        note_failure(day, err);
        result = hold(day, line);
        // The status follows at each retry of the flusher; the first count is this one.
        report_failing(fail_why_);
        flush_cv_.notify_all();
    } else if (write_failing_) {
        end_spell(0);  // nothing was held (the hold took nothing), and writing works again
    }
    if (unseen_.size() >= UNSEEN_MAX || unseen_bytes_ >= UNSEEN_MAX_BYTES) {
        check_files();
        // Its file gone and not to be made again: this line too waits in the hold now.
        if (result == JournalWrite::written && !held_.empty()) result = JournalWrite::held;
    }
    line.pop_back();

    if (ring_.size() >= opts_.ring) ring_.pop_front();
    ring_.push_back(Entry{seq, std::move(line)});
    return result;
}

JournalInfo Journal::info() const {
    std::lock_guard lk(mu_);
    JournalInfo i;
    i.seq = seq_;
    i.boot_id = opts_.boot_id;
    if (!ring_.empty()) i.first_in_memory = ring_.front().seq;
    return i;
}

std::vector<std::string> Journal::since(std::int64_t seq, std::int64_t limit) const {
    std::vector<std::string> out;
    if (limit < 1) return out;
    {
        std::lock_guard lk(mu_);
        if (!ring_.empty() && seq >= ring_.front().seq - 1) {
            // Numbers grow by one along the ring, so the first wanted record is found directly.
            auto it = std::upper_bound(ring_.begin(), ring_.end(), seq,
                                       [](std::int64_t s, const Entry& e) { return s < e.seq; });
            for (; it != ring_.end() && static_cast<std::int64_t>(out.size()) < limit; ++it)
                out.push_back(it->line);
            return out;
        }
    }
    // From the day files. Names need only end in ".jsonl" here, so a file a user renamed is
    // still read. The numbers rise through each file but not always from one file to the next
    // (a clock set back, or put right after running ahead, puts higher numbers into an earlier
    // day's file), so the answer is the `limit` lowest numbers above `seq` from every file
    // whose numbers reach above it, not the first lines found in name order; a logger that
    // took the first ones would never be handed the lower ones it passed over.
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.ends_with(SUFFIX)) names.push_back(n);
    }
    struct Wanted {
        fs::path path;
        std::optional<std::int64_t> lo;  // the file's first number, when its head shows one
    };
    std::vector<Wanted> wanted;
    for (const auto& n : names) {
        const fs::path p = dir_ / n;
        const auto size = fs::file_size(p, ec);
        if (ec || size == 0) continue;
        FileSpan span;
        {
            std::lock_guard lk(scan_mu_);
            if (auto s = spans_.find(n); s != spans_.end() && s->second.size == size) span = s->second;
        }
        if (span.size != size) {
            // Its head and its tail only, read again when the file's size changes: no request
            // reads every file.
            span = FileSpan{size, first_seq(p), last_seq(p)};
            std::lock_guard lk(scan_mu_);
            spans_[n] = span;
        }
        if (span.hi && *span.hi <= seq) continue;
        wanted.push_back(Wanted{p, span.lo});
    }
    std::sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) {
        return a.lo.value_or(0) < b.lo.value_or(0);
    });
    std::vector<std::pair<std::int64_t, std::string>> found;
    const auto keep_lowest = [&] {
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        if (static_cast<std::int64_t>(found.size()) > limit)
            found.resize(static_cast<std::size_t>(limit));
    };
    for (const auto& w : wanted) {
        // A file whose first number lies above the highest kept while `limit` are kept has
        // nothing lower to give, and neither have the files after it.
        if (static_cast<std::int64_t>(found.size()) >= limit && w.lo && *w.lo > found.back().first)
            break;
        const std::uintmax_t from = w.lo && *w.lo > seq ? 0 : offset_after(w.path, seq);
        std::int64_t taken = 0;
        for_each_line(w.path, [&](std::string_view line) {
            std::optional<std::int64_t> s = line_seq(line);
            // A number start-up would refuse is served by the same rule: not at all (a logger
            // keeping the highest number seen would otherwise wait for it forever).
            if (s && (*s < 1 || *s > SEQ_MAX)) return true;
            if (s && *s <= seq) return true;
            // A line handed out must be whole JSON; the checking parser builds nothing, and only
            // a line it refuses (one with NaN, say) is parsed whole.
            if (line.empty() || line.front() != '{' || line.back() != '}') return true;
            if (!s || !Json::accept(line.begin(), line.end())) {
                auto j = parse_object(line);
                if (!j) return true;
                s = seq_of(*j);
            }
            if (!s || *s <= seq) return true;
            found.emplace_back(*s, std::string(line));
            // The numbers rise through a file: its first `limit` above `seq` are its lowest.
            return ++taken < limit;
        }, from);
        keep_lowest();
    }
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace tollamere::gateway
