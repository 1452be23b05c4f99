// Equipment and calibration records: the `rec` of a sensor's metadata (what the instrument is,
// when it was installed, whether and how often it must be calibrated, and its calibration log),
// the cleaning of a record edit, the logging of a calibration, and the due date derived from
// them. The metadata store applies edits through clean_rec/add_cal and publishes the public form
// (cal_status/public_record); the alert loop hands cal_records to the alert engine every cycle;
// the records report reads rec_public.
//
// An EquipmentRecord and its CalibrationEntry items stay JSON objects: users and the dashboard
// edit them as documents, and their key order must survive a save.
//
// This header also holds the readers of posted values that the record, metadata and floor-plan
// cleaners share (the text of a value, emptiness, numbers).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json_text.h"

namespace tollamere::registry {

// ---- Posted values ---------------------------------------------------------------------------

// The text of a posted value as the documents store it: a string as it is, null as "", true and
// false as "True" and "False", integers in decimal, reals in their shortest round-trip form
// ("12.0"), lists and maps in their JSON text.
std::string value_text(const core::Json& v);

// Whether a posted value counts as "not given": null, false, 0, "", [] or {}.
bool is_empty_value(const core::Json& v);

// A posted number: a JSON number or a text holding a decimal number (blanks around it allowed).
// Anything else, or a value that is not finite, is refused with "<what> must be a number".
double posted_number(const core::Json& v, std::string_view what);

// ---- Dates -----------------------------------------------------------------------------------

struct CivilDate {
    int year;   // 1..9999
    int month;  // 1..12
    int day;    // 1..days of the month
};

// "YYYY-MM-DD" naming a real Gregorian day (four, two and two digits; nothing else).
std::optional<CivilDate> parse_date(std::string_view text);
std::string date_text(const CivilDate& d);

// `d` moved by whole months; the day is kept but at most the last day of the new month
// (31 January + 1 month = 28 or 29 February). nullopt when the year leaves 1..9999.
std::optional<CivilDate> add_months(const CivilDate& d, int months);

// Days from `from` to `to` (negative when `to` is earlier).
long days_between(const CivilDate& from, const CivilDate& to);

// The date text of a posted date value: its text trimmed and cut to its first 10 characters
// (so "2026-11-02T08:00" gives "2026-11-02"); "" for null or blank. Throws ValidationError
// ("Not a date") when the text is not a valid date; callers that have a better sentence catch it.
std::string clean_date(const core::Json& v);

// ---- Records ---------------------------------------------------------------------------------

// Free-text fields of a record and their maximum length in characters.
struct RecText {
    std::string_view key;
    size_t max_chars;
};
inline constexpr std::array<RecText, 12> REC_TEXT = {{
    {"maker", 60},
    {"model", 60},
    {"serial", 60},
    {"function", 300},
    {"range", 80},
    {"accuracy", 80},
    {"installed_by", 60},
    {"cal_by", 80},
    {"cert", 80},
    {"notes", 1000},
    {"asset", 40},
    {"area", 80},
}};
inline constexpr std::array<std::string_view, 4> REC_DATES = {"installed", "connected", "last_cal",
                                                              "cal_due_manual"};
inline constexpr size_t CAL_LOG_MAX = 100;

// The record `old` with the fields that `b` carries cleaned and applied (other fields, the
// calibration log included, are kept). Throws ValidationError with a sentence for the user.
core::Json clean_rec(const core::Json& b, const core::Json& old);

// The record `rec` with calibration `c` logged first in its log (at most CAL_LOG_MAX entries
// kept). A calibration dated on or after the last one becomes the last calibration and clears a
// typed due date. `result` is compared trimmed and without regard to case; missing or blank is
// "pass"; any word other than pass, adjusted or fail is refused. Throws ValidationError.
core::Json add_cal(const core::Json& rec, const core::Json& c, const core::Clock& clock);

// The next calibration due date of a stored record, and why there is none when a stored value
// cannot be used (a record edited by hand). `problem` is empty when the record simply has no
// due date (not required, no interval, no base date).
struct DueDate {
    std::string date;  // "YYYY-MM-DD" or ""
    std::string problem;
};
DueDate find_cal_due(const core::Json& rec);

// The due date text or "": a typed due date wins, else the last calibration (else the
// installation, else the first connection) plus the interval. Only for a record whose `cal_req`
// is "yes" (blanks around it ignored). Never throws.
std::string cal_due(const core::Json& rec);

// Receives one sentence about a stored record that cannot be fully used.
using RecordProblem = std::function<void(std::string_view sentence)>;

// The calendar side of a stored record on a given day: its due date and the calendar days from
// that day's local date to it (negative when overdue, 0 on the due day; absent without a date).
struct CalStatus {
    std::string cal_due;
    std::optional<long> cal_days;
};
CalStatus cal_status(const core::Json& rec, double now, const RecordProblem& problem = {});

// The public form of a stored record: a copy with `cal_due` and, when there is a due date,
// `cal_days`; {} for a missing or empty record.
core::Json public_record(const core::Json& rec, const CalStatus& status);

// public_record of the record on the clock's current day. Never throws; a stored date that does
// not parse gives an empty due date and is reported to `problem`.
core::Json rec_public(const core::Json& rec, const core::Clock& clock,
                      const RecordProblem& problem = {});

// What the alert engine gets for one sensor with a record. The record is shared with the
// metadata snapshot it came from (no copy per alert cycle); public_rec() makes the public form.
struct CalibrationInfo {
    std::string label;                      // the sensor's label, or its name
    std::string location;                   // its own location, or ""
    std::shared_ptr<const core::Json> rec;  // the stored record (an object)
    CalStatus status;

    core::Json public_rec() const { return public_record(*rec, status); }
};
using CalibrationMap = std::map<std::string, CalibrationInfo, std::less<>>;

// Every entry of the metadata document `meta` whose `rec` is not empty, heard or not. Never
// throws; a record whose stored dates do not parse is kept with an empty due date and reported
// to `problem` with the sensor's name.
using SensorRecordProblem = std::function<void(std::string_view name, std::string_view sentence)>;
CalibrationMap cal_records(const std::shared_ptr<const core::Json>& meta, const core::Clock& clock,
                           const SensorRecordProblem& problem = {});

}  // namespace tollamere::registry
