// Supplier key sheets: headings as the suppliers write them (non-breaking spaces included), row
// checks, model recognition, merging into the stored sheet, and the stored file itself (0600,
// never overwritten when it cannot be read).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "gateway/keysheet.h"
#include "test_util.h"

namespace {

using tollamere::core::Json;
namespace gw = tollamere::gateway;

// UTF-8 bytes of U+00A0. It is kept as a string and joined with + because a hex escape takes in
// every hex digit after it: written inside one literal, the A0 followed by "B3" would be read as a
// single escape.
const std::string NBSP = "\xC2\xA0";
// 32 hex digits, that is 16 bytes, the length the import accepts as an AppKey.
const std::string KEY = "000102030405060708090A0B0C0D0E0F";

// Puts headings through norm first, since the column lookups compare normalized text.
std::vector<std::string> head_of(std::initializer_list<std::string> cells) {
    std::vector<std::string> h;
    for (const auto& c : cells) h.push_back(gw::norm(c));
    return h;
}

// Imports into a throwaway sheet and returns the refusal sentence, or an empty text when the
// import was accepted. Any other exception passes through and fails the calling test.
std::string refusal(std::string_view csv) {
    Json sheet = Json::object();
    try {
        gw::merge_key_sheet(sheet, csv);
        return "";
    } catch (const tollamere::core::ValidationError& e) {
        return e.what();
    }
}

TEST(KeySheet, HeadingsOfTheSuppliers) {
    struct Case {
        std::vector<std::string> head;
        // Zero-based column indexes, nullopt where the heading is not found. The rows below fill
        // these by position, so the order here must match theirs.
        std::optional<std::size_t> dev_eui, app_eui, app_key, model, name, location;
    };
    const auto none = std::nullopt;
    // One cell may serve two columns: "DevEUI/AppEUI" gives index 0 for both. With AppEUI at 1 and
    // JoinEUI at 2, the result is 1. "Device EUI", "Device type" and "Device name" are not taken
    // as DevEUI, model or name.
    const std::vector<Case> cases = {
        {{"Dev EUI", "App EUI", "App Key"}, 0, 1, 2, none, none, none},
        {{"DEVEUI", "JoinEUI", "AppKey (OTAA)", "Type", "Name", "Install location"}, 0, 1, 2, 3, 4, 5},
        {{"dev_eui", "Join EUI", "app_key", "Model number", "Sensor Name"}, 0, 1, 2, 3, 4, none},
        {{"DevEUI (MSB first)", "AppEUI", "JoinEUI", "AppKey", "Sensor model"}, 0, 1, 3, 4, none, none},
        {{"Device EUI", "Device type", "Device name", "AppKey"}, none, none, 3, none, none, none},
        {{"DevEUI/AppEUI", "AppKey 2"}, 0, 0, 1, none, none, none},
        // Non-breaking spaces and a byte-order-mark-like prefix are not letters: they go.
        {{"Dev" + NBSP + "EUI", "App" + NBSP + "Key"}, 0, none, 1, none, none, none},
    };
    for (const auto& c : cases) {
        std::vector<std::string> h;
        for (const auto& cell : c.head) h.push_back(gw::norm(cell));
        const gw::KeyColumns k = gw::key_columns(h);
        SCOPED_TRACE(c.head[0]);
        EXPECT_EQ(k.dev_eui, c.dev_eui);
        EXPECT_EQ(k.app_eui, c.app_eui);
        EXPECT_EQ(k.app_key, c.app_key);
        EXPECT_EQ(k.model, c.model);
        EXPECT_EQ(k.name, c.name);
        EXPECT_EQ(k.location, c.location);
    }
    EXPECT_EQ(gw::norm("AppKey (hex)"), "appkeyhex");
    // The result is the position in the heading row, not in the list of wanted names: "Type" is
    // the second heading, hence 1.
    EXPECT_EQ(gw::col(head_of({"x", "Type"}), {"model", "type"}), 1u);
}

TEST(KeySheet, ModelTexts) {
    // An empty key means no model was recognized. A bare "Dragino" or "D2" still gives d22lb,
    // while the full model name followed by a remark in parentheses gives nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Dragino D22-LB", "d22lb"}, {"D23LB", "d23lb"},      {"LHT65N", "lht65n"},
        {"LHT65", "lht65n"},         {"VM-GJ4", "vm_gj4"},     {"Patinor", "vm_gj4"},
        {"Patinor-Q", "pa_q"},       {"Fumarel", "fumarel"},   {"Fumarel 3", "fumarel3"},
        {"Dragino", "d22lb"},        {"D2", "d22lb"},          {"temperature", ""},
        {"Dragino D22-LB (2 temperature probes)", ""},         {"", ""},
        {"  -- ", ""},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(gw::match_model(text), key) << text;
}

TEST(KeySheet, RowsCleanedCheckedAndMerged) {
    // The stored entry that row 8 replaces; its name "old" shows whether anything of the earlier
    // entry is left over.
    Json sheet = Json::parse(R"({"1111111111111111": {"app_eui": "", "app_key": ")" + KEY +
                             R"(", "model": "", "name": "old", "location": ""}})");
    // Row numbers count CSV records with the heading as 1, so the line break inside the quotes of
    // row 7 does not shift the later ones. The byte-order mark stands in its own literal because
    // the D and e of "Dev" would otherwise extend its last hex escape.
    const std::string csv =
        "\xEF\xBB\xBF" "Dev EUI,JoinEUI,AppKey,Model,Name,Location\r\n"
        "70:b3:d5:7e:d0:00:12:34,70-B3-D5-7E-D0-00-00-01," + KEY + ",D22-LB, Freezer ,Cold room\r\n"
        "0x70B3D57ED0001235,," + KEY + ",,,\r\n"             // 3: 0x prefix stays and fails
        "70B3D57ED0001236,,,,,\r\n"                           // 4: DevEUI without AppKey
        ",,,,only a name,\r\n"                                // 5: skipped silently
        "70B3D57ED0001237,70B3D57ED00000,," + KEY + "\r\n"   // 6: AppKey column empty
        "70" + NBSP + "B3 D5 7E D0 00 12 38,," + KEY + ",lht65,\"Two\nlines\",\r\n"  // 7
        "1111111111111111,," + KEY + ",,,\n"                  // 8: replaces, keeps its place
        "70B3D57ED0001239,70B3D57ED000001," + KEY + ",,,\n"   // 9: AppEUI of 15 digits
        "70014C0655010C9A,," + KEY + ",fumarel,Later,\n";     // 10: the later row wins
    const gw::KeySheetImport r = gw::merge_key_sheet(sheet, csv);
    // Rows 2, 7, 8 and 10 are imported. Rows 2 and 10 share a DevEUI and row 8 hits the stored
    // entry, so four imports leave three entries.
    EXPECT_EQ(r.imported, 4);
    EXPECT_EQ(r.total, 3);
    EXPECT_EQ(r.bad_rows, (std::vector<int>{3, 4, 6, 9}));
    std::vector<std::string> order;
    for (const auto& [k, v] : sheet.items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"1111111111111111", "70014C0655010C9A",
                                               "70B3D57ED0001238"}));
    // Nothing of row 2 survives in this entry: its AppEUI and "Cold room" are gone because row 10
    // left those cells empty.
    EXPECT_EQ(sheet["70014C0655010C9A"],
              Json({{"app_eui", ""}, {"app_key", KEY}, {"model", "fumarel"}, {"name", "Later"},
                    {"location", ""}}));
    EXPECT_EQ(sheet["70B3D57ED0001238"]["model"], "lht65n");
    EXPECT_EQ(sheet["70B3D57ED0001238"]["name"], "Two\nlines");
    EXPECT_EQ(sheet["1111111111111111"]["name"], "");  // replaced whole
    EXPECT_EQ(r.to_json().dump(), R"({"imported":4,"total":3,"bad_rows":[3,4,6,9]})");
}

TEST(KeySheet, LongTextsAndManyBadRows) {
    std::string csv = "DevEUI,AppKey,Name,Location\n";
    // Over-long texts are cut, not refused: 70 characters of name become 60 and 90 of location
    // become 80.
    csv += "70014C0655010C9A," + KEY + "," + std::string(70, 'n') + "," + std::string(90, 'l') + "\n";
    // These are rows 3 to 27, all bad; the report stops after 20 of them, so its last number is
    // 22.
    for (int i = 0; i < 25; ++i) csv += "bad," + KEY + ",,\n";
    Json sheet = Json::object();
    const auto r = gw::merge_key_sheet(sheet, csv);
    EXPECT_EQ(sheet["70014C0655010C9A"]["name"].get<std::string>().size(), 60u);
    EXPECT_EQ(sheet["70014C0655010C9A"]["location"].get<std::string>().size(), 80u);
    ASSERT_EQ(r.bad_rows.size(), 20u);
    EXPECT_EQ(r.bad_rows.front(), 3);
    EXPECT_EQ(r.bad_rows.back(), 22);
}

TEST(KeySheet, RefusedFiles) {
    const std::string COLUMNS =
        "The first row must name the columns; Tollamere needs at least DevEUI and AppKey "
        "(AppEUI/JoinEUI, Model, Name and Location are optional)";
    // The second text is the expected refusal, empty where the import must succeed. A heading row
    // without data is accepted, but blank lines alone count as missing columns, not as an empty
    // file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "The file is empty"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "The file is empty"},
        {"Name,Model\nA,B\n", COLUMNS},
        {"\n\n\n", COLUMNS},
        {"Device EUI,AppKey\n", COLUMNS},
        {"DevEUI,AppKey\r70014C0655010C9A," + KEY + "\r",
         "The file has old Mac line ends (a carriage return alone); save it again as CSV "
         "(comma-separated) and import that"},
        {"DevEUI,AppKey\r\n", ""},
        {"DevEUI,AppKey\n\"a\rb\",x\n", ""},  // a CR inside quotes belongs to the cell
    };
    for (const auto& [csv, error] : cases) EXPECT_EQ(refusal(csv), error) << csv;

    // A semicolon file: its one heading cell holds every key, every row is bad.
    Json sheet = Json::object();
    // The heading check passes because both required keys are found in that one cell, so the file
    // is reported through its bad row and not refused with a sentence.
    const auto r = gw::merge_key_sheet(sheet, "DevEUI;AppEUI;AppKey\n70014C0655010C9A;;" + KEY + "\n");
    EXPECT_EQ(r.imported, 0);
    EXPECT_EQ(r.bad_rows, std::vector<int>{2});
}

TEST(KeySheet, StoredFile) {
    const auto dir = tmtest::scratch_dir();
    const auto path = dir / "keysheet.json";
    EXPECT_EQ(gw::load_keysheet_for_update(path), Json::object());  // none yet

    Json sheet = Json::object();
    gw::merge_key_sheet(sheet, "DevEUI,AppKey,Name\n70014C0655010C9A," + KEY + ",Kühlraum\n");
    gw::save_keysheet(path, sheet);
    // The struct keyword is needed because the function stat has the same name.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = tmtest::read_file(path);
    EXPECT_NE(text.find("\\u00fc"), std::string::npos);  // ASCII only
    EXPECT_NE(text.find("\n \"70014C0655010C9A\": {\n  \"app_eui\""), std::string::npos);
    EXPECT_EQ(gw::load_keysheet_for_update(path), sheet);

    // A damaged or foreign file is refused for an update, and reads as empty for a look, which
    // sets it aside so no later import writes over the keys it holds.
    for (const std::string bad : {"{\"70B3", "[1, 2]", "\xFF\xFE{}"}) {
        // In turn: JSON cut off in the middle, valid JSON that is not an object, and bytes that
        // are not valid UTF-8.
        tmtest::write_file(path, bad);
        EXPECT_THROW(gw::load_keysheet_for_update(path), tollamere::core::ValidationError) << bad;
        EXPECT_EQ(gw::load_keysheet(path), Json::object());
        EXPECT_FALSE(std::filesystem::exists(path)) << bad;
    }
    // Each pass must set its file aside under a name of its own; a repeated name would replace an
    // earlier copy and bring the count below 3.
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        aside += e.path().filename().string().starts_with("keysheet.json.bad-");
    EXPECT_EQ(aside, 3u);
}

}  // namespace

namespace {

// Texts built from the characters that matter to the CSV reading and the checks (separators,
// quotes, CR, LF, hex digits, NBSP and other bytes): an import either stores what it can or
// refuses with a sentence; nothing else escapes, and the sheet stays a map of good entries.
TEST(KeySheet, HostileTextsGiveRowsOrASentence) {
    const std::vector<std::string> pieces = {",", "\"", "\r", "\n", "\r\n", "A", "f", "0", "7",
                                             " ", NBSP, ";", ":", "-", "\xEF\xBB\xBF", "\xFF",
                                             "DevEUI", "AppKey", "Name", "70014C0655010C9A", KEY};
    // A fixed seed gives the same 3000 texts in every run, so a failure can be repeated. The
    // unsigned arithmetic wraps modulo 2^32.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int n = 0; n < 3000; ++n) {
        // Odd passes begin with a valid heading so that the random pieces reach the row checks;
        // even ones leave the heading itself to chance.
        std::string text = (n % 2) ? "DevEUI,AppKey,Name,Model\n" : "";
        const int len = static_cast<int>(next() % 40);
        for (int i = 0; i < len; ++i) text += pieces[next() % pieces.size()];
        // Fresh for each text, so that the total can be compared with the size and a refusal can
        // be seen to have stored nothing.
        Json sheet = Json::object();
        try {
            const auto r = gw::merge_key_sheet(sheet, text);
            EXPECT_EQ(static_cast<std::size_t>(r.total), sheet.size());
            // The pieces include a lone 0xFF byte, which is not valid UTF-8, so a cell stored as
            // it came could make the dump throw.
            EXPECT_NO_THROW(tollamere::core::dump_state(sheet));  // always writable
            for (const auto& [eui, e] : sheet.items()) {
                EXPECT_EQ(eui.size(), 16u);
                EXPECT_EQ(e["app_key"].get<std::string>().size(), 32u);
            }
        } catch (const tollamere::core::ValidationError&) {
            // A refusal leaves the sheet as it was, with no rows half merged.
            EXPECT_EQ(sheet, Json::object());
        } catch (const std::exception& e) {
            // The handler above has already taken the refusals, so what arrives here is another
            // kind of exception; it is recorded and the loop goes on to the next text.
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace
