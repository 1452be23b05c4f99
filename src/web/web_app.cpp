/*
 * Answers the GET paths that no route has taken. The web manifest is built in memory, a fixed set
 * of icons and splash files is read from the given folder, and any other path gets the dashboard
 * page with the program version filled in. An exception thrown here becomes a 500 in the frame
 * that calls dashboard_files.
 */
#include "web/web_app.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <tuple>

#include "core/app_context.h"
#include "core/file_text.h"

namespace tollamere::web {

namespace fs = std::filesystem;

namespace {

bool is_splash(const std::string& path) {
    // The length is 7 for "/splash", 1 for the digit and 11 for the ending, 19 in all; testing it
    // first keeps path[7] and substr(8) in range. "/splash3_nologo.png" passes,
    // "/splash6_nologo.png" does not.
    return path == "/splash.js" ||
           (path.size() == 19 && path.starts_with("/splash") && path[7] >= '1' && path[7] <= '5' &&
            path.substr(8) == "_nologo.png");
}

const char* const ICONS[] = {"/icon-192.png", "/icon-512.png", "/icon-maskable.png",
                             "/apple-touch-icon.png"};

}  // namespace

core::Json manifest() {
    core::Json m = core::Json::object();
    m["name"] = "Tollamere";
    m["short_name"] = "Tollamere";
    m["description"] = "Wireless LoRaWAN site monitoring - Kettleby Diraderuro LLC";
    m["start_url"] = "/?app=phone";
    m["scope"] = "/";
    m["display"] = "standalone";
    m["orientation"] = "any";
    m["background_color"] = "#0a1017";
    m["theme_color"] = "#0a1017";
    core::Json icons = core::Json::array();
    for (auto [src, sizes, purpose] :
         {std::tuple{"/icon-192.png", "192x192", ""}, std::tuple{"/icon-512.png", "512x512", ""},
          std::tuple{"/icon-maskable.png", "512x512", "maskable"}}) {
        core::Json i = core::Json::object();
        i["src"] = src;
        i["sizes"] = sizes;
        i["type"] = "image/png";
        // An icon without a purpose leaves the key out instead of sending an empty string.
        if (*purpose) i["purpose"] = purpose;
        icons.push_back(std::move(i));
    }
    m["icons"] = std::move(icons);
    return m;
}

Reply dashboard_files(const fs::path& here, const std::string& path) {
    if (path == "/manifest.webmanifest") {
        Reply m = Reply::json(manifest());
        m.content_type = "application/manifest+json";
        return m;
    }
    const bool icon = std::find(std::begin(ICONS), std::end(ICONS), path) != std::end(ICONS);
    if (icon || is_splash(path)) {
        // The leading slash has to go: joined as an absolute path, the name would replace the
        // folder instead of extending it.
        const fs::path file = here / path.substr(1);
        std::error_code ec;
        // With the error code, a failed lookup counts as absent and gives 404 instead of throwing.
        if (!fs::exists(file, ec)) return Reply::not_found();
        auto bytes = core::read_file_text(file);
        if (!bytes) throw std::runtime_error("cannot read " + file.string());
        return Reply::bytes(std::move(*bytes),
                            path.ends_with(".png") ? "image/png" : "text/javascript",
                            "max-age=86400");
    }
    auto html = core::read_file_text(here / "dashboard.html");
    // The client learns which file is missing, never where the program lives.
    if (!html)
        return Reply::not_found(
            "The dashboard page is missing: dashboard.html was not found in the program's web folder.");
    std::string out;
    constexpr std::string_view mark = "{{VERSION}}";
    size_t from = 0;
    // The search resumes after each mark, so inserted text is not scanned again. In
    // "v{{VERSION}}!" the mark is found at 1, "v" and the version are appended, and from becomes
    // 12.
    for (size_t at; (at = html->find(mark, from)) != std::string::npos; from = at + mark.size())
        out.append(*html, from, at - from).append(core::VERSION);
    // The rest after the last mark, or the whole page when it has none.
    out.append(*html, from);
    return Reply::bytes(std::move(out), "text/html; charset=utf-8");
}

}  // namespace tollamere::web
