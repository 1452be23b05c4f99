// The dashboard page's own files beyond the fixed names (page, icons, splash): its ES modules,
// style sheet and pictures under "/ui/", read from the "ui" folder of the web folder beside the
// program, and the chart library uPlot under "/ui/vendor/", read from the npm package that
// scripts/deps.sh installs into that web folder. Read on every request, so an edited file is
// served at once; only plain names inside those folders are served.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/app_context.h"
#include "web/web.h"

namespace tollamere::web {

// The file a "/ui/..." path names inside `web_folder`, or nullopt when the path is not one we
// serve (a segment that is empty or starts with a dot, a character outside letters, digits and
// "-_.", an extension we do not serve).
std::optional<std::filesystem::path> page_file(const std::filesystem::path& web_folder,
                                               std::string_view path);

// Registers GET "/ui/" (prefix) serving the page's files from ctx.here / "web".
void add_page_routes(Web& web, const core::AppContext& ctx);

}  // namespace tollamere::web
