// The dashboard's view preferences (POST "/api/prefs"): texts under names that begin with "tm",
// merged into "view_prefs.json" in the data folder, which GET "/api/prefs" hands back. Only this
// PC stores them; another PC gets the same answer and changes nothing. Registered by the
// composition root.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_context.h"
#include "core/clock.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::string_view PREFS_FILE = "view_prefs.json";
inline constexpr std::size_t PREF_NAME_MAX = 40;     // characters, exclusive
inline constexpr std::size_t PREF_VALUE_MAX = 20000;  // characters, exclusive

// The answer of every accepted request, written without a blank.
inline constexpr std::string_view PREFS_OK = "{\"ok\":true}";

// Merges `changes` into the stored object at `file` and writes it back (a ".tmp" file renamed
// over it). A missing file is the empty object. A file that cannot be read throws and nothing is
// written; a file that is not a JSON object is renamed "<name>.bad-YYYYMMDD-HHMMSS" beside it
// (one log line) and the merge starts from the empty object. Throws core::ValidationError when
// `changes` is neither empty nor an object, std::runtime_error for a failed read or write (the
// stored file is then as it was).
void merge_prefs(const std::filesystem::path& file, const core::Json& changes, double now);

void add_prefs_routes(Web& web, const core::AppContext& ctx,
                      const core::Clock& clock = core::SystemClock::instance());

}  // namespace tollamere::web
