// Sensor metadata and the floor-plan swap: the write rules of a change, refused changes that
// leave memory and files alone, hand-edited files, and readers running while a writer saves.
#include "registry/meta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/state_file.h"
#include "core/time_text.h"
#include "refusal.h"
#include "test_util.h"

namespace core = tollamere::core;
namespace reg = tollamere::registry;
namespace fs = std::filesystem;
using core::Json;

namespace {

// Each test drives MetaStore over a scratch data directory, with a clock fixed at noon and
// temperature limits set by the fixture. Changes go in as JSON through update and set_plans.
// Results are read four ways: the raw stored entry, the view with defaults from meta_for, the
// bytes on disk, and a second store opened on the same files, which shows what was really saved.
// Refused changes are compared by their message. Log lines collect in lines_ through a global
// sink, so SetUp and TearDown must stay a pair.
class Meta : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_.data = tmtest::scratch_dir();
        // The lambda captures nothing; it reaches lines_ through the pointer handed over with it.
        core::set_log_sink(
            [](std::string_view line, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
            },
            &lines_);
    }
    // The sink holds a pointer into this fixture, and gtest builds a new fixture for each test.
    // Left in place, it would append a later log line to a destroyed vector.
    void TearDown() override { core::set_log_sink(nullptr, nullptr); }

    // Call it again in a test to get a second store that knows only what is on disk. The callback
    // reads limits_ through this and ignores its argument, so the answer is the same whatever is
    // asked. The store must not outlive the fixture.
    std::unique_ptr<reg::MetaStore> open() {
        return std::make_unique<reg::MetaStore>(
            ctx_, [this](std::string_view) { return limits_; }, clock_);
    }
    // The stored entry of `name` as one-line JSON, or "absent".
    static std::string stored(const reg::MetaStore& s, const std::string& name) {
        // One document serves both the contains check and the lookup. The entry is shown as
        // stored, without the defaults meta_for fills in, and as text, so key order and 3 versus
        // 3.0 matter in comparisons.
        const auto doc = s.meta();
        return doc->contains(name) ? core::dump_api((*doc)[name]) : "absent";
    }
    std::string file(const char* name) const { return tmtest::read_file(ctx_.data / name); }

    core::AppContext ctx_;
    // Low and high temperature defaults. They stand in for a blank side when a custom pair is
    // checked: [null, 30] is refused because 35 is not below 30.
    std::pair<core::OptNum, core::OptNum> limits_{35.0, 80.0};
    // Parsed as local time, so the calendar date is 2026-06-15 in whatever zone the test runs. The
    // calibration dates and day counts expected below depend on it.
    core::FakeClock clock_{*core::parse_local_time("2026-06-15 12:00:00")};
    std::vector<std::string> lines_;
};

using tmtest::refusal;

TEST_F(Meta, DefaultsForASensorWithoutMetadata) {
    auto s = open();
    // With nothing stored, the label falls back to the sensor's name. The default lx and ly print
    // as 0, while stored offsets print with a decimal, as in 3.0.
    EXPECT_EQ(core::dump_api(s->meta_for("s1").to_json()),
              R"({"lb": "s1", "loc": "", "plan": null, "x": null, "y": null, "lx": 0, "ly": 0, )"
              R"("lc": "", "lfx": "", "lim": {}, "rec": {}})");
    EXPECT_FALSE(fs::exists(ctx_.meta_path()));  // reading never writes
    EXPECT_EQ(s->plans(), Json::array());
}

TEST_F(Meta, OwnLocationWinsOverTheGatewayConfiguration) {
    auto s = open();
    // The source knows s1 and s2 only, so s3 shows the case where neither side has a location.
    s->set_location_source(
        [](std::string_view n) { return n == "s1" || n == "s2" ? "Gw room" : ""; });
    s->update({{"name", "s1"}, {"location", "  "}});
    s->update({{"name", "s2"}, {"location", "Lab"}});
    // The blank text is trimmed and kept as an explicit empty location, where an empty label would
    // be removed. It still does not hide the source's value, as the next check shows.
    EXPECT_EQ(stored(*s, "s1"), R"({"location": ""})");
    EXPECT_EQ(s->meta_for("s1").loc, "Gw room");
    EXPECT_EQ(s->meta_for("s2").loc, "Lab");
    EXPECT_EQ(s->meta_for("s3").loc, "");
}

TEST_F(Meta, WriteRules) {
    // Besides the log entry, a calibration updates the summary fields last_cal and cal_req. cal_by
    // appears only in the case that names a person, since here "by" is empty.
    const std::string CAL_TODAY =
        R"({"rec": {"cal_log": [{"date": "2026-06-15", "by": "", "cert": "", "result": "pass", )"
        R"("found": "", "left": "", "notes": "", "logged": "2026-06-15 12:00"}], )"
        R"("last_cal": "2026-06-15", "cal_req": "yes"}})";
    const std::string probe1 = "Probe 1 (deg F): the low / warning value (";
    // Expected only when one side of the pair came from the defaults. [80, null] is checked as 80
    // against the default 80 and gets the hint; [50, 50] was sent in full and does not. Both are
    // refused, because low must be strictly below high.
    const std::string hint = " - a blank box uses the default shown in grey";
    // Rules worth knowing when adding rows: positions round to two decimals (1.234 to 1.23),
    // limits to three (1.23456 to 1.235). Label offsets are clamped to 500 either way, and a pair
    // close to zero, such as 0.04 and -0.03, is removed. An invalid colour or effect clears the
    // old one instead of being refused. A new "lim" replaces the whole old one, so sending only
    // "hum" drops "t" and "gas". A fourth temperature pair is ignored before it is checked, so
    // [90, 10] there does no harm.
    struct Case {
        const char* before;  // a change applied first, or ""
        const char* change;  // sensor "s1"
        std::string entry;   // the stored entry afterwards, or the refusal
    } cases[] = {
        {"", R"({"label":"s1"})", "absent"},
        {"", R"({"label":"   "})", "absent"},
        {"", R"({"label":" Boiler 2 "})", R"({"label": "Boiler 2"})"},
        {R"({"label":"Old","location":"Hall"})", R"({"label":null})", R"({"location": "Hall"})"},
        {"", R"({"location":" Roof "})", R"({"location": "Roof"})"},
        // A false label or location counts as empty, never as the text "False".
        {R"({"label":"Old"})", R"({"label":false})", "absent"},
        {"", R"({"location":false})", R"({"location": ""})"},
        {"", R"({"location":0})", R"({"location": ""})"},
        {"", R"({"plan":"g","x":"1.234","y":2})", R"({"plan": "g", "x": 1.23, "y": 2.0})"},
        {"", R"({"plan":"g"})", R"({"plan": "g", "x": 0.0, "y": 0.0})"},
        {"", R"({"plan":"g","x":"left"})", "Position x must be a number"},
        {"", R"({"plan":"g","x":null,"y":1})", "Position x must be a number"},
        {R"({"label":"L","plan":"g","x":1,"y":2,"lx":5,"ly":5})", R"({"plan":""})",
         R"({"label": "L"})"},
        {R"({"lx":5,"ly":5})", R"({"lx":0.04,"ly":-0.03})", "absent"},
        {"", R"({"lx":900})", R"({"lx": 500.0, "ly": 0.0})"},
        {"", R"({"lx":"-12.345","ly":-600})", R"({"lx": -12.35, "ly": -500.0})"},
        {"", R"({"ly":30})", "absent"},
        {"", R"({"lc":"#12AB3F"})", R"({"lc": "#12AB3F"})"},
        {R"({"lc":"#000000"})", R"({"lc":"#12AB"})", "absent"},
        {R"({"lc":"#000000"})", R"({"lc":"red"})", "absent"},
        {"", R"({"lfx":"neon"})", R"({"lfx": "neon"})"},
        {R"({"lfx":"neon"})", R"({"lfx":"spin"})", "absent"},
        // Custom limits: default temperature limits are 35..80 in this fixture.
        {"", R"({"lim":{"t":[[80,70]]}})",
         probe1 + "80) must be below the high / alarm value (70)"},
        {"", R"({"lim":{"t":[[80,null]]}})",
         probe1 + "80) must be below the high / alarm value (80)" + hint},
        {"", R"({"lim":{"t":[[null,30]]}})",
         probe1 + "35) must be below the high / alarm value (30)" + hint},
        {"", R"({"lim":{"t":[[50,50]]}})",
         probe1 + "50) must be below the high / alarm value (50)"},
        {"", R"({"lim":{"t":[[null,null],[null,""]]}})", "absent"},
        {"", R"({"lim":{"t":[[null,null],[40,"50.0004"]]}})",
         R"({"lim": {"t": [[null, null], [40.0, 50.0]]}})"},
        {"", R"({"lim":{"t":[[1,2],[3,4],[5,6],[90,10]]}})",
         R"({"lim": {"t": [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]}})"},
        {"", R"({"lim":{"t":[["warm",null]]}})", "Probe 1 (deg F): each value must be a number"},
        {"", R"({"lim":{"t":[[1]]}})", "Probe 1 (deg F): a limit needs a low and a high value"},
        {"", R"({"lim":{"hum":[1.23456,null]}})", R"({"lim": {"hum": [1.235, null]}})"},
        {"", R"({"lim":{"hum":[0,""]}})", R"({"lim": {"hum": [0.0, null]}})"},
        {"", R"({"lim":{"hum":[null,""]}})", "absent"},
        {"", R"({"lim":{"hum":[70,20]}})",
         "Humidity: the low / warning value (70) must be below the high / alarm value (20)"},
        {"", R"({"lim":{"gas":{"o2":[null,22]}}})", R"({"lim": {"gas": {"o2": [null, 22.0]}}})"},
        {"", R"({"lim":{"gas":{"o2":[25,null]}}})",
         "O2: the low / warning value (25) must be below the high / alarm value (23.5)" + hint},
        {"", R"({"lim":{"gas":{"xyz":[1,2],"h2s":["",null]}}})", "absent"},
        {"", R"({"lim":"none"})", "The sensor settings sent are malformed"},
        {R"({"lim":{"t":[[40,70]],"gas":{"co":[10,20]}}})", R"({"lim":{"hum":[10,90]}})",
         R"({"lim": {"hum": [10.0, 90.0]}})"},
        {R"({"lim":{"t":[[40,70]]}})", R"({"lim":null})", "absent"},
        {"", R"({"rec":{"maker":" Acme "}})", R"({"rec": {"maker": "Acme"}})"},
        {R"({"label":"L","rec":{"maker":"A"}})", R"({"rec":{"maker":""}})", R"({"label": "L"})"},
        {"", R"({"rec":{"installed":"2026-02-30"}})", "Installed: use a date like 2026-11-02"},
        // A calibration logged without details: done today, passed.
        {"", R"({"cal_done":{}})", CAL_TODAY},
        {"", R"({"cal_done":false})", CAL_TODAY},
        {"", R"({"cal_done":{"result":"maybe"}})",
         "Calibration result must be pass, adjusted or fail"},
        {"", R"({"rec":{"cal_months":12},"cal_done":{"by":"Bob","result":"FAIL"}})",
         R"({"rec": {"cal_months": 12, "cal_log": [{"date": "2026-06-15", "by": "Bob", "cert": "", )"
         R"("result": "fail", "found": "", "left": "", "notes": "", "logged": "2026-06-15 12:00"}], )"
         R"("last_cal": "2026-06-15", "cal_by": "Bob", "cal_req": "yes"}})"},
    };
    for (const auto& c : cases) {
        // Without this, the entry saved by the previous case would be loaded by the new store and
        // mix into the result.
        fs::remove(ctx_.meta_path());
        auto s = open();
        // This first change runs outside refusal, so it has to be a valid one; an exception here
        // ends the test.
        if (*c.before) {
            Json b = Json::parse(c.before);
            b["name"] = "s1";
            s->update(b);
        }
        Json ch = Json::parse(c.change);
        ch["name"] = "s1";
        // refusal gives the message of the error thrown, or "(accepted)" if there was none. Only
        // then is the stored entry looked up, so a single expected string covers both outcomes,
        // and a wrong outcome prints what happened instead.
        std::string got = refusal([&] { s->update(ch); });
        if (got == "(accepted)") got = stored(*s, "s1");
        EXPECT_EQ(got, c.entry) << c.before << " then " << c.change;
    }
}

TEST_F(Meta, ANameIsRequired) {
    auto s = open();
    EXPECT_EQ(refusal([&] { s->update({{"label", "x"}}); }), "No sensor named");
    EXPECT_EQ(refusal([&] { s->update({{"name", ""}, {"label", "x"}}); }), "No sensor named");
    // A body that is not an object is refused as malformed before any name is looked for.
    EXPECT_EQ(refusal([&] { s->update(Json::array()); }), "The sensor settings sent are malformed");
    // The name is used as given.
    s->update({{"name", " s1"}, {"label", "Spaced"}});
    EXPECT_EQ(s->meta_for(" s1").lb, "Spaced");
    // Names are not trimmed as labels are, so this is another sensor with nothing stored, and its
    // label is its own name.
    EXPECT_EQ(s->meta_for("s1").lb, "s1");
}

TEST_F(Meta, ARefusedChangeLeavesMemoryAndFileAsTheyWere) {
    auto s = open();
    s->update({{"name", "s1"}, {"label", "Old"}, {"rec", {{"maker", "A"}}}});
    // Compared byte for byte after the refusal, which also catches a save that rewrites the file
    // with other content.
    const std::string before = file("sensors_meta.json");

    // The label and location steps come before the refused record step.
    EXPECT_EQ(refusal([&] {
                  s->update({{"name", "s1"},
                             {"label", "New"},
                             {"location", "X"},
                             {"rec", {{"installed", "2026-02-30"}}}});
              }),
              "Installed: use a date like 2026-11-02");
    // Both new texts were valid on their own, so a store that edited its live entry step by step
    // would show "New" and "X" here.
    EXPECT_EQ(s->meta_for("s1").lb, "Old");
    EXPECT_EQ(s->meta_for("s1").loc, "");
    EXPECT_EQ(file("sensors_meta.json"), before);

    // A refused change for a new sensor creates no entry, not even for a later save to carry.
    EXPECT_NE(refusal([&] {
                  s->update({{"name", "s2"}, {"label", "N"}, {"lim", {{"t", {{80, 70}}}}}});
              }),
              "(accepted)");
    // An accepted save writes the whole document, so a leftover s2 entry would reach the file now.
    // The checks below look in memory and then in a freshly opened store.
    s->update({{"name", "s3"}, {"label", "Three"}});
    EXPECT_EQ(stored(*s, "s2"), "absent");
    EXPECT_EQ(stored(*open(), "s2"), "absent");
    EXPECT_EQ(open()->meta_for("s3").lb, "Three");
}

TEST_F(Meta, AFailedSaveIsReportedAndChangesNothing) {
    auto s = open();
    s->update({{"name", "s1"}, {"label", "Old"}});
    // A directory at the temporary file's path makes opening it for writing fail, even for a user
    // whom file permissions would not stop.
    fs::create_directory(ctx_.data / "sensors_meta.json.tmp");  // the save cannot write
    // A disk failure arrives as std::system_error, unlike a refused change, which carries a
    // message for the user.
    EXPECT_THROW(s->update({{"name", "s1"}, {"label", "New"}}), std::system_error);
    EXPECT_EQ(s->meta_for("s1").lb, "Old");
    EXPECT_EQ(open()->meta_for("s1").lb, "Old");
}

TEST_F(Meta, SavedDocumentReadsBackInItsOrder) {
    auto s = open();
    s->update({{"name", "zeta"}, {"label", "K\u00fcche"}});
    s->update({{"name", "alpha"}, {"location", "Hall"}, {"lx", 3}});
    // Changing zeta again must not move it: entries keep the order in which they were first added,
    // not alphabetical order.
    s->update({{"name", "zeta"}, {"location", "Roof"}});
    const std::string text = file("sensors_meta.json");
    EXPECT_EQ(text, core::dump_state(*s->meta()));
    // The doubled backslash searches for the six characters of the escape, so the file holds plain
    // ASCII and not the letter itself.
    EXPECT_NE(text.find("K\\u00fcche"), std::string::npos);

    auto again = open();
    EXPECT_EQ(core::dump_api(*again->meta()),
              R"({"zeta": {"label": "K\u00fcche", "location": "Roof"}, )"
              R"("alpha": {"location": "Hall", "lx": 3.0, "ly": 0.0}})");
    // lx was sent as the integer 3. It is stored as a floating-point number and must still be one
    // after a round trip through the file.
    EXPECT_EQ(core::dump_api(again->meta_for("alpha").to_json()["lx"]), "3.0");
}

TEST_F(Meta, NewPlansDropPlacementsOnPlansThatAreGone) {
    auto s = open();
    s->set_plans(Json::parse(R"({"plans":[{"id":"g","name":"Ground"},{"id":"h"}]})"));
    s->update({{"name", "a"}, {"plan", "g"}, {"x", 1}, {"y", 2}});
    // The offset and label are here to show which keys survive when plan "h" goes away.
    s->update({{"name", "b"}, {"plan", "h"}, {"x", 3}, {"y", 4}, {"lx", 5}, {"label", "B"}});
    s->update({{"name", "c"}, {"plan", "h"}});
    s->update({{"name", "d"}, {"label", "D"}});

    // The list sent replaces the old one entirely. Plans are matched by id, so "g" is the same
    // plan under a new name and keeps its sensors, while "h" is gone.
    s->set_plans(Json::parse(R"({"plans":[{"id":"g","name":"Ground floor"}]})"));
    EXPECT_EQ(s->plans().size(), 1u);
    EXPECT_EQ(s->plans()[0]["name"], "Ground floor");
    EXPECT_EQ(stored(*s, "a"), R"({"plan": "g", "x": 1.0, "y": 2.0})");
    // Only plan, x and y are dropped. This differs from a change that sends an empty plan, which
    // in WriteRules removes lx and ly as well.
    EXPECT_EQ(stored(*s, "b"), R"({"label": "B", "lx": 5.0, "ly": 0.0})");
    EXPECT_EQ(stored(*s, "c"), "{}");  // left without keys, the entry stays
    EXPECT_EQ(stored(*s, "d"), R"({"label": "D"})");

    // One call changed both files, so a fresh store has to agree with this one on the plans and on
    // the placements.
    auto again = open();
    EXPECT_EQ(again->plans(), s->plans());
    EXPECT_EQ(*again->meta(), *s->meta());
    EXPECT_EQ(file("floorplans.json"), core::dump_state(*s->plans_document()));
}

TEST_F(Meta, RefusedOrUnsavablePlansChangeNothing) {
    auto s = open();
    s->set_plans(Json::parse(R"({"plans":[{"id":"g"},{"id":"h"}]})"));
    // The placement on "h" gives the later set_plans, which leaves "h" out, a reason to save the
    // metadata too.
    s->update({{"name", "b"}, {"plan", "h"}});
    const std::string plans_before = file("floorplans.json");
    const std::string meta_before = file("sensors_meta.json");

    EXPECT_EQ(refusal([&] {
                  s->set_plans(Json::parse(
                      R"({"plans":[{"id":"g","bg":"data:image/svg+xml;base64,PHN2Zy8+"}]})"));
              }),
              "Background image must be a PNG or JPG under about 1.8 MB");
    EXPECT_EQ(s->plans().size(), 2u);
    EXPECT_EQ(s->meta_for("b").plan, "h");

    // The plans are written, then the placements cannot be: the old plans are put back.
    fs::create_directory(ctx_.data / "sensors_meta.json.tmp");
    EXPECT_THROW(s->set_plans(Json::parse(R"({"plans":[{"id":"g"}]})")), std::system_error);
    EXPECT_EQ(s->plans().size(), 2u);
    EXPECT_EQ(s->meta_for("b").plan, "h");
    // The bytes must match, since this file had already been overwritten when the second save
    // failed.
    EXPECT_EQ(file("floorplans.json"), plans_before);
    EXPECT_EQ(file("sensors_meta.json"), meta_before);
}

TEST_F(Meta, HandEditedRecordsDoNotStopReaders) {
    // Written straight to disk, past the checks in update, so that it can hold a date in another
    // format, a number as a label and a list as limits.
    tmtest::write_file(ctx_.meta_path(), R"({
        "good": {"rec": {"cal_req": "yes", "last_cal": "2026-01-10", "cal_months": 12}},
        "bad": {"label": "Bad", "rec": {"cal_req": "yes", "last_cal": "10/01/2026", "cal_months": 12}},
        "odd": {"label": 5, "x": "far", "lim": [1], "rec": {"cal_req": "yes", "cal_due_manual": "soon"}}
    })");
    auto s = open();
    // Repeated reads give a record that is logged on every read the chance to show up as extra
    // lines.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(s->meta_for("bad").to_json()["rec"]["cal_due"], "");
        EXPECT_FALSE(s->meta_for("bad").to_json()["rec"].contains("cal_days"));
        // Twelve months from 2026-01-10 is 2027-01-10. From 2026-06-15 that is 15 days left in
        // June, 184 for July to December and 10 in January: 209.
        EXPECT_EQ(s->meta_for("good").to_json()["rec"]["cal_days"], 209);
        const auto odd = s->meta_for("odd");
        // Values of the wrong type count as missing: the label 5 gives way to the name, x stays
        // unset and the limits are empty.
        EXPECT_EQ(odd.lb, "odd");
        EXPECT_FALSE(odd.x);
        EXPECT_EQ(*odd.lim, Json::object());
        const auto map = s->cal_records();
        ASSERT_EQ(map.size(), 3u);
        EXPECT_EQ(map.at("good").status.cal_due, "2027-01-10");
        EXPECT_EQ(map.at("bad").status.cal_due, "");
    }
    // One line per damaged record, however often it is read.
    ASSERT_EQ(lines_.size(), 2u);
    // "bad" is read before "odd" in the first round, which fixes the order of the two lines.
    EXPECT_NE(lines_[0].find("\"bad\""), std::string::npos);
    EXPECT_NE(lines_[0].find("10/01/2026"), std::string::npos);
    EXPECT_NE(lines_[1].find("\"odd\""), std::string::npos);
}

TEST_F(Meta, DamagedFilesStartEmpty) {
    // The metadata is cut off in mid-value, while the plans are valid JSON of the wrong shape.
    // Neither may stop the store from opening.
    tmtest::write_file(ctx_.meta_path(), "{\"s1\": {\"label\": ");
    tmtest::write_file(ctx_.plans_path(), R"({"plans": "many"})");
    auto s = open();
    EXPECT_EQ(*s->meta(), Json::object());
    EXPECT_EQ(s->plans(), Json::array());
    s->update({{"name", "s1"}, {"label", "L"}});
    EXPECT_EQ(open()->meta_for("s1").lb, "L");
}

// Readers (the alert loop, the Modbus image, the dashboard) never see a half-made change: every
// change sets label and location together, so a reader must always find them matching.
TEST_F(Meta, ReadersSeeWholeChangesWhileAWriterSaves) {
    auto s = open();
    // Saved before the readers start, so they find a complete entry from their first pass. Later
    // changes leave "rec" out, so the maker must stay "A".
    s->update({{"name", "s1"}, {"label", "L0"}, {"location", "P0"}, {"rec", {{"maker", "A"}}}});
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto m = s->meta_for("s1");
                // Dropping the first letter leaves the round number: "L17" and "P17" agree, while
                // a mix of two changes would compare 17 with 16.
                EXPECT_EQ(m.lb.substr(1), m.loc.substr(1));
                // The shared record outlives the snapshot it came from being replaced.
                EXPECT_EQ(m.to_json()["rec"]["maker"], "A");
                const auto map = s->cal_records();
                EXPECT_EQ(map.size(), 1u);
                reads.fetch_add(1);
            }
        });
    }
    // A second writer saves plans at the same time. The id alternates between g0 and g1, so each
    // call replaces the plan before it.
    std::thread plans([&] {
        for (int i = 0; i < 20; ++i)
            s->set_plans({{"plans", {{{"id", "g" + std::to_string(i % 2)}}}}});
    });
    for (int i = 1; i <= 200; ++i) {
        const std::string n = std::to_string(i);
        s->update({{"name", "s1"}, {"label", "L" + n}, {"location", "P" + n}});
    }
    // Joined before done is set, so the readers keep running until both writers have finished.
    plans.join();
    done = true;
    for (auto& t : readers)
        t.join();
    // If the readers never completed a pass, the checks inside their loop would have proved
    // nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(open()->meta_for("s1").lb, "L200");
}

}  // namespace
