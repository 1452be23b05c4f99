// The dashboard as an installable web app: the page itself with its version filled in, the
// manifest, the icons and the splash files. The frame serves these for GET paths that no route
// takes, from the dashboard's folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "web/request.h"

namespace tollamere::web {

// The web-app manifest ("/manifest.webmanifest").
core::Json manifest();

// The reply to a GET of `path` that no route took: the manifest, an icon or splash file (404
// when absent), else the dashboard page from `folder`. Replies never show a folder.
Reply dashboard_files(const std::filesystem::path& folder, const std::string& path);

}  // namespace tollamere::web
