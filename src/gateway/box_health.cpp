/*
 * Builds one JSON record from two system calls, the caller's clock and boot id, and four sources
 * read one after another. Each source is handled apart from the rest, so a failure costs only its
 * own figures and the later ones are still filled in. The text sources go through read_trimmed,
 * and number_or_null then turns a first field into a number or null. Nothing is kept between
 * calls.
 */
#include "gateway/box_health.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "core/number_text.h"
#include "core/utf8.h"

namespace tollamere::gateway {

using core::Json;

namespace {

constexpr std::size_t MAX_FILE = 1 << 20;  // kernel files are small; anything bigger is not one

// Takes the text up to the first white space: "5021.33 19873.10" gives "5021.33". Blank text gives
// an empty string.
std::string first_field(const std::string& s) {
    std::istringstream in(s);
    std::string f;
    in >> f;
    return f;
}

Json number_or_null(const std::optional<std::string>& text) {
    if (!text || text->empty()) return nullptr;
    // The two flags are digit_groups off and finite_only on, so a grouped number or an infinity
    // becomes null.
    const auto v = core::parse_number(first_field(*text), {false, true});
    return v ? Json(*v) : Json(nullptr);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string host_name() {
    // The zero-filled buffer lends gethostname one byte less than its size, so a name cut to fit
    // still ends in a zero byte.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return core::utf8_sanitize(buf);
}

std::string platform_text() {
    struct utsname u {};
    if (::uname(&u) != 0) return "Linux";
    return core::utf8_sanitize(std::string(u.sysname) + "-" + u.release + "-" + u.machine);
}

}  // namespace

std::optional<std::string> read_trimmed(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    // Kernel files report no useful size in advance, so a full-size buffer is offered and gcount
    // tells how much arrived. Reaching the end early sets only the fail and end flags, which is
    // why just bad() counts as an error.
    std::string s(MAX_FILE, '\0');
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    if (f.bad()) return std::nullopt;
    s.resize(static_cast<std::size_t>(f.gcount()));
    return core::trim(s);
}

Json box_health(const BoxSources& src, double now, const std::string& boot) {
    Json r = Json::object();
    r["host"] = host_name();
    r["platform"] = platform_text();
    r["boot_id"] = boot;
    r["time_utc"] = now;
    r["uptime_s"] = number_or_null(read_trimmed(src.uptime));

    const auto temp = read_trimmed(src.thermal);
    // The digit and length checks come first so that std::stod cannot throw. The kernel gives
    // thousandths of a degree: 48312 becomes 48.3.
    if (temp && all_digits(*temp) && temp->size() < 15) {
        r["cpu_temp_c"] = core::round_half_even(std::stod(*temp) / 1000.0, 1);
    } else {
        r["cpu_temp_c"] = nullptr;
    }

    if (!src.data_dir.empty()) {
        struct statvfs st {};
        if (::statvfs(src.data_dir.c_str(), &st) == 0) {
            // Block counts are in units of f_frsize, with f_bsize used when that is zero. Widening
            // to 64 bits before multiplying avoids overflow where the native types are 32 bits.
            const auto unit = static_cast<std::uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
            r["disk_free_mb"] = static_cast<std::uint64_t>(st.f_bavail) * unit / 1048576;
            r["disk_total_mb"] = static_cast<std::uint64_t>(st.f_blocks) * unit / 1048576;
        }
    }

    if (const auto mem = read_trimmed(src.meminfo); mem && !mem->empty()) {
        std::uint64_t avail = 0, total = 0;
        std::istringstream in(*mem);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key, value;
            ls >> key >> value;
            // A line such as "MemTotal: 3884092 kB" splits into a key with its colon and the
            // digits. At most 18 digits fit 64 bits, so std::stoull cannot throw.
            if (!all_digits(value) || value.size() > 18) continue;
            key = key.substr(0, key.find(':'));
            if (key == "MemAvailable") avail = std::stoull(value);
            if (key == "MemTotal") total = std::stoull(value);
        }
        // The kernel counts in units of 1024 bytes, and the division drops the remainder: 3884092
        // becomes 3793.
        r["mem_free_mb"] = avail / 1024;
        r["mem_total_mb"] = total / 1024;
    }
    r["load"] = number_or_null(read_trimmed(src.loadavg));
    return r;
}

}  // namespace tollamere::gateway
