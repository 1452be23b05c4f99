#include "gateway/sd_card.h"

#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "core/error.h"
#include "core/file_text.h"
#include "core/ini.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "core/utf8.h"
#include "gateway/config.h"

namespace tollamere::gateway {

namespace fs = std::filesystem;
using core::Json;
using core::ValidationError;

std::string sd_bad_host_message() {
    return fmt::format("Gateway name: letters, digits and dashes only, e.g. {}", SD_DEFAULT_HOST);
}

namespace {

// ---------------------------------------------------------------- finding cards

// A mount table field with the kernel's octal escapes (\040 for a blank) undone.
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() &&
            std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_fat(std::string_view fstype) {
    return fstype == "vfat" || fstype == "msdos" || fstype == "exfat";
}

// The block device behind `device` ("/dev/sdb1") is removable, by the kernel's own flag on the
// whole disk.
bool removable(const fs::path& sys_block, std::string_view device) {
    if (!device.starts_with("/dev/")) return false;
    const std::string name(device.substr(5));
    if (name.empty() || name.find('/') != std::string::npos) return false;
    std::error_code ec;
    const fs::path node = fs::canonical(sys_block / name, ec);
    if (ec) return false;
    for (const fs::path& p : {node / "removable", node.parent_path() / "removable"}) {
        auto text = core::read_file_text(p);
        if (text) return core::trim(*text) == "1";
    }
    return false;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Decimal megabytes, an exact half to the even neighbour.
long long round_mb(unsigned long long bytes) {
    unsigned long long q = bytes / 1'000'000, r = bytes % 1'000'000;
    if (r > 500'000 || (r == 500'000 && (q & 1))) ++q;
    return static_cast<long long>(q);
}

// ---------------------------------------------------------------- the form

// The text of a posted member; absent and null read as `absent`, other non-texts as their JSON.
std::string member_text(const Json& form, const char* key, std::string absent = {}) {
    auto it = form.find(key);
    if (it == form.end() || it->is_null()) return absent;
    if (it->is_string()) return it->get<std::string>();
    return core::dump_api(*it);
}

bool valid_host(std::string_view h) {
    if (h.empty() || h.size() > 31) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(h[0])) return false;
    return std::all_of(h.begin() + 1, h.end(), [&](char c) { return alnum(c) || c == '-'; });
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

struct Form {
    std::string path, host, password, pin, ssid, wifi_password;
};

Form check_form(const Json& form, const SdSources& src) {
    if (!form.is_object()) throw ValidationError("The request body must be a JSON object.");
    Form f;
    f.path = member_text(form, "path");
    const auto drives = sd_drives(src.scan);
    if (f.path.empty() || std::none_of(drives.begin(), drives.end(),
                                       [&](const SdDrive& d) { return d.path == f.path; }))
        throw ValidationError(std::string(SD_NOT_A_CARD));
    f.host = core::ascii_lower(core::trim(member_text(form, "host", std::string(SD_DEFAULT_HOST))));
    if (!valid_host(f.host)) throw ValidationError(sd_bad_host_message());
    f.password = member_text(form, "password");
    // A NUL would end the password where crypt() reads it: the box would take a shorter one.
    if (core::utf8_length(f.password) < 8 || f.password.find('\0') != std::string::npos)
        throw ValidationError(std::string(SD_BAD_PASSWORD));
    f.pin = core::trim(member_text(form, "pin"));
    if (f.pin.size() < 4 || f.pin.size() > 10 || !all_digits(f.pin))
        throw ValidationError(std::string(SD_BAD_PIN));
    f.ssid = core::trim(member_text(form, "ssid"));
    f.wifi_password = member_text(form, "wifi_password");
    if (f.ssid.size() > 32) throw ValidationError(std::string(SD_BAD_SSID));
    if (!f.ssid.empty() && !f.wifi_password.empty() && !is_hex64(f.wifi_password)) {
        // The key is derived here, so a passphrase no access point could hold is refused now
        // rather than leaving a box that never joins.
        const auto& w = f.wifi_password;
        if (w.size() < 8 || w.size() > 63 ||
            !std::all_of(w.begin(), w.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
            throw ValidationError(std::string(SD_BAD_WIFI_PASSWORD));
    }
    return f;
}

// ---------------------------------------------------------------- texts

// Lines of a text read as Python's text mode reads it: CR LF and a lone CR end a line too.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

bool is_pin_line(std::string_view line) {
    if (!line.starts_with("admin_pin")) return false;
    size_t i = 9;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == '=';
}

bool is_app_header(std::string_view line) {
    if (!line.starts_with("[app]")) return false;
    return std::all_of(line.begin() + 5, line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The admin PIN the box would read from the text; nullopt when the text cannot be read.
std::optional<std::string> app_pin(std::string_view text) {
    try {
        auto ini = core::IniFile::parse(text);
        auto v = ini.get("app", "admin_pin");
        return v ? core::trim(*v) : std::string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The box's settings text: the form's PIN in place, the web port it will serve on.
struct BoxSettings {
    std::string text;
    int web_port = 8080;
};

// What the box's program reads from settings.ini (core::parse_settings), section by section.
// An empty list: the section is read key by key ([limits] patterns, [gas] names), and a key is
// taken when it holds a pair of values, as the reader takes it. The MQTT password is not among
// them: the box runs its own network server and reads no broker, and a card is easily copied.
// Whatever else the PC's file holds (keys a value refers to, comments, [DEFAULT]) stays here.
struct CardSection {
    std::string_view name;
    std::vector<std::string_view> keys;
};
const std::vector<CardSection>& card_sections() {
    static const std::vector<CardSection> list = {
        {"mqtt", {"host", "port", "tls", "user", "topic"}},
        // The admin PIN is the form's; settings_with_pin puts it under [app].
        {"app",
         {"web_port", "fahrenheit", "max_sensors", "offline_after_missed", "high_alarm_f",
          "low_alarm_f", "log_dir", "maker_domain", "open_in", "keep_pc_awake"}},
        {"limits", {}},
        {"corrosion", {"alarm_class", "warn_class", "er_thresholds", "er_alarm_level"}},
        {"gas", {}},
    };
    return list;
}

// One key line with the value as the PC reads it: references resolved, a "%" doubled so the box's
// reader gives it back as it is, further lines of the value indented under the key.
std::string card_line(std::string_view key, std::string_view value) {
    std::string out = fmt::format("{} = ", key);
    for (char c : value) {
        if (c == '%') out += '%';
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

// The box's settings text, written from the keys the box reads with the values resolved (see
// card_sections); every section begins with a blank line but the first. Throws
// core::SettingsError for a file that cannot be read as settings.
std::string card_settings_text(std::string_view pc_text) {
    const core::IniFile ini = core::IniFile::parse(pc_text);
    std::vector<std::string> lines;
    for (const CardSection& sec : card_sections()) {
        if (!ini.has_section(sec.name)) continue;
        std::vector<std::string> body;
        if (sec.keys.empty()) {
            for (const std::string& key : ini.own_keys(sec.name)) {
                const std::string value = ini.get(sec.name, key).value_or("");
                if (std::count(value.begin(), value.end(), ',') != 1) continue;
                if (sec.name == "gas" && !core::Settings{}.setpoints_for(core::ascii_lower(key)))
                    continue;
                body.push_back(card_line(key, value));
            }
        } else {
            for (std::string_view key : sec.keys)
                if (auto value = ini.get(sec.name, key)) body.push_back(card_line(key, *value));
        }
        if (!lines.empty()) lines.emplace_back();
        lines.push_back(fmt::format("[{}]", sec.name));
        lines.insert(lines.end(), body.begin(), body.end());
    }
    return join_lines(lines);
}

BoxSettings box_settings(const fs::path& data, std::string_view pin) {
    const fs::path file = data / "settings.ini";
    core::FileRead r = core::read_file(file);
    if (r.missing)
        throw ValidationError(fmt::format(
            "settings.ini is missing from the data folder ({}); start the program once to make it.",
            data.string()));
    if (!r.ok()) throw ValidationError(fmt::format("settings.ini cannot be read: {}", r.error));
    BoxSettings out;
    try {
        out.text = settings_with_pin(card_settings_text(r.text), pin);
        const core::Settings s = core::parse_settings(out.text);
        if (s.admin_pin != pin) throw core::SettingsError("the admin PIN could not be set");
        // The box would read a broker password only through a key of its own list; none is.
        if (s.mqtt_pass != core::Settings{}.mqtt_pass)
            throw core::SettingsError("its MQTT password could not be left off the card");
        out.web_port = s.web_port;
    } catch (const core::SettingsError& e) {
        throw ValidationError(
            fmt::format("This PC's settings.ini cannot be used on the gateway box: {}", e.what()));
    }
    return out;
}

std::string hex(const unsigned char* p, size_t n) {
    static constexpr char D[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += D[p[i] >> 4];
        out += D[p[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------- the program archive

// An archive entry's name made safe: folders "", "." and ".." dropped, so nothing lands outside
// the program folder. Empty when nothing is left.
fs::path inside_name(std::string_view name) {
    fs::path out;
    std::string part;
    auto flush = [&] {
        if (!part.empty() && part != "." && part != "..") out /= part;
        part.clear();
    };
    for (char c : name) {
        if (c == '/' || c == '\\')
            flush();
        else
            part += c;
    }
    flush();
    return out;
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr open_zip(const fs::path& file, std::string& error) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        error = zip_error_strerror(&ze);
        zip_error_fini(&ze);
    }
    return ZipPtr(z);
}

// The archive opens and holds the program at its top.
void check_archive(const fs::path& file) {
    std::string error;
    ZipPtr z = open_zip(file, error);
    if (!z)
        throw ValidationError(fmt::format("The gateway box's program archive {} cannot be read: {}",
                                          file.string(), error));
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (name && !std::string_view(name).ends_with('/') &&
            inside_name(name) == fs::path(CARD_PROGRAM))
            return;
    }
    throw ValidationError(fmt::format(
        "The gateway box's program archive {} holds no program \"{}\".", file.string(),
        CARD_PROGRAM));
}

void extract_archive(const fs::path& file, const fs::path& dest) {
    std::string error;
    ZipPtr z = open_zip(file, error);
    if (!z) throw SdWriteError(fmt::format("{}: {}", file.string(), error));
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    std::vector<char> buf(1 << 16);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto idx = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(z.get(), idx, 0);
        if (!raw) continue;
        const fs::path rel = inside_name(raw);
        if (rel.empty()) continue;
        const fs::path target = dest / rel;
        std::error_code ec;
        if (std::string_view(raw).ends_with('/')) {
            fs::create_directories(target, ec);
            if (ec) throw SdWriteError(fmt::format("{}: {}", target.string(), ec.message()));
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw SdWriteError(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
        zip_file_t* zf = zip_fopen_index(z.get(), idx, 0);
        if (!zf)
            throw SdWriteError(fmt::format("{}: {}", raw, zip_strerror(z.get())));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) {
            const std::string why = std::strerror(errno);
            zip_fclose(zf);
            throw SdWriteError(fmt::format("{}: {}", target.string(), why));
        }
        zip_int64_t got;
        while ((got = zip_fread(zf, buf.data(), buf.size())) > 0) out.write(buf.data(), got);
        const bool read_failed = got < 0;
        const std::string zerr = read_failed ? zip_file_strerror(zf) : "";
        zip_fclose(zf);
        out.flush();
        if (read_failed) throw SdWriteError(fmt::format("{}: {}", raw, zerr));
        if (!out) throw SdWriteError(fmt::format("{}: {}", target.string(), std::strerror(errno)));
    }
}

// One file on the card, whole or not at all (a card pulled mid-write keeps the old file).
void write_card_file(const fs::path& file, const std::string& text) {
    try {
        core::save_text(file, text);
    } catch (const std::exception& e) {
        throw SdWriteError(fmt::format("{}: {}", file.string(), e.what()));
    }
}

std::string read_source(const fs::path& file, std::string_view what) {
    core::FileRead r = core::read_file(file);
    if (r.missing) throw ValidationError(fmt::format("{} is missing ({}).", what, file.string()));
    if (!r.ok())
        throw ValidationError(fmt::format("{} cannot be read ({}): {}", what, file.string(), r.error));
    return r.text;
}

}  // namespace

// ---------------------------------------------------------------- public pieces

DriveScan DriveScan::from_environment() {
    DriveScan scan;
    if (const char* m = std::getenv("TM_SD_MOUNTS"); m && *m) scan.mounts = m;
    if (const char* r = std::getenv("TM_SD_MEDIA"); r && *r) {
        std::string root(r);
        if (!root.ends_with('/')) root += '/';
        scan.media_roots.push_back(root);
    }
    return scan;
}

std::vector<SdDrive> sd_drives(const DriveScan& scan) {
    std::vector<SdDrive> out;
    auto table = core::read_file_text(scan.mounts);
    if (!table) return out;
    std::vector<std::string> seen;
    for (const std::string& line : split_lines(*table)) {
        // device mount-point type options dump pass
        std::vector<std::string_view> f;
        std::string_view rest(line);
        while (!rest.empty() && f.size() < 4) {
            const size_t sp = rest.find(' ');
            if (sp != 0) f.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        if (f.size() < 3 || !is_fat(f[2])) continue;
        const std::string mount = unescape_mount(f[1]);
        if (mount == "/boot" || mount == "/boot/firmware" || mount == "/boot/efi") continue;
        const bool media = std::any_of(scan.media_roots.begin(), scan.media_roots.end(),
                                       [&](const std::string& r) { return mount.starts_with(r); });
        if (!media && !removable(scan.sys_block, unescape_mount(f[0]))) continue;
        if (std::find(seen.begin(), seen.end(), mount) != seen.end()) continue;
        const fs::path root(mount);
        if (!is_file(root / "cmdline.txt") || !is_file(root / "config.txt")) continue;
        struct statvfs vs {};
        if (::statvfs(mount.c_str(), &vs) != 0) continue;
        seen.push_back(mount);
        out.push_back({mount, is_file(root / BOX_SCRIPT),
                       round_mb(static_cast<unsigned long long>(vs.f_bavail) * vs.f_frsize)});
    }
    std::sort(out.begin(), out.end(), [](const SdDrive& a, const SdDrive& b) { return a.path < b.path; });
    return out;
}

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string wpa_psk(std::string_view passphrase, std::string_view ssid) {
    if (is_hex64(passphrase)) return core::ascii_lower(passphrase);
    unsigned char key[32];
    if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                               reinterpret_cast<const unsigned char*>(ssid.data()),
                               static_cast<int>(ssid.size()), 4096, sizeof key, key) != 1)
        throw std::runtime_error("the Wi-Fi key could not be derived");
    return hex(key, sizeof key);
}

std::string sha512_crypt(std::string_view password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
        throw std::runtime_error(fmt::format("no salt for the password hash: {}", std::strerror(errno)));
    auto data = std::make_unique<crypt_data>();
    const std::string pw(password);
    const char* h = crypt_r(pw.c_str(), salt, data.get());
    if (!h || std::string_view(h).substr(0, 3) != "$6$")
        throw std::runtime_error("the password could not be hashed");
    std::string out(h);
    // crypt_data keeps the password's working state; leave nothing of it behind.
    explicit_bzero(data.get(), sizeof(crypt_data));
    return out;
}

std::string settings_with_pin(std::string_view ini_text, std::string_view pin) {
    const std::string pin_line = fmt::format("admin_pin            = {}", pin);
    std::vector<std::string> lines = split_lines(ini_text);
    bool replaced = false;
    for (auto& l : lines)
        if (is_pin_line(l)) {
            l = pin_line;
            replaced = true;
        }
    std::string text = join_lines(lines);
    // Replaced lines that the box does not read under [app] (or none at all): the line goes
    // into [app], which is added when the file has none, so the box always has the PIN.
    if (replaced) {
        const auto now = app_pin(text);
        if (!now || *now == pin) return text;  // an unreadable file is refused by the caller
    }
    auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return is_app_header(l); });
    if (header != lines.end()) {
        auto after = header + 1;
        while (after != lines.end() && after->empty()) after = lines.erase(after);
        lines.insert(after, pin_line);
    } else {
        if (!lines.empty() && !blank(lines.back())) lines.emplace_back();
        lines.emplace_back("[app]");
        lines.push_back(pin_line);
    }
    return join_lines(lines);
}

std::string cmdline_with_firstrun(std::string_view text) {
    std::string t = core::trim(join_lines(split_lines(text)));
    std::string line = t.substr(0, t.find('\n'));
    if (auto at = line.find(" systemd.run"); at != std::string::npos) line.erase(at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) return {};
    return line + std::string(FIRSTRUN_PARAMS) + "\n";
}

std::string config_with_spi(std::string_view text, bool& changed) {
    const std::vector<std::string> lines = split_lines(text);
    changed = std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("dtparam=spi=on"); });
    if (!changed) return std::string(text);
    std::string out = join_lines(lines);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    out += "\n\n# Tollamere Gateway: RAK2287 radio on SPI\n[all]\ndtparam=spi=on\n";
    return out;
}

std::string box_archive_missing(const fs::path& here) {
    const fs::path archive = here / BOX_FOLDER / BOX_ARCHIVE;
    if (is_file(archive)) return {};
    return fmt::format(
        "The gateway box's program archive is missing ({}). It is built for the box's "
        "processor by the build target tollamere_pi; this PC's own program cannot run there.",
        archive.string());
}

SdCardResult sd_write(const Json& form, const SdSources& src) {
    const Form f = check_form(form, src);
    const fs::path root(f.path);
    const fs::path prog = root / CARD_PROGRAM_DIR;
    const fs::path box = src.here / BOX_FOLDER;

    // Every source and every file of the card is read and checked before anything changes.
    std::error_code ec;
    const auto st = fs::symlink_status(prog, ec);
    if (!ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory)
        throw ValidationError(fmt::format(
            "Something that is not a folder is named \"{}\" on the card; remove it first.",
            CARD_PROGRAM_DIR));
    const fs::path archive = box / BOX_ARCHIVE;
    if (std::string missing = box_archive_missing(src.here); !missing.empty())
        throw ValidationError(missing);
    check_archive(archive);
    const BoxSettings settings = box_settings(src.data, f.pin);
    const std::string script = read_source(box / BOX_SCRIPT, "The first-boot script");
    const std::string cmdline =
        cmdline_with_firstrun(read_source(root / "cmdline.txt", "The card's cmdline.txt"));
    if (cmdline.empty())
        throw ValidationError(
            "The card's cmdline.txt is empty. Write Raspberry Pi OS Lite to it with Raspberry Pi "
            "Imager again.");
    bool spi_added = false;
    const std::string config =
        config_with_spi(read_source(root / "config.txt", "The card's config.txt"), spi_added);

    Json gw = default_config();
    gw["enabled"] = true;
    gw["source"] = "lorawan";
    Json modbus = Json::object();
    modbus["enabled"] = true;
    modbus["port"] = 502;
    modbus["unit_id"] = 0;
    modbus["allow"] = "";
    modbus["slots"] = Json::object();
    std::string env;
    try {
        // The card is readable by anyone who holds it: the box gets what it needs to log in and
        // join the network, never the texts typed here.
        const std::string wifi_key =
            f.ssid.empty() || f.wifi_password.empty() ? "" : wpa_psk(f.wifi_password, f.ssid);
        env = "TM_HOST=" + shell_quote(f.host) + "\n" + "TM_PASS=" +
              shell_quote(sha512_crypt(f.password)) + "\n" + "TM_WIFI_SSID=" +
              shell_quote(f.ssid) + "\n" + "TM_WIFI_PASS=" + shell_quote(wifi_key) + "\n" +
              "TM_COUNTRY=US\nTM_TZ=America/New_York\n";
    } catch (const std::runtime_error& e) {
        throw SdWriteError(e.what());
    }

    // From here on the card changes.
    try {
        if (fs::exists(prog)) fs::remove_all(prog);
        fs::create_directory(prog);
    } catch (const fs::filesystem_error& e) {
        throw SdWriteError(fmt::format("{}: {}", prog.string(), e.code().message()));
    }
    extract_archive(archive, prog);
    write_card_file(prog / "settings.ini", settings.text);
    write_card_file(prog / "gateway.json", gw.dump(2, ' ', true));
    write_card_file(prog / "modbus.json", modbus.dump(2, ' ', true));
    write_card_file(root / "tm.env", env);
    write_card_file(root / BOX_SCRIPT, join_lines(split_lines(script)));
    if (spi_added) write_card_file(root / "config.txt", config);
    // Last: from this write on, the box runs the set-up at its next boot.
    write_card_file(root / "cmdline.txt", cmdline);
    // "Ready" must mean the card can be pulled: the program files are on it, not in a cache.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw SdWriteError(fmt::format("{}: the card could not be flushed: {}", root.string(), why));
    }
    ::close(fd);
    return {f.host, fmt::format("http://{}.local:{}", f.host, settings.web_port)};
}

}  // namespace tollamere::gateway
