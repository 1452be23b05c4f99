/*
 * Checks and merges equipment records held as JSON, keeps their calibration log and works out when
 * the next calibration is due. clean_rec and add_cal take a stored record with posted values and
 * return a changed copy, or throw a ValidationError for the user. On the reading side,
 * find_cal_due returns a bad stored value as a sentence, which cal_status hands to a callback, so
 * one bad record does not stop cal_records. The due date is computed when asked for, and
 * public_record adds it to a copy of the record.
 */
#include "registry/calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "core/error.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "core/utf8.h"

namespace tollamere::registry {

using core::Json;
using core::ValidationError;

// ---- Posted values ---------------------------------------------------------------------------

std::string value_text(const Json& v) {
    // Gives posted and stored values one text form, so that the number 12 and the text "12" are
    // checked alike. Null becomes "", which the callers treat as not filled in.
    switch (v.type()) {
        case Json::value_t::null:
            return "";
        case Json::value_t::string:
            return v.get_ref<const std::string&>();
        case Json::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        // Unsigned numbers have their own case because one above the signed 64-bit range would
        // come out negative through the signed getter.
        case Json::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return core::py_repr(v.get<double>());
        default:
            try {
                return core::dump_api(v);
            } catch (const core::JsonError&) {
                return "";
            }
    }
}

bool is_empty_value(const Json& v) {
    return !core::json_truthy(v);
}

double posted_number(const Json& v, std::string_view what) {
    std::optional<double> n;
    if (v.is_number()) {
        n = v.get<double>();
    } else if (v.is_string()) {
        n = core::parse_number(v.get_ref<const std::string&>());
    }
    // Null, booleans, lists and objects leave n unset and are refused here together with text that
    // is no number, NaN and infinity.
    if (!n || !std::isfinite(*n)) throw ValidationError(fmt::format("{} must be a number", what));
    return *n;
}

// ---- Dates -----------------------------------------------------------------------------------

namespace {

bool leap(int y) {
    // 2024 and 2000 are leap years, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the table; parse_date tests the month before it calls this.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
long day_number(const CivilDate& d) {
    // Years are counted from March, so that the leap day is the last day of a year; January and
    // February belong to the year before.
    const long y = d.year - (d.month <= 2 ? 1 : 0);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long mp = (d.month + 9) % 12;
    // Days from 1 March to the date, with mp 0 for March: April has mp 1 and starts (153 + 2) / 5
    // = 31 days in.
    const long doy = (153 * mp + 2) / 5 + d.day - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era 4 and
    // doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool all_digits(std::string_view s) {
    // An empty text must not count as digits, because digits_value would read it as 0.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a text of ASCII digits, or -1 when it exceeds `max`.
long digits_value(std::string_view s, long max) {
    long v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        // Stopping at the first excess keeps v small however long the text is.
        if (v > max) return -1;
    }
    return v;
}

}  // namespace

std::optional<CivilDate> parse_date(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    const auto y = t.substr(0, 4), m = t.substr(5, 2), d = t.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
    CivilDate out{static_cast<int>(digits_value(y, 9999)), static_cast<int>(digits_value(m, 99)),
                  static_cast<int>(digits_value(d, 99))};
    // The month is tested before days_in_month uses it. 2024-02-29 passes and 2026-02-29 does not.
    if (out.year < 1 || out.month < 1 || out.month > 12 || out.day < 1 ||
        out.day > days_in_month(out.year, out.month))
        return std::nullopt;
    return out;
}

std::string date_text(const CivilDate& d) {
    return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

std::optional<CivilDate> add_months(const CivilDate& d, int months) {
    // k counts months from January of d's year. 2026-11-30 plus 3 months gives k = 13, so one year
    // on and month 2; the day is then limited to 28, giving 2027-02-28.
    const long k = static_cast<long>(d.month) - 1 + months;
    // Floor division, so that a negative k still gives a month remainder of 0..11.
    const long years = k >= 0 ? k / 12 : -((-k + 11) / 12);
    const long year = d.year + years;
    if (year < 1 || year > 9999) return std::nullopt;
    // For k = -1, years is -1 and the remainder 11, which is December of the year before.
    const int month = static_cast<int>(k - years * 12) + 1;
    const int y = static_cast<int>(year);
    return CivilDate{y, month, std::min(d.day, days_in_month(y, month))};
}

long days_between(const CivilDate& from, const CivilDate& to) {
    // Positive when `to` is the later date: 2024-02-28 to 2024-03-01 is 2 days.
    return day_number(to) - day_number(from);
}

std::string clean_date(const Json& v) {
    if (is_empty_value(v)) return "";
    // Cutting to ten characters lets a date with a time after it through: "2026-11-02T08:00" keeps
    // its date part.
    const std::string t = core::utf8_cut(core::trim(value_text(v)), 10);
    if (t.empty()) return "";
    // The message is short because clean_rec and add_cal catch it and throw a sentence that names
    // the field.
    if (!parse_date(t)) throw ValidationError("Not a date");
    return t;
}

// ---- Records ---------------------------------------------------------------------------------

namespace {

std::string cut_trimmed(const Json& v, size_t max_chars) {
    // Trimming comes first, so that leading blanks do not use up the length limit.
    return core::utf8_cut(core::trim(value_text(v)), max_chars);
}

// "cal_due_manual" -> "Cal due manual"
std::string field_words(std::string_view key) {
    std::string s(key);
    for (char& c : s)
        c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The casts to unsigned char matter: toupper and tolower are undefined for negative char
    // values.
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

using core::json_member;

// The stored text of a record field, trimmed; "" when missing.
std::string stored_text(const Json& rec, std::string_view key) {
    const Json* v = json_member(rec, key);
    return v ? core::trim(value_text(*v)) : std::string();
}

// Result words of a calibration; case and blanks around them do not matter.
std::string clean_result(const Json* v) {
    const std::string t = v ? core::ascii_lower(core::trim(value_text(*v))) : std::string();
    // An entry without a result counts as passed; an unknown word is refused.
    if (t.empty()) return "pass";
    if (t == "pass" || t == "adjusted" || t == "fail") return t;
    throw ValidationError("Calibration result must be pass, adjusted or fail");
}

}  // namespace

Json clean_rec(const Json& b, const Json& old) {
    if (!b.is_object()) throw ValidationError("The equipment record is malformed");
    // Starts from the stored record, so a field that is not posted keeps its value. A field posted
    // empty is set to "" below and removed by the last loop, which is how the user clears it.
    Json r = old.is_object() ? old : Json::object();

    for (const auto& f : REC_TEXT)
        if (const Json* v = json_member(b, f.key)) r[f.key] = cut_trimmed(*v, f.max_chars);

    for (auto key : REC_DATES) {
        const Json* v = json_member(b, key);
        if (!v) continue;
        try {
            r[key] = clean_date(*v);
        } catch (const ValidationError&) {
            throw ValidationError(field_words(key) + ": use a date like 2026-11-02");
        }
    }

    // Blanks around the word are the form's, not the user's choice: " yes" still means yes.
    if (const Json* v = json_member(b, "cal_req")) {
        const std::string t = core::ascii_lower(core::trim(value_text(*v)));
        // Any other word, and an empty text too, means no.
        r["cal_req"] = (t == "yes" || t == "true" || t == "1") ? "yes" : "no";
    }

    if (const Json* v = json_member(b, "cal_months")) {
        const std::string t = core::trim(value_text(*v));
        if (t.empty()) {
            r["cal_months"] = "";
        } else {
            // digits_value gives -1 above 120 and a typed 0 stays 0, so the one test below refuses
            // both, along with signs and decimals such as "1.5".
            const long n = all_digits(t) ? digits_value(t, 120) : -1;
            if (n < 1) throw ValidationError("Calibration interval: 1 to 120 months");
            r["cal_months"] = n;
        }
    }

    if (const Json* v = json_member(b, "remind_days")) {
        const std::string t = core::trim(value_text(*v));
        const long n = all_digits(t) ? digits_value(t, 365) : -1;
        // Unlike the interval, a bad reminder is not refused: an empty text, "abc" or 366 gives 7
        // days. 0 is a valid choice and is kept.
        r["remind_days"] = n < 0 ? 7 : n;
    }

    Json out = Json::object();
    for (auto& [k, v] : r.items()) {
        const bool blank =
            v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
        // Only null and empty text count as blank; a 0, a false or an empty list stays in the
        // record.
        if (!blank || k == "cal_log") out[k] = v;
    }
    return out;
}

Json add_cal(const Json& rec, const Json& c, const core::Clock& clock) {
    if (!c.is_object()) throw ValidationError("The calibration entry is malformed");
    Json r = rec.is_object() ? rec : Json::object();
    // The time is read once, so the default date and the "logged" stamp come from the same moment.
    const double now = clock.now();

    std::string date;
    try {
        date = clean_date(c.value("date", Json()));
    } catch (const ValidationError&) {
        throw ValidationError("Calibration date: use a date like 2026-11-02");
    }
    // An entry without a date counts as done today.
    if (date.empty()) date = core::local_date_text(now);

    auto text = [&](std::string_view key, size_t max) {
        const Json* v = json_member(c, key);
        return v ? cut_trimmed(*v, max) : std::string();
    };
    Json e = Json::object();
    e["date"] = date;
    e["by"] = text("by", 80);
    e["cert"] = text("cert", 80);
    e["result"] = clean_result(json_member(c, "result"));
    e["found"] = text("found", 120);
    e["left"] = text("left", 120);
    e["notes"] = text("notes", 300);
    e["logged"] = core::local_time_text(now, "%Y-%m-%d %H:%M");

    // The new entry goes first and the old ones follow in their order, so when the log is full the
    // entries at its end fall off. The order is that of entry, not of calibration date.
    Json log = Json::array({e});
    if (const Json* old = json_member(r, "cal_log"); old && old->is_array())
        for (const auto& item : *old) {
            if (log.size() >= CAL_LOG_MAX) break;
            log.push_back(item);
        }
    r["cal_log"] = std::move(log);

    const std::string last = stored_text(r, "last_cal");
    // Dates written as YYYY-MM-DD sort as text in calendar order. An older calibration entered
    // late, say 2026-03-10 when last_cal is 2026-05-01, is logged but does not change the fields
    // below.
    if (last.empty() || date >= last) {
        r["last_cal"] = date;
        // find_cal_due prefers a typed due date to the computed one, so an old one left here would
        // hide the new calibration.
        r.erase("cal_due_manual");
        // A blank name or certificate leaves the earlier one in the record.
        if (!e["by"].get_ref<const std::string&>().empty()) r["cal_by"] = e["by"];
        if (!e["cert"].get_ref<const std::string&>().empty()) r["cert"] = e["cert"];
    }
    // Without "yes" find_cal_due gives no date. A stored "no" is left as it is.
    if (stored_text(r, "cal_req").empty()) r["cal_req"] = "yes";
    return r;
}

DueDate find_cal_due(const Json& rec) {
    if (!rec.is_object() || stored_text(rec, "cal_req") != "yes") return {};

    // A typed due date wins over the computed one. When it is unreadable the problem is reported,
    // with no fallback to the interval.
    if (std::string manual = stored_text(rec, "cal_due_manual"); !manual.empty()) {
        if (parse_date(manual)) return {manual, ""};
        return {"", fmt::format("its typed due date \"{}\" is not a date like 2026-11-02",
                                core::utf8_cut(manual, 40))};
    }

    std::string base_key, base;
    // The first filled field is the base, even if its text is no date; that is reported below
    // rather than passed over for the next field.
    for (auto key : {"last_cal", "installed", "connected"}) {
        base = stored_text(rec, key);
        if (!base.empty()) {
            base_key = key;
            break;
        }
    }
    const Json* months_v = json_member(rec, "cal_months");
    // No base date or no interval is an ordinary unfinished record, so it gives neither a date nor
    // a problem.
    if (base.empty() || !months_v || core::trim(value_text(*months_v)).empty()) return {};

    const auto d = parse_date(base);
    if (!d)
        return {"", fmt::format("its {} \"{}\" is not a date like 2026-11-02", base_key,
                                core::utf8_cut(base, 40))};

    // Written by this program as an integer; a hand-edited "12" or 12.0 means the same.
    long months = -1;
    if (months_v->is_number_integer() || months_v->is_number_unsigned()) {
        // Reading the integer as a double keeps a huge unsigned value from wrapping round into the
        // accepted range.
        const double m = months_v->get<double>();
        if (m >= 1 && m <= 120) months = static_cast<long>(m);
    } else if (months_v->is_number_float()) {
        const double m = months_v->get<double>();
        // The floor test accepts 12.0 and refuses 12.5.
        if (m >= 1 && m <= 120 && m == std::floor(m)) months = static_cast<long>(m);
    } else {
        const std::string t = core::trim(value_text(*months_v));
        if (all_digits(t)) months = digits_value(t, 120);
        if (months == 0) months = -1;
    }
    if (months < 1)
        return {"", fmt::format("its calibration interval \"{}\" is not 1 to 120 months",
                                core::utf8_cut(value_text(*months_v), 40))};

    const auto due = add_months(*d, static_cast<int>(months));
    // With an interval of at least one month this can happen only past the year 9999.
    if (!due) return {"", "its due date falls outside the calendar"};
    return {date_text(*due), ""};
}

std::string cal_due(const Json& rec) {
    return find_cal_due(rec).date;
}

CalStatus cal_status(const Json& rec, double now, const RecordProblem& problem) {
    CalStatus st;
    if (!rec.is_object() || rec.empty()) return st;
    DueDate due = find_cal_due(rec);
    // The callback is optional, so it is tested before the call.
    if (!due.problem.empty() && problem) problem(due.problem);
    st.cal_due = std::move(due.date);
    if (!st.cal_due.empty()) {
        const auto d = parse_date(st.cal_due);
        const auto today = parse_date(core::local_date_text(now));
        // Counts calendar days: 0 on the due day, -3 when it was due three days ago. Without a due
        // date cal_days stays unset.
        if (d && today) st.cal_days = days_between(*today, *d);
    }
    return st;
}

Json public_record(const Json& rec, const CalStatus& status) {
    if (!rec.is_object() || rec.empty()) return Json::object();
    Json out = rec;
    // cal_due is set even when empty, while cal_days appears only when known.
    out["cal_due"] = status.cal_due;
    if (status.cal_days) out["cal_days"] = *status.cal_days;
    return out;
}

Json rec_public(const Json& rec, const core::Clock& clock, const RecordProblem& problem) {
    return public_record(rec, cal_status(rec, clock.now(), problem));
}

CalibrationMap cal_records(const std::shared_ptr<const Json>& meta, const core::Clock& clock,
                           const SensorRecordProblem& problem) {
    CalibrationMap out;
    if (!meta || !meta->is_object()) return out;
    // One time for the whole run, so that every sensor's days are counted from the same today.
    const double now = clock.now();
    for (const auto& [name, entry] : meta->items()) {
        const Json* rec = json_member(entry, "rec");
        // A sensor with no record or an empty one is left out without a report; a record of the
        // wrong type is reported.
        if (!rec || is_empty_value(*rec)) continue;
        if (!rec->is_object()) {
            if (problem) problem(name, "its equipment record is not a JSON object");
            continue;
        }
        CalibrationInfo info;
        const Json* label = json_member(entry, "label");
        info.label = label && label->is_string() && !label->get_ref<const std::string&>().empty()
                         ? label->get<std::string>()
                         : name;
        const Json* loc = json_member(entry, "location");
        info.location = loc && loc->is_string() ? loc->get<std::string>() : std::string();
        // No copy is made: the pointer leads into meta, and each map entry keeps the whole
        // document alive.
        info.rec = std::shared_ptr<const Json>(meta, rec);  // shares the document's ownership
        const std::string& sensor = name;  // a structured binding cannot be captured (clang)
        // Adds the sensor's name to the sentence. The captured references hold because cal_status
        // calls this only before it returns.
        info.status = cal_status(*rec, now, [&](std::string_view sentence) {
            if (problem) problem(sensor, sentence);
        });
        out.emplace(name, std::move(info));
    }
    return out;
}

}  // namespace tollamere::registry
