// Equipment records: cleaning of edits, logging of calibrations, due dates on a fake clock, and
// records edited by hand that must not stop the alert loop.
#include "registry/calibration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"
#include "refusal.h"

namespace core = tollamere::core;
namespace reg = tollamere::registry;
using core::Json;

namespace {

// Noon local time (TZ is fixed for the tests), so the local date is unambiguous.
core::FakeClock clock_at(const char* date) {
    // The parse result is dereferenced unchecked, so date must be a real day written as
    // YYYY-MM-DD.
    return core::FakeClock(*core::parse_local_time(std::string(date) + " 12:00:00"));
}

using tmtest::refusal;

// When the target month is too short, the day is cut to its last one: January 31 plus one month is
// February 28 in 2026 and February 29 in 2024. Negative counts go back across year ends, so
// 2026-01-15 less 13 months is 2024-12-15.
TEST(AddMonths, KeepsTheDayWithinTheNewMonth) {
    struct Case {
        const char* from;
        int months;
        const char* to;
    } cases[] = {
        {"2026-01-31", 1, "2026-02-28"},   {"2024-01-31", 1, "2024-02-29"},
        {"2024-02-29", 12, "2025-02-28"},  {"2026-11-30", 3, "2027-02-28"},
        {"2026-01-10", 12, "2027-01-10"},  {"2026-12-15", 1, "2027-01-15"},
        {"2026-03-31", -1, "2026-02-28"},  {"2026-01-15", -13, "2024-12-15"},
        {"2026-05-01", 120, "2036-05-01"},
    };
    for (const auto& c : cases) {
        auto d = reg::add_months(*reg::parse_date(c.from), c.months);
        ASSERT_TRUE(d) << c.from;
        EXPECT_EQ(reg::date_text(*d), c.to) << c.from << " + " << c.months;
    }
    // June 9999 plus 12 months would need the year 10000, which does not fit the four-digit form,
    // so the result is empty instead of a date.
    EXPECT_FALSE(reg::add_months(*reg::parse_date("9999-06-01"), 12));
}

TEST(ParseDate, OnlyRealDaysInTheFixedForm) {
    // Both ends of the accepted range are here, the years 1 and 9999, along with a real leap day.
    for (const char* ok : {"2026-11-02", "2024-02-29", "0001-01-01", "9999-12-31"})
        EXPECT_TRUE(reg::parse_date(ok)) << ok;
    // The form is as strict as the calendar: single digits, slashes, missing dashes and even one
    // trailing blank are refused, and so is the year 0.
    for (const char* bad : {"2026-02-30", "2025-02-29", "2026-1-2", "2026-13-01", "0000-01-01",
                            "2026/11/02", "2026-11-02 ", "", "20261102", "2026-11-0x"})
        EXPECT_FALSE(reg::parse_date(bad)) << bad;
}

// Nothing is due unless cal_req is yes once blanks are trimmed, even with a typed date. After the
// typed date the base is last_cal, then installed, then connected. Installed on 2025-05-31 with an
// interval of 1 gives 2025-06-30, although connected is set too. With no base or no interval the
// text is empty.
TEST(CalDue, TypedDateWinsElseBasePlusInterval) {
    struct Case {
        const char* rec;
        const char* due;
    } cases[] = {
        {R"({"cal_req":"yes","cal_due_manual":"2027-03-01","last_cal":"2026-01-10","cal_months":12})",
         "2027-03-01"},
        {R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":12})", "2027-01-10"},
        {R"({"cal_req":"no","cal_due_manual":"2027-03-01"})", ""},
        {R"({"cal_due_manual":"2027-03-01","last_cal":"2026-01-10","cal_months":12})", ""},
        {R"({"cal_req":" yes ","last_cal":"2026-01-10","cal_months":6})", "2026-07-10"},
        {R"({"cal_req":"yes","installed":"2025-05-31","connected":"2025-01-01","cal_months":1})",
         "2025-06-30"},
        {R"({"cal_req":"yes","connected":"2025-01-01","cal_months":24})", "2027-01-01"},
        {R"({"cal_req":"yes","cal_months":12})", ""},
        {R"({"cal_req":"yes","last_cal":"2026-01-10"})", ""},
        {"null", ""},
        {"{}", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reg::cal_due(Json::parse(c.rec)), c.due) << c.rec;
}

// Here the record asks for calibration but holds something unusable: a date that is no date, an
// interval of 0, 12.5 or a word, or a sum that runs past the year 9999. None of these may throw.
TEST(CalDue, StoredValuesThatDoNotParseGiveNoDateAndSaySo) {
    const char* cases[] = {
        R"({"cal_req":"yes","cal_due_manual":"next spring"})",
        R"({"cal_req":"yes","last_cal":"2026-13-01","cal_months":12})",
        R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":"twelve"})",
        R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":0})",
        R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":12.5})",
        R"({"cal_req":"yes","last_cal":"9999-06-01","cal_months":12})",
    };
    for (const char* text : cases) {
        const auto due = reg::find_cal_due(Json::parse(text));
        EXPECT_EQ(due.date, "") << text;
        // The problem text is the means of telling a broken record from one that simply has
        // nothing due, since the date is empty in both cases.
        EXPECT_NE(due.problem, "") << text;
    }
    // Hand-written but meaningful forms of the interval are read.
    EXPECT_EQ(
        reg::cal_due(Json::parse(R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":"12"})")),
        "2027-01-10");
    // 12.0 is a whole number and is read as 12 from a stored record, although clean_rec refuses
    // the same number in an edit.
    EXPECT_EQ(
        reg::cal_due(Json::parse(R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":12.0})")),
        "2027-01-10");
}

// cal_days is the due day minus today in whole calendar days: 0 on the day itself, 10 on
// 2026-12-31 and -1 the day after. It reaches -365 on 2028-01-10, as that year's leap day is still
// to come.
TEST(RecPublic, DaysLeftFollowTheLocalCalendar) {
    const Json rec = Json::parse(R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":12})");
    struct Case {
        const char* today;
        long days;
    } cases[] = {{"2027-01-10", 0}, {"2027-01-11", -1}, {"2026-12-31", 10}, {"2028-01-10", -365}};
    for (const auto& c : cases) {
        auto clock = clock_at(c.today);
        const Json pub = reg::rec_public(rec, clock);
        EXPECT_EQ(pub["cal_due"], "2027-01-10");
        EXPECT_EQ(pub["cal_days"], c.days) << c.today;
        EXPECT_EQ(pub["last_cal"], "2026-01-10");  // the stored record is carried over
    }
    // Late in the local evening is still the same local day (UTC is already the next one).
    core::FakeClock late(*core::parse_local_time("2027-01-10 23:30:00"));
    EXPECT_EQ(reg::rec_public(rec, late)["cal_days"], 0);

    auto clock = clock_at("2026-06-01");
    // A null or empty record gives an empty object, without even a cal_due key.
    EXPECT_EQ(reg::rec_public(Json(), clock), Json::object());
    EXPECT_EQ(reg::rec_public(Json::object(), clock), Json::object());
    // A record with content but no calibration requirement gets an empty cal_due and no cal_days,
    // so readers must check for the key before using the number.
    const Json none = reg::rec_public(Json::parse(R"({"maker":"Acme"})"), clock);
    EXPECT_EQ(none["cal_due"], "");
    EXPECT_FALSE(none.contains("cal_days"));
}

// Fields differ in how they treat bad input. Dates and cal_months are refused with a message. An
// unknown cal_req turns into "no", and a remind_days that is out of range or not a number falls
// back to 7, while 0 is kept. A blank date or interval removes the field, and unknown keys are
// dropped.
TEST(CleanRec, FieldsAreCleanedOrRefused) {
    struct Case {
        const char* given;
        const char* stored;  // or the refusal
    } cases[] = {
        {R"({"maker":"  Acme  ","model":null})", R"({"maker":"Acme"})"},
        {R"({"installed":"2026-11-02T08:00"})", R"({"installed":"2026-11-02"})"},
        {R"({"installed":"  "})", "{}"},
        {R"({"installed":"2026-02-30"})", "Installed: use a date like 2026-11-02"},
        {R"({"connected":"2026-1-2"})", "Connected: use a date like 2026-11-02"},
        {R"({"last_cal":"soon"})", "Last cal: use a date like 2026-11-02"},
        {R"({"cal_due_manual":20261102})", "Cal due manual: use a date like 2026-11-02"},
        {R"({"cal_req":true})", R"({"cal_req":"yes"})"},
        {R"({"cal_req":"TRUE"})", R"({"cal_req":"yes"})"},
        {R"({"cal_req":1})", R"({"cal_req":"yes"})"},
        {R"({"cal_req":" yes"})", R"({"cal_req":"yes"})"},
        {R"({"cal_req":"maybe"})", R"({"cal_req":"no"})"},
        {R"({"cal_req":null})", R"({"cal_req":"no"})"},
        {R"({"cal_months":" 12 "})", R"({"cal_months":12})"},
        {R"({"cal_months":120})", R"({"cal_months":120})"},
        {R"({"cal_months":""})", "{}"},
        {R"({"cal_months":0})", "Calibration interval: 1 to 120 months"},
        {R"({"cal_months":121})", "Calibration interval: 1 to 120 months"},
        {R"({"cal_months":12.0})", "Calibration interval: 1 to 120 months"},
        {R"({"cal_months":"twelve"})", "Calibration interval: 1 to 120 months"},
        {R"({"cal_months":"-3"})", "Calibration interval: 1 to 120 months"},
        {R"({"remind_days":400})", R"({"remind_days":7})"},
        {R"({"remind_days":-1})", R"({"remind_days":7})"},
        {R"({"remind_days":"ten"})", R"({"remind_days":7})"},
        {R"({"remind_days":""})", R"({"remind_days":7})"},
        {R"({"remind_days":0})", R"({"remind_days":0})"},
        {R"({"remind_days":" 30 "})", R"({"remind_days":30})"},
        {R"({"colour":"red"})", "{}"},
    };
    for (const auto& c : cases) {
        // The helper gives the refusal's text, or "(accepted)" when clean_rec went through, so one
        // string covers both outcomes.
        const std::string got = refusal([&] { reg::clean_rec(Json::parse(c.given), {}); });
        // Expected records start with a brace and none of the refusal texts do, so the first
        // character tells which kind of row this is.
        const bool is_json = c.stored[0] == '{';
        if (is_json) {
            EXPECT_EQ(got, "(accepted)") << c.given;
            // The lambda above threw its result away, so the edit is cleaned a second time to
            // compare what would be stored.
            EXPECT_EQ(reg::clean_rec(Json::parse(c.given), {}), Json::parse(c.stored)) << c.given;
        } else {
            EXPECT_EQ(got, c.stored) << c.given;
        }
    }
}

TEST(CleanRec, TouchesOnlyWhatTheEditCarriesAndCutsLongTexts) {
    const Json old = Json::parse(
        R"({"maker":"Acme","serial":"S1","cal_log":[],"last_cal":"2026-01-10","cal_months":12})");
    // The edit is merged over the old record: serial is sent empty and so removed, maker is not
    // sent and so stays, and x is not a known field. The notes are 1200 characters long, over
    // their limit of 1000.
    const Json r = reg::clean_rec(
        Json::parse(R"({"serial":"","notes":")" + std::string(1200, 'n') + R"(","x":1})"), old);
    EXPECT_EQ(r["maker"], "Acme");
    EXPECT_FALSE(r.contains("serial"));
    EXPECT_EQ(r["notes"].get<std::string>().size(), 1000u);
    EXPECT_EQ(r["cal_log"], Json::array());  // kept even though empty
    EXPECT_FALSE(r.contains("x"));
    EXPECT_EQ(old["serial"], "S1");  // the stored record is not touched
    // Lengths count characters, not bytes.
    const Json u = reg::clean_rec(Json{{"asset", std::string(50, 'x') + "\u00fc\u00fc"}}, {});
    // The limit for asset is 40 characters, so both umlauts fall off the end of the 52.
    EXPECT_EQ(u["asset"], std::string(40, 'x'));
    const Json w = reg::clean_rec(Json{{"asset", std::string(39, 'x') + "\u00fc\u00fc"}}, {});
    // These 41 characters take 43 bytes, and cutting to 40 characters leaves 41 bytes. A cut at 40
    // bytes would split the first umlaut and leave broken UTF-8.
    EXPECT_EQ(w["asset"], std::string(39, 'x') + "\u00fc");
}

// Three calibrations are added to the same old record, dated after, before and on its last_cal.
// This works because add_cal returns a new record and leaves its argument as it was.
TEST(AddCal, LogsAnEntryAndMovesTheLastCalibration) {
    auto clock = clock_at("2026-06-15");
    const Json old = Json::parse(
        R"({"cal_req":"yes","cal_months":12,"last_cal":"2026-01-10","cal_by":"Ann",
            "cert":"C-1","cal_due_manual":"2026-12-01"})");

    const Json r =
        reg::add_cal(old, Json::parse(R"({"by":" Bob ","cert":"C-2","result":"FAIL"})"), clock);
    const Json& e = r["cal_log"][0];
    // With no date in the request, the entry takes the clock's local day. The name is trimmed, the
    // result lowercased, and fields that were not given are stored as empty strings.
    EXPECT_EQ(e, Json::parse(R"({"date":"2026-06-15","by":"Bob","cert":"C-2","result":"fail",
                                 "found":"","left":"","notes":"","logged":"2026-06-15 12:00"})"));
    EXPECT_EQ(r["last_cal"], "2026-06-15");
    EXPECT_EQ(r["cal_by"], "Bob");
    EXPECT_EQ(r["cert"], "C-2");
    // The typed due date belonged to the previous calibration. If it stayed it would win over the
    // interval, and cal_due would go on giving 2026-12-01 instead of the 2027-06-15 expected
    // below.
    EXPECT_FALSE(r.contains("cal_due_manual"));
    EXPECT_EQ(reg::cal_due(r), "2027-06-15");

    // An older calibration is logged first but changes nothing else.
    const Json back = reg::add_cal(old, Json::parse(R"({"date":"2025-12-01","by":"Cy"})"), clock);
    // 2025-12-01 is before the stored 2026-01-10, so the entry goes into the log while last_cal,
    // the name and the typed due date stay.
    EXPECT_EQ(back["cal_log"][0]["date"], "2025-12-01");
    EXPECT_EQ(back["last_cal"], "2026-01-10");
    EXPECT_EQ(back["cal_by"], "Ann");
    EXPECT_EQ(back["cal_due_manual"], "2026-12-01");

    // The same day as the last calibration counts as the latest.
    const Json same = reg::add_cal(old, Json::parse(R"({"date":"2026-01-10","by":""})"), clock);
    // The comparison includes equality: an entry dated on last_cal itself also clears the typed
    // due date.
    EXPECT_FALSE(same.contains("cal_due_manual"));
    EXPECT_EQ(same["cal_by"], "Ann");  // an empty `by` leaves the stored name
}

// A missing or blank result counts as a pass. Other texts are trimmed and lowercased and must then
// match one of the three words in full, so "passed" is refused, as is the number 1. A null result
// in the table marks a refusal.
TEST(AddCal, ResultWords) {
    auto clock = clock_at("2026-06-15");
    struct Case {
        Json given;
        const char* result;
    } cases[] = {
        {Json(), "pass"},
        {"", "pass"},
        {"  ", "pass"},
        {"FAIL", "fail"},
        {" Adjusted ", "adjusted"},
        {"pass", "pass"},
        {"passed", nullptr},
        {"ok", nullptr},
        {1, nullptr},
    };
    for (const auto& c : cases) {
        Json cal = Json::object();
        // A null in the table means that the key is left out of the request, not sent as null.
        if (!c.given.is_null()) cal["result"] = c.given;
        if (c.result) {
            EXPECT_EQ(reg::add_cal({}, cal, clock)["cal_log"][0]["result"], c.result) << c.given;
        } else {
            EXPECT_EQ(refusal([&] { reg::add_cal({}, cal, clock); }),
                      "Calibration result must be pass, adjusted or fail")
                << c.given;
        }
    }
}

TEST(AddCal, DatesLogLimitAndCalibrationRequirement) {
    auto clock = clock_at("2026-06-15");
    EXPECT_EQ(refusal([&] {
                  reg::add_cal({}, Json{{"date", "2026-02-30"}}, clock);
              }),
              "Calibration date: use a date like 2026-11-02");
    // A time after the date is dropped, so the value of a date-and-time input field is accepted.
    EXPECT_EQ(reg::add_cal({}, Json{{"date", "2026-03-04T10:00"}}, clock)["last_cal"],
              "2026-03-04");

    // cal_req: set to yes when missing, kept when given.
    EXPECT_EQ(reg::add_cal({}, Json::object(), clock)["cal_req"], "yes");
    EXPECT_EQ(reg::add_cal(Json{{"cal_req", "no"}}, Json::object(), clock)["cal_req"], "no");

    // The 101st entry drops the oldest.
    Json rec = Json::object();
    // Notes "0" to "100" are added one after another, each in front of the last. The log keeps
    // 100, so "100" is at index 0, "1" is at index 99 and "0" is gone.
    for (int i = 0; i < 101; ++i)
        rec = reg::add_cal(rec, Json{{"notes", std::to_string(i)}}, clock);
    ASSERT_EQ(rec["cal_log"].size(), 100u);
    EXPECT_EQ(rec["cal_log"][0]["notes"], "100");
    EXPECT_EQ(rec["cal_log"][99]["notes"], "1");
}

// An entry is listed when its rec is an object with content, whether or not the sensor was ever
// heard. Bad dates and intervals are reported but the entry stays; a rec that is text is reported
// and left out; an empty rec, a missing one and an entry that is no object are passed over
// silently.
TEST(CalRecords, EveryEntryWithARecordEvenWithBadStoredDates) {
    auto clock = clock_at("2026-06-15");
    const Json meta = Json::parse(R"({
        "never-heard": {"label": "Boiler", "rec": {"cal_req":"yes","last_cal":"2026-01-10","cal_months":12}},
        "no-label": {"location": "Hall", "rec": {"maker":"Acme"}},
        "empty-rec": {"label": "X", "rec": {}},
        "no-rec": {"label": "Y"},
        "bad-date": {"rec": {"cal_req":"yes","last_cal":"2026-31-01","cal_months":12}},
        "bad-months": {"rec": {"cal_req":"yes","last_cal":"2026-01-10","cal_months":"x"}},
        "odd-rec": {"rec": "text"},
        "odd-entry": 5
    })");
    std::vector<std::string> problems;
    // The document is shared because the results point into it instead of copying each record,
    // which the address check below confirms.
    const auto doc = std::make_shared<const Json>(meta);
    const auto map = reg::cal_records(doc, clock, [&](std::string_view n, std::string_view s) {
        // The arguments are views, so their text is copied here; the views need not outlast the
        // call.
        problems.push_back(std::string(n) + ": " + std::string(s));
    });

    std::vector<std::string> names;
    for (const auto& [n, _] : map)
        names.push_back(n);
    // The names come out in alphabetical order, not in the order they were written above.
    EXPECT_EQ(names,
              (std::vector<std::string>{"bad-date", "bad-months", "never-heard", "no-label"}));
    EXPECT_EQ(map.at("never-heard").label, "Boiler");
    EXPECT_EQ(map.at("never-heard").status.cal_due, "2027-01-10");
    // From June 15: 15 days left in June, 184 from July to December and 10 in January make 209.
    EXPECT_EQ(map.at("never-heard").status.cal_days, 209);
    EXPECT_EQ(map.at("never-heard").public_rec(),
              Json::parse(R"({"cal_req":"yes","last_cal":"2026-01-10","cal_months":12,
                              "cal_due":"2027-01-10","cal_days":209})"));
    EXPECT_EQ(map.at("never-heard").rec.get(), &(*doc)["never-heard"]["rec"]);  // not a copy
    // Without a label the entry's own name is shown.
    EXPECT_EQ(map.at("no-label").label, "no-label");
    EXPECT_EQ(map.at("no-label").location, "Hall");
    EXPECT_EQ(map.at("bad-date").status.cal_due, "");
    EXPECT_FALSE(map.at("bad-date").status.cal_days);
    EXPECT_EQ(map.at("bad-date").public_rec()["cal_due"], "");
    EXPECT_EQ(map.at("bad-months").status.cal_due, "");
    // Two of the three are for entries that stayed in the map, the third for odd-rec. This is an
    // ASSERT because the lines below index the list.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("bad-date: "), std::string::npos);
    EXPECT_NE(problems[0].find("2026-31-01"), std::string::npos);
    EXPECT_NE(problems[2].find("odd-rec: "), std::string::npos);
}

}  // namespace
