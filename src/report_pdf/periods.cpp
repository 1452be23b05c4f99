#include "report_pdf/periods.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace tollamere::report_pdf {

namespace {

// Local midnight of the day `days` after the local day of `tm` (normalised by mktime, so month
// and year ends and daylight-saving changes fall where the calendar puts them).
double midnight(std::tm tm, int days) {
    tm.tm_mday += days;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

std::string local_text(double t, const char* fmt) {
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

}  // namespace

Period period_bounds(std::string_view per, double now) {
    std::time_t s = now != 0 ? static_cast<std::time_t>(std::floor(now)) : std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&s, &tm)) throw std::invalid_argument("time outside the calendar");
    Period p;
    if (per == "daily") {
        p.t1 = midnight(tm, 0);
        p.t0 = midnight(tm, -1);
        p.tag = local_text(p.t0, "%Y-%m-%d");
    } else if (per == "weekly") {
        const int since_monday = (tm.tm_wday + 6) % 7;
        p.t1 = midnight(tm, -since_monday);
        p.t0 = midnight(tm, -since_monday - 7);
        p.tag = "week of " + local_text(p.t0, "%Y-%m-%d");
    } else {
        // "monthly", and any other name: a period the scheduler does not know is a month.
        std::tm first = tm;
        first.tm_mday = 1;
        p.t1 = midnight(first, 0);
        first.tm_mon -= 1;
        p.t0 = midnight(first, 0);
        p.tag = local_text(p.t0, "%Y-%m");
    }
    return p;
}

std::string period_word(std::string_view per) {
    std::string w(per);
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

std::string period_file_name(std::string_view per, const std::string& tag, bool demo) {
    return std::string("Tollamere ") + (demo ? "Demo " : "") + period_word(per) + " Report " +
           tag + ".pdf";
}

}  // namespace tollamere::report_pdf
