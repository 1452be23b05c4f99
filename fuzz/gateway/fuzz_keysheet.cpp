// A supplier key sheet (CSV text) imported over a sheet that already holds one sensor. Either a
// sentence for the user with the sheet left as it was, or a sheet the key file can be written
// from: every entry a 16-digit DevEUI with a 32-digit AppKey, a known model or none, and texts
// that make JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fuzz_check.h"
#include "gateway/keysheet.h"
#include "intake/models.h"

using namespace tollamere;
using namespace tollamere::gateway;
using fuzz::require;
using core::Json;

namespace {

bool hex_digits(const Json& v, std::size_t n) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    const std::string_view csv(reinterpret_cast<const char*>(data), size);

    for (char c : norm(csv)) require(c >= 'a' && c <= 'z');
    const std::string m = match_model(csv);
    require(m.empty() || intake::find_model(m) != nullptr);

    Json sheet = Json::object();
    sheet["a84041000181c0de"] = Json{{"app_eui", ""},
                                     {"app_key", "00112233445566778899aabbccddeeff"},
                                     {"model", "d22lb"},
                                     {"name", "Cold room"},
                                     {"location", ""}};
    const Json before = sheet;
    try {
        KeySheetImport r = merge_key_sheet(sheet, csv);
        require(r.imported >= 0 && r.total == static_cast<int>(sheet.size()));
        require(r.bad_rows.size() <= 20);
        for (std::size_t i = 0; i < r.bad_rows.size(); ++i)
            require(r.bad_rows[i] >= 2 && (i == 0 || r.bad_rows[i] > r.bad_rows[i - 1]));
        for (const auto& [eui, e] : sheet.items()) {
            require(hex_digits(Json(eui), 16) && e.is_object());
            require(hex_digits(e["app_key"], 32));
            require(e["app_eui"] == "" || hex_digits(e["app_eui"], 16));
            const std::string model = e["model"].get<std::string>();
            require(model.empty() || intake::find_model(model) != nullptr);
        }
        // What save_keysheet writes: nlohmann throws here on text that is not UTF-8.
        (void)sheet.dump(1, ' ', true);
        (void)r.to_json().dump();
    } catch (const core::ValidationError& e) {
        require(sheet == before);
        require(*e.what() != '\0');
    }
    return 0;
}
