// Floor plans: the drawings of the site (walls, rooms, doors, zones, labels over an optional
// background picture) on which the dashboard places sensors. The page sends the whole document;
// clean_plans checks it and gives the stored form, which the metadata store then swaps in and
// saves. A FloorPlan and its PlanShapes are kept as the JSON objects the page draws from.
#pragma once

#include <array>
#include <string_view>

#include "core/json_text.h"

namespace tollamere::registry {

inline constexpr size_t MAX_PLANS = 20;
inline constexpr size_t MAX_SHAPES = 4000;
inline constexpr size_t MAX_BG_CHARS = 2'500'000;

inline constexpr std::array<std::string_view, 6> SHAPE_KINDS = {"wall", "room",  "label",
                                                                "door", "gdoor", "zone"};

// Animation effects of a plan shape (`fx`) and of a sensor's label on a plan (`lfx`).
inline constexpr std::array<std::string_view, 7> FX_WORDS = {"pulse",   "glow",    "neon",  "blink",
                                                             "breathe", "rainbow", "bounce"};
bool is_fx_word(std::string_view word);

// {"plans": [FloorPlan, ...]} in the stored form, from the document the page sent: at most
// MAX_PLANS plans of at most MAX_SHAPES shapes, unknown shape kinds dropped, numbers rounded to
// 2 decimals. The background must be a raster picture as a data URL (PNG, JPEG, GIF or WebP):
// an SVG picture can carry script that would run for every viewer of the plan. Throws
// ValidationError for the whole document on the first bad plan; changes nothing itself.
core::Json clean_plans(const core::Json& body);

}  // namespace tollamere::registry
