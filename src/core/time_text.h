// Local-time texts: the time stamps of the daily logs, report and file names, and the reading
// of such texts back into Unix seconds. Conversions follow Python's datetime (fromtimestamp,
// strftime, strptime, timestamp) so that files written by either read the same. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tollamere::core {

// The local time of `ts` written by strftime `format`. The fraction of a second is dropped
// (after rounding to whole microseconds, half to even, as datetime.fromtimestamp does; so
// 59.9999996 counts as the next second). Gives "" when ts is not a finite number in range.
std::string local_time_text(double ts, const char* format = "%Y-%m-%d %H:%M:%S");

// "%Y-%m-%d" of the local day of `ts`.
std::string local_date_text(double ts);

// Unix seconds of the local wall-clock time in `text`, read as datetime.strptime(text, format)
// .timestamp() reads it: an ambiguous time (the repeated hour when clocks go back) gives its
// first, daylight-saving, occurrence; a time that does not exist (clocks go forward) is taken
// with the offset in force before the change (02:30 becomes 03:30). nullopt when the text does
// not match: wrong form, a field out of range, a day the month does not have, trailing text.
// Directives: %Y (4 digits), %m, %d, %H, %M, %S (1 or 2 digits, %d also " 7") and %%; white
// space in the format matches one or more white-space characters; other characters match
// themselves without regard to case. A format with any other directive matches nothing.
std::optional<double> parse_local_time(std::string_view text,
                                       const char* format = "%Y-%m-%d %H:%M:%S");

// Unix seconds of the start (00:00:00, or the first existing time) of the local day of `ts`.
double local_midnight(double ts);

}  // namespace tollamere::core
