// The text forms every report document shares: local date-times (`fdt`), short durations (`fdur`)
// and the time labels of a chart's axis (`tick_label`). Local time is the PC's time zone; month
// names are the C locale's English ones.
#pragma once

#include <optional>
#include <string>

namespace tollamere::report_pdf {

inline constexpr const char* kDash = "\u2013";  // the text of a missing time or value

// `t` in the local time zone in strftime format `fmt`; "–" for no time or 0.
std::string fdt(std::optional<double> t, const char* fmt = "%Y-%m-%d %H:%M");
// "25 min", "1 h 0 min", "1 d 2 h": seconds cut to whole seconds, then floor divisions.
std::string fdur(std::optional<double> sec);
// One time-axis label of a chart whose window is `span` seconds long.
std::string tick_label(double t, double span);

}  // namespace tollamere::report_pdf
