#include "core/time_text.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tollamere::core {

namespace {

// glibc's localtime_r does not promise to read TZ; read it once before the first conversion.
void init_tz() {
    static std::once_flag once;
    std::call_once(once, [] { tzset(); });
}

// Whole seconds of ts as datetime.fromtimestamp sees them: the fraction is rounded half to
// even to microseconds, and a fraction that rounds to a whole second carries into it.
std::optional<long long> whole_seconds(double ts) {
    if (!std::isfinite(ts) || std::fabs(ts) > 1e15) return std::nullopt;
    double int_part;
    double us = std::modf(ts, &int_part) * 1e6;
    double r = std::round(us);
    if (std::fabs(us - r) == 0.5) r = 2.0 * std::round(us / 2.0);
    if (r >= 1e6)
        int_part += 1.0;
    else if (r < 0)
        int_part -= 1.0;
    return static_cast<long long>(int_part);
}

bool local_tm(long long secs, std::tm& out) {
    init_tz();
    const std::time_t t = static_cast<std::time_t>(secs);
    return localtime_r(&t, &out) != nullptr;
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Wall-clock fields as if they were UTC seconds.
long long wall_seconds(int y, int mo, int d, int h, int mi, int s) {
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + s;
}

// The wall clock at Unix time u, as seconds since the epoch of the wall clock.
long long local_wall(long long u) {
    std::tm tm{};
    if (!local_tm(u, tm)) return u;
    return wall_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
}

// Unix seconds of the wall time t (fold 0), by the same search as datetime.timestamp():
// probe the offsets around t; with two solutions take the earlier, with none (a gap) the
// later of the two candidates.
long long wall_to_unix(long long t) {
    const long long a = local_wall(t) - t;
    const long long u1 = t - a;
    const long long t1 = local_wall(u1);
    long long b;
    if (t1 == t) {
        const long long u2 = u1 - 86400;
        b = local_wall(u2) - u2;
        if (a == b) return u1;
    } else {
        b = t1 - u1;
    }
    const long long u2 = t - b;
    if (local_wall(u2) == t) return u2;
    if (t1 == t) return u1;
    return u1 > u2 ? u1 : u2;
}

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return days[m - 1];
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

struct Fields {
    int Y = 1900, m = 1, d = 1, H = 0, M = 0, S = 0;
};

// Python's strptime builds a regular expression; this matcher tries the same alternatives in
// the same order (two digits before one) and backtracks like the regex would.
bool match(std::string_view fmt, std::string_view text, Fields& f) {
    if (fmt.empty()) return text.empty();
    const char c = fmt[0];
    if (is_space(c)) {
        size_t k = 0;
        while (k < fmt.size() && is_space(fmt[k]))
            ++k;
        size_t n = 0;
        while (n < text.size() && is_space(text[n]))
            ++n;
        for (size_t take = n; take >= 1; --take)
            if (match(fmt.substr(k), text.substr(take), f)) return true;
        return false;
    }
    if (c != '%') {
        if (text.empty()) return false;
        if (std::tolower(static_cast<unsigned char>(c)) !=
            std::tolower(static_cast<unsigned char>(text[0])))
            return false;
        return match(fmt.substr(1), text.substr(1), f);
    }
    if (fmt.size() < 2) return false;
    const char dir = fmt[1];
    const std::string_view rest = fmt.substr(2);
    if (dir == '%') return !text.empty() && text[0] == '%' && match(rest, text.substr(1), f);
    if (dir == 'Y') {
        if (text.size() < 4) return false;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            if (!is_digit(text[i])) return false;
            v = v * 10 + (text[i] - '0');
        }
        f.Y = v;
        return match(rest, text.substr(4), f);
    }
    int lo, hi, *slot;
    switch (dir) {
        case 'm':
            lo = 1, hi = 12, slot = &f.m;
            break;
        case 'd':
            lo = 1, hi = 31, slot = &f.d;
            break;
        case 'H':
            lo = 0, hi = 23, slot = &f.H;
            break;
        case 'M':
            lo = 0, hi = 59, slot = &f.M;
            break;
        case 'S':
            lo = 0, hi = 61, slot = &f.S;
            break;
        default:
            return false;
    }
    if (text.size() >= 2 && is_digit(text[0]) && is_digit(text[1])) {
        const int v = (text[0] - '0') * 10 + (text[1] - '0');
        if (v >= lo && v <= hi) {
            *slot = v;
            if (match(rest, text.substr(2), f)) return true;
        }
    }
    if (dir == 'd' && text.size() >= 2 && text[0] == ' ' && text[1] >= '1' && text[1] <= '9') {
        *slot = text[1] - '0';
        if (match(rest, text.substr(2), f)) return true;
    }
    if (!text.empty() && is_digit(text[0])) {
        const int v = text[0] - '0';
        if (v >= lo && v <= hi) {
            *slot = v;
            if (match(rest, text.substr(1), f)) return true;
        }
    }
    return false;
}

}  // namespace

std::string local_time_text(double ts, const char* format) {
    const auto secs = whole_seconds(ts);
    std::tm tm{};
    if (!secs || !local_tm(*secs, tm)) return "";
    if (!format || !*format) return "";
    char buf[256];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_date_text(double ts) {
    return local_time_text(ts, "%Y-%m-%d");
}

std::optional<double> parse_local_time(std::string_view text, const char* format) {
    if (!format) return std::nullopt;
    Fields f;
    if (!match(format, text, f)) return std::nullopt;
    // strptime accepts second 61 and year 0; the datetime they are turned into does not.
    if (f.Y < 1 || f.S > 59 || f.d > days_in_month(f.Y, f.m)) return std::nullopt;
    return static_cast<double>(wall_to_unix(wall_seconds(f.Y, f.m, f.d, f.H, f.M, f.S)));
}

double local_midnight(double ts) {
    const auto secs = whole_seconds(ts);
    std::tm tm{};
    if (!secs || !local_tm(*secs, tm)) return ts;
    return static_cast<double>(
        wall_to_unix(wall_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0)));
}

}  // namespace tollamere::core
