/*
 * Turns the text of settings.ini into a Settings value and can change the open_in line without
 * disturbing the other settings. parse_settings starts from the defaults and passes the same
 * Settings through one reader function per group of sections, each overwriting only what the file
 * gives. SectionReader holds the shared rules for words, numbers and limits, and reports bad
 * values by throwing SettingsError. Writing takes a separate path that edits the raw lines, so
 * comments and unknown keys survive, and replaces the file through a temporary one.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/file_text.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/utf8.h"

namespace tollamere::core {

namespace {

constexpr std::string_view SETTINGS_FILE = "settings.ini";

// Changes only a to z, whatever the locale; other bytes, UTF-8 included, pass through as they are.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Empty parts are kept, so the result has one more part than there are commas: "5,,7" gives "5",
// "" and "7", and an empty text gives one empty part. The parts are views, so the text behind `s`
// must outlive them.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        // For the last part `comma` is npos and the length is far too large, which substr cuts to
        // the end of the text.
        parts.push_back(ini_strip(s.substr(start, comma - start)));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// The number `s` spells, or nullopt when it spells none (or one beyond a double's range).
// Words such as "inf" or "nan" and digit separators are not numbers here.
std::optional<double> to_number(std::string_view s) {
    return parse_number(s, {.finite_only = true});
}

bool is_none_word(std::string_view s) {
    return ascii_lower(s) == "none";
}

// Reads the keys of one section by the typed rules. Every error names the line, section and key
// and leaves the value out of the message.
class SectionReader {
  public:
    // Keeps a reference to `ini`, which must outlive the reader.
    SectionReader(const IniFile& ini, std::string section)
        : ini_(ini), section_(std::move(section)), present_(ini.has_section(section_)) {}

    bool present() const { return present_; }
    std::vector<std::string> keys() const {
        return present_ ? ini_.keys(section_) : std::vector<std::string>{};
    }
    // The keys the section itself gives (see IniFile::own_keys): for sections whose every key
    // is an entry.
    std::vector<std::string> own_keys() const {
        return present_ ? ini_.own_keys(section_) : std::vector<std::string>{};
    }

    std::optional<std::string> raw(std::string_view key) const {
        if (!present_) return std::nullopt;
        return ini_.get(section_, key);
    }

    [[noreturn]] void bad(std::string_view key, std::string_view what) const {
        throw SettingsError(
            fmt::format("line {}, [{}] {}: {}", ini_.line_of(section_, key), section_, key, what));
    }

    // A key that is present but empty gives an empty text, not the default, so a file can blank
    // out a value.
    std::string text(std::string_view key, const std::string& def) const {
        auto v = raw(key);
        return v ? std::string(ini_strip(*v)) : def;
    }

    // A missing or empty value gives the default, "none" gives no value, and anything else must be
    // a number or the call throws.
    OptNum num(std::string_view key, OptNum def) const {
        auto v = raw(key);
        if (!v) return def;
        std::string_view s = ini_strip(*v);
        if (s.empty()) return def;
        if (is_none_word(s)) return std::nullopt;
        auto n = to_number(s);
        if (!n) bad(key, "the value is not a number");
        return n;
    }

    // Drops the fraction toward zero, so "1883.9" gives 1883. With none refused first and a
    // default that is always a number, num() cannot come back empty, which is what makes the
    // dereference below valid.
    int integer(std::string_view key, int def) const {
        auto v = raw(key);
        if (v && is_none_word(ini_strip(*v)))
            bad(key, "the value must be a whole number, not none");
        OptNum n = num(key, def);
        double t = std::trunc(*n);
        // Must come before the cast: converting a double that does not fit in an int is undefined.
        // 3000000000 is refused here.
        if (t < INT_MIN || t > INT_MAX) bad(key, "the number is out of range");
        return static_cast<int>(t);
    }

    // When the key is present only these four words mean true. An empty or misspelled value is
    // false even if the default is true.
    bool yes(std::string_view key, bool def) const {
        auto v = raw(key);
        if (!v) return def;
        std::string w = ascii_lower(ini_strip(*v));
        return w == "1" || w == "yes" || w == "true" || w == "on";
    }

    // The opposite leaning of yes(): when the key is present, only these four words switch it off,
    // and an empty or unknown value means true.
    bool no_word(std::string_view key, bool def) const {
        auto v = raw(key);
        if (!v) return def;
        std::string w = ascii_lower(ini_strip(*v));
        return !(w == "no" || w == "false" || w == "0" || w == "off");
    }

    std::string view(std::string_view key, const std::string& def) const {
        auto v = raw(key);
        if (!v) return def;
        return ascii_lower(ini_strip(*v)) == "browser" ? "browser" : "window";
    }

    // The first two comma-separated parts as limits; empty or "none" means no limit.
    std::pair<OptNum, OptNum> pair(std::string_view key, std::string_view value) const {
        // A missing second part counts as no limit, and parts after the second are not looked at;
        // "5," gives 5 and no limit. `key` serves only for the error message.
        auto parts = split_commas(value);
        auto one = [&](size_t i) -> OptNum {
            if (i >= parts.size() || parts[i].empty() || is_none_word(parts[i]))
                return std::nullopt;
            auto n = to_number(parts[i]);
            if (!n) bad(key, "a part of the pair is not a number");
            return n;
        };
        return {one(0), one(1)};
    }

  private:
    const IniFile& ini_;
    // Must stay declared before present_, whose initializer reads it; members are initialized in
    // declaration order.
    std::string section_;
    bool present_;
};

// Each call passes the field's present value as the default, so keys missing from the file leave
// the defaults of Settings in place.
void read_mqtt_app(const IniFile& ini, Settings& s) {
    SectionReader mqtt(ini, "mqtt");
    s.mqtt_host = mqtt.text("host", s.mqtt_host);
    s.mqtt_port = mqtt.integer("port", s.mqtt_port);
    s.mqtt_tls = mqtt.yes("tls", s.mqtt_tls);
    s.mqtt_user = mqtt.text("user", s.mqtt_user);
    s.mqtt_pass = mqtt.text("password", s.mqtt_pass);
    s.mqtt_topic = mqtt.text("topic", s.mqtt_topic);
    // Records that the section exists, even if it gives no keys.
    s.mqtt_section = ini.has_section("mqtt");

    SectionReader app(ini, "app");
    s.web_port = app.integer("web_port", s.web_port);
    s.show_fahrenheit = app.yes("fahrenheit", s.show_fahrenheit);
    s.max_sensors = app.integer("max_sensors", s.max_sensors);
    // Every consumer counts missed intervals with this; "no limit" has no meaning here.
    if (OptNum missed = app.num("offline_after_missed", s.offline_after_missed)) {
        s.offline_after_missed = *missed;
    } else {
        // Only the word none leads here: a missing or empty value yields the default, and other
        // text that is no number has already thrown.
        logf("settings.ini line {}, [app] offline_after_missed: must be a number; using {}",
             ini.line_of("app", "offline_after_missed"), s.offline_after_missed);
    }
    // For these two alarms none is a real choice and is stored as no value, whereas a missing key
    // keeps the default.
    s.high_alarm_f = app.num("high_alarm_f", s.high_alarm_f);
    s.low_alarm_f = app.num("low_alarm_f", s.low_alarm_f);
    s.log_dir = app.text("log_dir", s.log_dir);
    s.admin_pin = app.text("admin_pin", s.admin_pin);
    s.maker_domain = app.text("maker_domain", s.maker_domain);
    s.view = app.view("open_in", s.view);
    s.keep_awake = app.no_word("keep_pc_awake", s.keep_awake);
}

void read_limits(const IniFile& ini, Settings& s) {
    SectionReader limits(ini, "limits");
    if (!limits.present()) return;
    // A [limits] section replaces the default list as a whole, even when it is empty; without the
    // section the defaults stay.
    s.limits.clear();
    for (const std::string& key : limits.own_keys()) {
        std::string value = *limits.raw(key);
        // Only a value with exactly one comma is a low and high pair; other entries are passed
        // over without an error. "10, none" sets a low limit of 10 and no high one.
        if (std::count(value.begin(), value.end(), ',') != 1) continue;
        auto [low, high] = limits.pair(key, value);
        s.limits.push_back(LimitEntry{key, low, high});
    }
}

void read_corrosion(const IniFile& ini, Settings& s) {
    SectionReader corr(ini, "corrosion");
    // Also covers a missing section, for which keys() returns an empty list.
    if (corr.keys().empty()) return;
    // Stores the position of the name in CLASSES, compared in upper case. An unknown name leaves
    // the setting as it was and raises no error.
    auto class_index = [&](std::string_view key, int& setting) {
        auto v = corr.raw(key);
        if (!v) return;
        std::string w = upper_ascii(ini_strip(*v));
        auto it = std::find(CLASSES.begin(), CLASSES.end(), w);
        if (it != CLASSES.end()) setting = static_cast<int>(it - CLASSES.begin());
    };
    class_index("alarm_class", s.corr_alarm_class);
    class_index("warn_class", s.corr_warn_class);

    if (auto v = corr.raw("er_thresholds"); v && !ini_strip(*v).empty()) {
        std::vector<double> numbers;
        for (std::string_view part : split_commas(*v)) {
            auto n = to_number(part);
            // An empty part is an error too, so "1,,3" throws; only a wholly empty value is
            // skipped.
            if (!n) corr.bad("er_thresholds", "every part must be a number");
            numbers.push_back(*n);
        }
        // The cut comes after parsing, so a fourth part is dropped but must still be a number.
        if (numbers.size() > 3) numbers.resize(3);
        s.er_thresholds = numbers;
    }

    if (auto v = corr.raw("er_alarm_level")) {
        std::string w = ascii_lower(ini_strip(*v));
        // Brings the word to the form compared with ER_LEVELS, a capital followed by small
        // letters: "HIGH" becomes "High". The test for an empty word guards the access to w[0].
        if (!w.empty()) w[0] = upper_ascii(w.substr(0, 1))[0];
        auto it = std::find(ER_LEVELS.begin(), ER_LEVELS.end(), w);
        if (it != ER_LEVELS.end()) s.er_alarm_level = static_cast<int>(it - ER_LEVELS.begin());
    }
}

// Changes only gases already in the default list, matched in lower case, so an entry "H2S" reaches
// "h2s". Names not in the list and values without exactly one comma are skipped.
void read_gas(const IniFile& ini, Settings& s) {
    SectionReader gas(ini, "gas");
    for (const std::string& key : gas.own_keys()) {
        std::string value = *gas.raw(key);
        std::string name = ascii_lower(key);
        auto it = std::find_if(s.gas_setpoints.begin(), s.gas_setpoints.end(),
                               [&](const GasPair& g) { return g.gas == name; });
        if (it == s.gas_setpoints.end() || std::count(value.begin(), value.end(), ',') != 1)
            continue;
        auto [a1, a2] = gas.pair(key, value);
        it->a1 = a1;
        it->a2 = a2;
        // Setpoints from the file may have fractions. Clearing this makes GasPair::json write them
        // as doubles instead of cutting 12.5 to 12.
        it->whole = false;
    }
}

// Reads a whole file; nullopt (with errno set) when it cannot be opened or read.
[[noreturn]] void file_error(std::string_view what) {
    // Reads errno at this point, so callers must arrive with the errno of the step that failed
    // still in place.
    throw std::runtime_error(fmt::format("{} {}: {}", SETTINGS_FILE, what, std::strerror(errno)));
}

// Replaces `path` with `text`: a new owner-only file in the same folder, flushed to disk, then
// renamed over the old one, so a crash leaves either the old or the new file whole.
void replace_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary file sits in the same folder because rename() cannot move a file between file
    // systems. mkostemp fills in the six X characters in place.
    std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) file_error("cannot be written");
    // Cleans up and throws, so it does not return to its caller. errno is put back because close()
    // and unlink() may overwrite it before file_error reads it.
    auto give_up = [&] {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = err;
        file_error("cannot be written");
    };
    // It holds the MQTT password and the admin PIN.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) give_up();
    size_t done = 0;
    // write() may take only part of the text, so the loop goes on from `done`, and a call
    // interrupted by a signal is repeated.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) give_up();
        done += static_cast<size_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the new
    // name on an incomplete file.
    if (::fsync(fd) != 0) give_up();
    // Does not use give_up, which would close the descriptor a second time; after a failed close()
    // its number may already belong to another open file.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        file_error("cannot be written");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        file_error("cannot be written");
    }
    // Make the rename itself durable; a folder that cannot be synced still holds the new file.
    int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// The key must start in the first column, in lower case. Asking for = or : after the optional
// blanks keeps a longer key such as "open_in_tab" from matching.
bool starts_open_in_line(std::string_view line) {
    constexpr std::string_view key = "open_in";
    if (line.substr(0, key.size()) != key) return false;
    size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && (line[i] == '=' || line[i] == ':');
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Allows only blanks after the bracket; a header followed by a comment is not recognized.
bool is_app_header(std::string_view line) {
    return line.substr(0, 5) == "[app]" && is_blank(line.substr(5));
}

}  // namespace

// A missing setpoint becomes null, so the array has two places in every case. With `whole` set,
// 10.0 is written as the integer 10.
Json GasPair::json() const {
    auto one = [this](const OptNum& v) {
        if (!v) return Json(nullptr);
        return whole ? Json(static_cast<std::int64_t>(*v)) : Json(*v);
    };
    return Json::array({one(a1), one(a2)});
}

// Compares the name exactly, without changing case. The pointer leads into gas_setpoints, so it is
// good only while that vector is unchanged; an unknown gas gives nullptr.
const GasPair* Settings::setpoints_for(std::string_view gas) const {
    for (const GasPair& g : gas_setpoints)
        if (g.gas == gas) return &g;
    return nullptr;
}

// Built at the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<ExposureLimit>& gas_exposure() {
    static const std::vector<ExposureLimit> limits = {
        {"h2s", std::nullopt, 10}, {"cl2", std::nullopt, 0.5}, {"clo2", 0.1, 0.3}, {"nh3", 25, 35},
        {"co", 35, 200},
    };
    return limits;
}

Settings parse_settings(std::string_view ini_text) {
    IniFile ini = IniFile::parse(ini_text);
    // A bad "%" anywhere is reported at start, not only in the keys read below.
    for (const std::string& section : ini.sections())
        for (const std::string& key : ini.keys(section))
            ini.get(section, key);
    // An error in any reader leaves by exception, so the caller gets either complete settings or
    // none.
    Settings s;
    read_mqtt_app(ini, s);
    read_limits(ini, s);
    read_corrosion(ini, s);
    read_gas(ini, s);
    return s;
}

// A missing file quietly gives the defaults. A file that cannot be read gives the defaults with
// file_error set, and one with a bad value throws.
Settings load_settings(const std::filesystem::path& data_dir) {
    auto path = data_dir / SETTINGS_FILE;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Settings{};
    auto text = read_file_text(path);
    if (!text) {
        Settings s;
        s.file_error = std::strerror(errno);
        logf("{} cannot be opened ({}); using the default settings", SETTINGS_FILE, s.file_error);
        return s;
    }
    try {
        return parse_settings(*text);
    } catch (const SettingsError& e) {
        throw SettingsError(fmt::format("{} {}", SETTINGS_FILE, e.what()));
    }
}

// Compares without lowering the case, unlike SectionReader::view, so "Browser" gives "window"
// here.
std::string view_word(std::string_view v) {
    return v == "browser" ? "browser" : "window";
}

// Replaces the open_in lines, or adds one under the [app] header when there are none. Other lines
// keep their text, but all line breaks come out as a single line feed.
std::string rewrite_open_in(std::string_view ini_text, std::string_view view) {
    std::vector<std::string_view> lines;
    bool ends_with_break = false;
    size_t pos = 0;
    while (pos < ini_text.size()) {
        size_t eol = ini_text.find_first_of("\r\n", pos);
        if (eol == std::string_view::npos) {
            lines.push_back(ini_text.substr(pos));
            ends_with_break = false;
            break;
        }
        lines.push_back(ini_text.substr(pos, eol - pos));
        // A carriage return and line feed together count as one break, and either alone is a break
        // too: "a\r\nb\n" gives the lines "a" and "b".
        bool crlf = ini_text[eol] == '\r' && eol + 1 < ini_text.size() && ini_text[eol + 1] == '\n';
        pos = eol + (crlf ? 2 : 1);
        ends_with_break = true;
    }

    const std::string new_line = "open_in              = " + std::string(view);
    std::vector<std::string> out;
    bool replaced = false;
    for (std::string_view line : lines) {
        if (starts_open_in_line(line)) {
            out.push_back(new_line);
            replaced = true;
        } else {
            out.emplace_back(line);
        }
    }
    if (!replaced) {
        auto header = std::find_if(out.begin(), out.end(), is_app_header);
        if (header != out.end()) {
            auto after = header + 1;
            // Blank lines right after the header go away with it, so the new lines stand directly
            // above the first entry. "[app]", "" and "web_port = 80" become the header, the
            // comment, the open_in line and "web_port = 80".
            while (after != out.end() && is_blank(*after))
                ++after;
            // Taken as an index because erase() invalidates the iterators.
            size_t at = static_cast<size_t>(header - out.begin());
            out.erase(header, after);
            out.insert(
                out.begin() + static_cast<long>(at),
                {"[app]",
                 "; Open Tollamere in its own window (window) or a web browser tab (browser)",
                 new_line});
        }
    }

    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) text += '\n';
        text += out[i];
    }
    // Restores the final line break only if the text had one.
    if (ends_with_break) text += '\n';
    return text;
}

void write_view_setting(const std::filesystem::path& data_dir, std::string_view view) {
    // Two dashboard requests at once must not interleave their read and write of the file.
    static std::mutex file_mu;
    std::lock_guard lk(file_mu);
    auto path = data_dir / SETTINGS_FILE;
    auto text = read_file_text(path);
    if (!text) file_error("cannot be read");
    // Checked before anything is written, so a file in another encoding is left untouched.
    if (invalid_utf8_at(*text) != std::string::npos)
        throw std::runtime_error(fmt::format("{} is not UTF-8 text", SETTINGS_FILE));
    replace_file(path, rewrite_open_in(*text, view));
}

}  // namespace tollamere::core
