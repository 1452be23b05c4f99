// Floor plans as the page sends them: the stored form, the limits, and what is refused.
#include "registry/plans.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "refusal.h"

namespace core = tollamere::core;
namespace reg = tollamere::registry;
using core::Json;

namespace {

// Feeds clean_plans the JSON a page would send and checks the cleaned document it returns or the
// message it refuses with. The two helpers here wrap a single plan into a full body and turn a
// refusal into text. Stored values are mostly compared as dumped text, so key order and number
// form count: 40 is not 40.0. The tests go from one full plan to single defaults, then refusals,
// then the limits on size, count and text length.
Json one_plan(Json plan) {
    // The array is spelled out so that a list with one element stays a list and is not read as the
    // element itself.
    return Json{{"plans", Json::array({std::move(plan)})}};
}

// An accepted body yields "(accepted)", which matches none of the expected messages, so a case
// that should be refused cannot pass unnoticed.
std::string refusal(const Json& body) {
    return tmtest::refusal([&] { reg::clean_plans(body); });
}

TEST(CleanPlans, StoredFormOfAPlan) {
    // Unknown keys ("extra", "q") go, and so does the whole "stairs" shape, whose type is not
    // known. A null coordinate, an empty text or colour and an unknown effect are left out while
    // their shape stays.
    const Json got = reg::clean_plans(Json::parse(R"({"plans": [{
        "id": "g", "name": "Ground", "w": 40, "h": 25.5, "unit": "m", "extra": 1,
        "shapes": [
            {"t": "wall", "x": 12.3456, "y": null, "x2": "7", "fs": 0.125, "text": "", "q": 1},
            {"t": "stairs", "x": 1},
            {"t": "label", "text": "Kitchen \u00fc", "c": "#fff", "fx": "glow"},
            {"t": "zone", "fx": "spin", "c": ""}
        ],
        "bg": "data:image/png;base64,iVBORw0KGgo=", "bg_op": 0.5}]})"));
    // Numbers sent as text are converted ("7" to 7.0) and coordinates rounded to two decimals.
    // 0.125 lies exactly halfway and becomes 0.12, not 0.13.
    const Json want = Json::parse(R"({"plans": [{
        "id": "g", "name": "Ground", "w": 40.0, "h": 25.5, "unit": "m",
        "shapes": [
            {"t": "wall", "x": 12.35, "x2": 7.0, "fs": 0.12},
            {"t": "label", "text": "Kitchen \u00fc", "c": "#fff", "fx": "glow"},
            {"t": "zone"}
        ],
        "bg": "data:image/png;base64,iVBORw0KGgo=", "bg_op": 0.5}]})");
    EXPECT_EQ(core::dump_api(got), core::dump_api(want));  // key order included
}

TEST(CleanPlans, DefaultsAndLimits) {
    // "stored" is the JSON text of one key, so strings carry their quotes. A width of 0, null or
    // "" counts as not given and takes the default. Opacity outside 0 to 1 is clamped and not
    // rounded, whereas a size out of range is refused. Units match exactly, so "M" falls back to
    // "ft". Ids and names keep their spaces, and a numeric id becomes text.
    struct Case {
        const char* plan;
        const char* key;
        const char* stored;
    } cases[] = {
        {R"({"id":"a"})", "w", "100.0"},
        {R"({"id":"a","w":0,"h":null})", "w", "100.0"},
        {R"({"id":"a","h":""})", "h", "60.0"},
        {R"({"id":"a","w":5})", "w", "5.0"},
        {R"({"id":"a","w":"5000"})", "w", "5000.0"},
        {R"({"id":"a"})", "name", R"("Floor")"},
        {R"({"id":"a","name":""})", "name", R"("Floor")"},
        {R"({"id":"a","name":" x "})", "name", R"(" x ")"},
        {R"({"id":"a"})", "unit", R"("ft")"},
        {R"({"id":"a","unit":"M"})", "unit", R"("ft")"},
        {R"({"id":"a","unit":"feet"})", "unit", R"("ft")"},
        {R"({"id":"a"})", "bg_op", "0.35"},
        {R"({"id":"a","bg_op":3})", "bg_op", "1.0"},
        {R"({"id":"a","bg_op":-1})", "bg_op", "0.0"},
        {R"({"id":"a","bg_op":0.123456})", "bg_op", "0.123456"},
        {R"({"id":"a","bg":""})", "bg", "null"},
        {R"({"id":"a","bg":null})", "bg", "null"},
        {R"({"id":" a "})", "id", R"(" a ")"},
        {R"({"id":7})", "id", R"("7")"},
        {R"({"id":"a","bg":"data:image/jpeg;base64,/9j/"})", "bg",
         R"("data:image/jpeg;base64,/9j/")"},
        {R"({"id":"a","bg":"data:image/gif;base64,R0lG"})", "bg",
         R"("data:image/gif;base64,R0lG")"},
        {R"({"id":"a","bg":"data:image/webp;base64,UklG"})", "bg",
         R"("data:image/webp;base64,UklG")"},
        {R"({"id":"a","bg":"data:image/PNG;base64,iVBO"})", "bg",
         R"("data:image/PNG;base64,iVBO")"},
    };
    for (const auto& c : cases) {
        const Json got = reg::clean_plans(one_plan(Json::parse(c.plan)));
        EXPECT_EQ(core::dump_api(got["plans"][0][c.key]), c.stored) << c.plan;
    }
}

TEST(CleanPlans, RefusedDocuments) {
    // Both ends are allowed: 5 and 5000 are stored in the test above, while 4 and 5001 are refused
    // here. A negative size is out of range, not missing as 0 is.
    const std::string size = "Plan size must be 5 to 5000 units";
    // A missing, null, empty or repeated id all get this one message.
    const std::string ids = "Each floor plan needs its own id";
    const std::string bg = "Background image must be a PNG or JPG under about 1.8 MB";
    // For a wrong container, such as an object or text where a list belongs. Wrong values inside a
    // well-formed plan get the specific messages above.
    const std::string malformed = "The floor plans sent are malformed";
    struct Case {
        const char* body;
        std::string error;
    } cases[] = {
        {R"({"plans":[{"id":"a"},{"id":"a"}]})", ids},
        {R"({"plans":[{"id":"a"},{"id":""}]})", ids},
        {R"({"plans":[{"name":"no id"}]})", ids},
        {R"({"plans":[{"id":null}]})", ids},
        {R"({"plans":[{"id":"a","w":4}]})", size},
        {R"({"plans":[{"id":"a","h":5001}]})", size},
        {R"({"plans":[{"id":"a","w":-10}]})", size},
        {R"({"plans":[{"id":"a","w":NaN}]})", "Plan size must be a number"},
        {R"({"plans":[{"id":"a","w":"wide"}]})", "Plan size must be a number"},
        {R"({"plans":[{"id":"a","shapes":[{"t":"wall","x":""}]}]})",
         "A shape's position and size must be a number"},
        {R"({"plans":[{"id":"a","bg_op":null}]})", "Background opacity must be a number"},
        {R"({"plans":[{"id":"a","bg":"data:image/svg+xml;base64,PHN2Zz4="}]})", bg},
        {R"({"plans":[{"id":"a","bg":"data:image/svg+xml,<svg onload='alert(1)'/>"}]})", bg},
        {R"({"plans":[{"id":"a","bg":"data:text/plain;base64,aGk="}]})", bg},
        {R"({"plans":[{"id":"a","bg":"floor.png"}]})", bg},
        {R"({"plans":[{"id":"a","bg":"data:image/pngx;base64,AA"}]})", bg},
        {R"({"plans":[{"id":"a","bg":42}]})", bg},
        {R"({"plans":{"id":"a"}})", malformed},
        {R"({"plans":"all"})", malformed},
        {R"({"plans":[["a"]]})", malformed},
        {R"({"plans":[{"id":"a","shapes":{"t":"wall"}}]})", malformed},
        {R"({"plans":[{"id":"a","shapes":["wall"]}]})", malformed},
        {R"([])", malformed},
    };
    // Parsing happens before refusal is entered, so a parse error would escape and fail the test.
    // Each body must therefore get through parse_json, even the one with NaN, which standard JSON
    // does not have.
    for (const auto& c : cases)
        EXPECT_EQ(refusal(core::parse_json(c.body)), c.error) << c.body;

    // Ids that agree in their first 40 characters are the same id.
    const std::string base(40, 'p');
    // Both ids have 41 characters and differ only in the last. They are compared after the cut to
    // 40, so they collide.
    EXPECT_EQ(refusal(Json{{"plans", {{{"id", base + "1"}}, {{"id", base + "2"}}}}}), ids);
}

TEST(CleanPlans, BackgroundSizeLimitCountsCharacters) {
    const std::string head = "data:image/png;base64,";
    // The limit covers the whole text including the "data:" prefix, so the filler is shortened by
    // the length of the prefix to land exactly on it.
    const std::string at_limit = head + std::string(reg::MAX_BG_CHARS - head.size(), 'A');
    EXPECT_EQ(reg::clean_plans(one_plan({{"id", "a"}, {"bg", at_limit}}))["plans"][0]["bg"],
              at_limit);
    // One character too many is refused, not cut as names and labels are, since a shortened image
    // would be broken.
    EXPECT_EQ(refusal(one_plan({{"id", "a"}, {"bg", at_limit + "A"}})),
              "Background image must be a PNG or JPG under about 1.8 MB");
}

TEST(CleanPlans, ExtraPlansAndShapesAreDroppedSilently) {
    // A missing or null list means no plans and is accepted; only a value of another type is
    // malformed.
    EXPECT_EQ(reg::clean_plans(Json::object()), Json::parse(R"({"plans": []})"));
    EXPECT_EQ(reg::clean_plans(Json{{"plans", nullptr}}), Json::parse(R"({"plans": []})"));

    Json plans = Json::array();
    for (int i = 0; i < 21; ++i)
        plans.push_back({{"id", "p" + std::to_string(i)}});
    const Json got = reg::clean_plans({{"plans", plans}});
    ASSERT_EQ(got["plans"].size(), 20u);
    // The first twenty are kept, p0 to p19, so it is p20 that falls away.
    EXPECT_EQ(got["plans"][19]["id"], "p19");

    Json shapes = Json::array();
    for (int i = 0; i < 4001; ++i)
        shapes.push_back({{"t", "wall"}, {"x", i}});
    const Json one = reg::clean_plans(one_plan({{"id", "a"}, {"shapes", shapes}}));
    ASSERT_EQ(one["plans"][0]["shapes"].size(), 4000u);
    EXPECT_EQ(one["plans"][0]["shapes"][3999]["x"], 3999.0);

    // A 21st plan is not even looked at, so its faults do not matter.
    plans.push_back({{"id", "p0"}, {"w", 1}});
    // Within the first twenty, this entry would be refused twice over: its id repeats p0 and its
    // width of 1 is below 5.
    EXPECT_NO_THROW(reg::clean_plans({{"plans", plans}}));
}

TEST(CleanPlans, TextsAreCutByCharacters) {
    const Json got = reg::clean_plans(one_plan(
        {{"id", std::string(45, 'i')},
         {"name", std::string(39, 'n') + "\u00e9\u00e9"},
         {"shapes",
          {{{"t", "label"}, {"text", std::string(70, 't')}, {"c", std::string(30, 'c')}}}}}));
    const Json& p = got["plans"][0];
    EXPECT_EQ(p["id"], std::string(40, 'i'));
    // The name has 41 characters but 43 bytes, as each accented letter takes two. Cutting at 40
    // characters keeps one of them whole; cutting at 40 bytes would split it and leave invalid
    // UTF-8.
    EXPECT_EQ(p["name"], std::string(39, 'n') + "\u00e9");
    // Each text has its own limit: 60 characters for a label's text, 20 for a colour and 40 for
    // ids and names.
    EXPECT_EQ(p["shapes"][0]["text"], std::string(60, 't'));
    EXPECT_EQ(p["shapes"][0]["c"], std::string(20, 'c'));
}

}  // namespace
