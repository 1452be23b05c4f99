// The dashboard's edits of what users add to the measured data: the floor plans (POST
// "/api/plans", the whole document at once) and one sensor's metadata (POST "/api/meta": label,
// location, placement, custom limits, label style, equipment and calibration record). Both need
// the edit right; the metadata store checks, saves and swaps in each change whole, so a refused
// request changes nothing. Registered by the composition root with the metadata store.
#pragma once

#include <string_view>

#include "registry/meta.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::string_view META_EDIT_REFUSAL =
    "View only. Unlock with the admin PIN, or make changes on the Tollamere PC itself.";
inline constexpr std::string_view PLANS_NOT_A_LIST =
    "The floor plans sent are malformed: \"plans\" must be a list (an empty list removes every "
    "plan).";

void add_meta_routes(Web& web, registry::MetaStore& meta);

}  // namespace tollamere::web
