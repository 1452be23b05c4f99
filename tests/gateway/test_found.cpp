// Adding found devices: where each new sensor's name, model, location and keys come from (the
// item, the key sheet, the network server's found list, the defaults), the refusals that keep
// the addition all or nothing, and the found-device lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "gateway/clean.h"
#include "gateway/found.h"

namespace {

using tollamere::core::Json;
namespace gw = tollamere::gateway;

// KEY is the AppKey on the key sheet and KEY2 appears only in typed items, so a new sensor holding
// KEY2 can only have taken it from the item.
const std::string KEY = "000102030405060708090A0B0C0D0E0F";
const std::string KEY2 = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";

// One supplier record, keyed by the DevEUI in bare upper-case form. The spaces around the location
// are deliberate: the stored sensor must show "Cold room", which proves trimming.
Json sheet() {
    return {{"70014C0655010C9A",
             {{"app_eui", "708DF09B58EA09A2"}, {"app_key", KEY}, {"model", "d23lb"},
              {"name", "Freezer"}, {"location", " Cold room "}}}};
}
// Device 1234 is also on the key sheet, with a different JoinEUI there (ending 1, here 9), so a
// result ending 1 shows that the sheet outranks this list. Device 5678 is known only here.
Json found_list() {
    return Json::parse(R"([{"dev_eui": "70B3D57ED0005678", "join_eui": "a0b0c0d0e0f00001"},
                           {"dev_eui": "70014C0655010C9A", "join_eui": "0000000000000009"}])");
}
Json doc(std::string source = "lorawan", Json sensors = Json::array()) {
    return {{"enabled", true}, {"source", std::move(source)}, {"sensors", std::move(sensors)}};
}

// Gives the error text, or "" when the items are accepted. Both calls sit inside the try because a
// refusal may come from the adding step or from the check of the resulting document; an exception
// of another type escapes and fails the test.
std::string refusal(const Json& d, const Json& items) {
    try {
        gw::clean(gw::add_found_devices(d, items, sheet(), found_list()).doc);
        return "";
    } catch (const tollamere::core::ValidationError& e) {
        return e.what();
    }
}

TEST(Found, LookupInTheFoundList) {
    // The lookup hands the entry back as listed, with the JoinEUI still in lower case; the
    // upper-case form is only expected after clean.
    EXPECT_EQ(gw::found_for(found_list(), "700B22D0687319A8")["join_eui"], "a0b0c0d0e0f00001");
    EXPECT_EQ(gw::found_for(found_list(), "70B3D57ED0009999"), Json::object());
    // A null list, or one whose elements are not records, must act like a list without the device:
    // an empty object, not an exception.
    EXPECT_EQ(gw::found_for(nullptr, "700B22D0687319A8"), Json::object());
    EXPECT_EQ(gw::found_for(Json::array({1, "x"}), "700B22D0687319A8"), Json::object());
}

TEST(Found, WhereEachMemberComesFrom) {
    struct Case {
        const char* what;
        Json item;
        Json want;  // the new sensor, as clean stores it (a subset of members)
    };
    // Typed identifiers may carry colons, dashes, spaces or lower case: "f0f1f2f3-f4f5f6f7
    // f8f9fafbfcfdfeff" has to end up as KEY2. The default name takes the last four digits of the
    // DevEUI, so 70B3D57ED0005678 becomes "Sensor 5678".
    const std::vector<Case> cases = {
        {"from the key sheet", {{"dev_eui", "70:b3:d5:7e:d0:00:12:34"}},
         {{"name", "Freezer"}, {"model", "d23lb"}, {"location", "Cold room"},
          {"keys", {{"dev_eui", "70014C0655010C9A"}, {"app_eui", "708DF09B58EA09A2"}, {"app_key", KEY}}}}},
        {"typed AppKey wins, the rest from the sheet",
         {{"dev_eui", "70014C0655010C9A"}, {"app_key", "f0f1f2f3-f4f5f6f7 f8f9fafbfcfdfeff"}},
         {{"name", "Freezer"}, {"keys", {{"app_eui", "708DF09B58EA09A2"}, {"app_key", KEY2}}}}},
        {"not on the sheet: defaults and the found JoinEUI",
         {{"dev_eui", "700B22D0687319A8"}, {"app_key", KEY2}},
         {{"name", "Sensor 5678"}, {"model", "d22lb"}, {"location", ""}, {"enabled", true},
          {"start", 0}, {"counter", nullptr}, {"activation", "otaa"},
          {"keys", {{"dev_eui", "700B22D0687319A8"}, {"app_eui", "A0C778CFE7C3F4BC"}, {"app_key", KEY2}}}}},
        {"typed name, model and location",
         {{"dev_eui", "70014C0655010C9A"}, {"name", "  Lab  "}, {"model", "lht65n"}, {"location", "Bay 2"}},
         {{"name", "Lab"}, {"model", "lht65n"}, {"location", "Bay 2"}}},
    };
    for (const auto& c : cases) {
        const auto add = gw::add_found_devices(doc(), Json::array({c.item}), sheet(), found_list());
        const Json s = gw::clean(add.doc)["sensors"].back();
        for (const auto& [k, v] : c.want.items()) {
            // Keys are compared one by one because a case may list just some of them; the typed
            // AppKey case leaves out dev_eui, so comparing whole objects would fail.
            if (k == "keys") {
                for (const auto& [kk, kv] : v.items()) EXPECT_EQ(s["keys"][kk], kv) << c.what << " " << kk;
            } else {
                EXPECT_EQ(s[k], v) << c.what << " " << k;
            }
        }
        // The list of added devices reports the normalised DevEUI, even where the item was typed
        // with colons.
        EXPECT_EQ(add.added, Json::array({s["keys"]["dev_eui"]})) << c.what;
    }
}

TEST(Found, PolledSourceAddsThemSwitchedOff) {
    Json d = doc("direct");
    d["direct"] = {{"ip", "10.0.0.1"}, {"instance", 101}, {"size", 496}};
    // With a null found list, the JoinEUI checked below can only come from the key sheet.
    const auto add = gw::add_found_devices(d, Json::array({{{"dev_eui", "70014C0655010C9A"}}}),
                                           sheet(), Json());
    const Json s = gw::clean(add.doc)["sensors"][0];
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["keys"]["app_eui"], "708DF09B58EA09A2");
}

TEST(Found, RefusalsChangeNothing) {
    // The DevEUI is in lower case here and typed with colons in the item below, so the duplicate
    // is found only if both are normalised first. Likewise 'Old' against 'old' shows that names
    // clash regardless of case.
    const Json configured = doc("lorawan", {{{"name", "Old"}, {"model", "d22lb"},
                                             {"keys", {{"dev_eui", "7011258fc4ab3f8c"}, {"app_key", KEY}}}}});
    struct Case {
        const char* what;
        Json d, items;
        std::string error;
    };
    // In the first case two good items precede the bad one, and the whole call must still be
    // refused. An empty error text means acceptance, as for the empty list.
    const std::vector<Case> cases = {
        {"third item without any AppKey", doc(),
         {{{"dev_eui", "70014C0655010C9A"}}, {{"dev_eui", "1111111111111111"}, {"app_key", KEY}},
          {{"dev_eui", "22-22-22-22-22-22-22-22"}}},
         "DevEUI 2222222222222222: no AppKey. Import the supplier's key sheet, or type the AppKey "
         "from the sensor's label."},
        {"already configured", configured, {{{"dev_eui", "70:B3:D5:7E:D0:00:56:78"}, {"app_key", KEY}}},
         "DevEUI 700B22D0687319A8 is already set up as sensor 'Old'"},
        {"given twice", doc(),
         {{{"dev_eui", "70014C0655010C9A"}}, {{"dev_eui", "70b3d57ed0001234"}, {"name", "B"}}},
         "DevEUI 70014C0655010C9A is listed twice; add each device once"},
        {"two default names alike", doc(),
         {{{"dev_eui", "1111111111115678"}, {"app_key", KEY}}, {{"dev_eui", "2222222222225678"}, {"app_key", KEY}}},
         "Two sensors are named 'Sensor 5678'"},
        {"name of a configured sensor", configured,
         {{{"dev_eui", "1111111111111111"}, {"app_key", KEY}, {"name", "old"}}},
         "Two sensors are named 'old'"},
        {"blank typed name", doc(), {{{"dev_eui", "70014C0655010C9A"}, {"name", "   "}}},
         "Every sensor needs a name"},
        {"short typed AppKey", doc(), {{{"dev_eui", "1111111111111111"}, {"app_key", "ABCD"}}},
         "Sensor 1111: AppKey must be 32 hex characters (0-9, A-F); you entered 4"},
        {"empty DevEUI under the network server", doc(), {{{"app_key", KEY}, {"name", "X"}}},
         "X: enter the DevEUI - the built-in network server needs it to accept the sensor's join "
         "request"},
        {"item that is no record", doc(), {"70014C0655010C9A"}, "Each found device must be a record"},
        {"empty list", doc(), Json::array(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.d, c.items), c.error) << c.what;
}

}  // namespace
