/*
 * Turns the floor-plan document sent by the page into the form that is stored. clean_plans walks
 * the plans in order and builds a new object for each from the keys it knows, handing the shapes
 * to clean_shape one by one, so unknown keys do not reach the result. Malformed structure throws
 * and ends the whole call, while an unknown shape kind or effect is quietly left out. The result
 * stays local until it is returned, so a throw leaves nothing half built.
 */
#include "registry/plans.h"

#include <algorithm>
#include <set>
#include <string>

#include "core/error.h"
#include "core/number_text.h"
#include "core/utf8.h"
#include "registry/calibration.h"

namespace tollamere::registry {

using core::Json;
using core::ValidationError;

bool is_fx_word(std::string_view word) {
    return std::find(FX_WORDS.begin(), FX_WORDS.end(), word) != FX_WORDS.end();
}

namespace {

constexpr std::string_view MALFORMED = "The floor plans sent are malformed";
constexpr std::string_view BG_REFUSED = "Background image must be a PNG or JPG under about 1.8 MB";

// The given list, or none for a missing or empty value; anything else is malformed.
const Json& list_of(const Json& obj, std::string_view key) {
    // Static so that a reference to it can be returned. A list that is found is returned as a
    // reference into obj, so obj must outlive its use.
    static const Json none = Json::array();
    auto it = obj.find(key);
    if (it == obj.end() || is_empty_value(*it)) return none;
    if (!it->is_array()) throw ValidationError(std::string(MALFORMED));
    return *it;
}

// A plan size: a missing or empty value gives the default.
double size_of(const Json& plan, std::string_view key, double dflt) {
    auto it = plan.find(key);
    if (it == plan.end() || is_empty_value(*it)) return dflt;
    return posted_number(*it, "Plan size");
}

// Only pictures that a browser draws as pixels: an SVG document may carry script.
bool raster_data_url(std::string_view url) {
    // The head is enough: the longest prefix, "data:image/jpeg", has 15 characters, and a picture
    // of megabytes need not be copied to lower its case. The character after the prefix must be
    // ';' or ',', so a longer type name that merely begins with "png" does not match.
    const std::string head = core::ascii_lower(url.substr(0, 32));
    for (std::string_view kind : {"png", "jpeg", "gif", "webp"}) {
        const std::string prefix = "data:image/" + std::string(kind);
        if (head.size() > prefix.size() && head.compare(0, prefix.size(), prefix) == 0 &&
            (head[prefix.size()] == ';' || head[prefix.size()] == ','))
            return true;
    }
    return false;
}

// A null result tells clean_plans to drop the shape; a shape that is not an object throws instead.
Json clean_shape(const Json& s) {
    if (!s.is_object()) throw ValidationError(std::string(MALFORMED));
    auto t = s.find("t");
    if (t == s.end() || !t->is_string()) return nullptr;
    const auto& kind = t->get_ref<const std::string&>();
    if (std::find(SHAPE_KINDS.begin(), SHAPE_KINDS.end(), kind) == SHAPE_KINDS.end())
        return nullptr;

    Json out = Json::object();
    out["t"] = kind;
    // An absent or null number stays absent rather than becoming 0. Ties go to the even digit, so
    // 0.125 is stored as 0.12.
    for (const char* key : {"x", "y", "x2", "y2", "w", "h", "r", "fs"}) {
        auto it = s.find(key);
        if (it == s.end() || it->is_null()) continue;
        out[key] = core::round_half_even(posted_number(*it, "A shape's position and size"), 2);
    }
    for (auto [key, max] : {std::pair<const char*, size_t>{"text", 60}, {"c", 20}}) {
        auto it = s.find(key);
        if (it == s.end() || is_empty_value(*it)) continue;
        out[key] = core::utf8_cut(value_text(*it), max);
    }
    if (auto fx = s.find("fx");
        fx != s.end() && fx->is_string() && is_fx_word(fx->get_ref<const std::string&>()))
        out["fx"] = *fx;
    return out;
}

}  // namespace

Json clean_plans(const Json& body) {
    if (!body.is_object()) throw ValidationError(std::string(MALFORMED));
    const Json& given = list_of(body, "plans");

    Json plans = Json::array();
    std::set<std::string, std::less<>> ids;
    // Entries past MAX_PLANS are not looked at, so a mistake in them does not refuse the document.
    for (size_t i = 0; i < given.size() && i < MAX_PLANS; ++i) {
        const Json& p = given[i];
        if (!p.is_object()) throw ValidationError(std::string(MALFORMED));

        std::string id;
        if (auto it = p.find("id"); it != p.end() && !is_empty_value(*it))
            id = core::utf8_cut(value_text(*it), 40);
        // Ids are compared after the cut to 40, so two that differ only beyond it count as
        // duplicates.
        if (id.empty() || !ids.insert(id).second)
            throw ValidationError("Each floor plan needs its own id");

        const double w = size_of(p, "w", 100), h = size_of(p, "h", 60);
        // Written as the negated allowed range so that NaN, which fails every comparison, is
        // refused too.
        if (!(w >= 5 && w <= 5000 && h >= 5 && h <= 5000))
            throw ValidationError("Plan size must be 5 to 5000 units");

        Json shapes = Json::array();
        const Json& given_shapes = list_of(p, "shapes");
        // The limit counts shapes given, not shapes kept: dropped kinds use it up as well.
        for (size_t k = 0; k < given_shapes.size() && k < MAX_SHAPES; ++k) {
            Json s = clean_shape(given_shapes[k]);
            if (!s.is_null()) shapes.push_back(std::move(s));
        }

        Json bg = nullptr;
        if (auto it = p.find("bg"); it != p.end() && !is_empty_value(*it)) {
            if (!it->is_string()) throw ValidationError(std::string(BG_REFUSED));
            const auto& url = it->get_ref<const std::string&>();
            if (!raster_data_url(url) || core::utf8_length(url) > MAX_BG_CHARS)
                throw ValidationError(std::string(BG_REFUSED));
            bg = url;
        }

        double bg_op = 0.35;
        // An opacity out of range is clamped, not refused: 1.5 becomes 1.
        if (auto it = p.find("bg_op"); it != p.end())
            bg_op = std::clamp(posted_number(*it, "Background opacity"), 0.0, 1.0);

        std::string name;
        if (auto it = p.find("name"); it != p.end() && !is_empty_value(*it))
            name = core::utf8_cut(value_text(*it), 40);
        if (name.empty()) name = "Floor";

        const auto unit = p.find("unit");
        const bool metres = unit != p.end() && unit->is_string() && *unit == "m";

        Json out = Json::object();
        out["id"] = id;
        out["name"] = name;
        out["w"] = w;
        out["h"] = h;
        out["unit"] = metres ? "m" : "ft";
        out["shapes"] = std::move(shapes);
        out["bg"] = std::move(bg);
        out["bg_op"] = bg_op;
        plans.push_back(std::move(out));
    }
    return Json{{"plans", std::move(plans)}};
}

}  // namespace tollamere::registry
