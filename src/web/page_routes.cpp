/*
 * Answers GET requests under one path prefix with files from disk. The route handler passes the
 * request path to page_file, which maps it to a file path or refuses it, then reads the whole file
 * and labels it through content_type. The functions share constant tables only, so requests need
 * no lock.
 */
#include "web/page_routes.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace tollamere::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = "/ui/";

// The two files of the chart library, by their served names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> VENDOR = {{
    {"/ui/vendor/uPlot.esm.js", "node_modules/uplot/dist/uPlot.esm.js"},
    {"/ui/vendor/uPlot.min.css", "node_modules/uplot/dist/uPlot.min.css"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TYPES = {{
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
}};

// An empty result means the extension is not served; page_file relies on that to refuse the path.
// The comparison keeps case, so "a.JS" has no type.
std::string_view content_type(std::string_view path) {
    for (const auto& [ext, type] : TYPES)
        if (path.ends_with(ext)) return type;
    return {};
}

// The leading-dot test refuses ".." as well as hidden names, so a joined segment cannot step up a
// folder.
bool plain_segment(std::string_view s) {
    if (s.empty() || s.front() == '.') return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> page_file(const fs::path& web_folder, std::string_view path) {
    for (const auto& [served, file] : VENDOR)
        if (path == served) return web_folder / file;
    if (!path.starts_with(PREFIX) || content_type(path).empty()) return std::nullopt;
    fs::path out = web_folder / "ui";
    std::string_view rest = path.substr(PREFIX.size());
    // For "/ui/img/a.png" the passes append "img", then "a.png", and the missing slash ends the
    // loop. A doubled slash gives an empty segment, which is refused.
    while (true) {
        const size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (!plain_segment(seg)) return std::nullopt;
        out /= std::string(seg);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// The handler keeps a reference to ctx, so ctx must outlive the registered route.
void add_page_routes(Web& web, const core::AppContext& ctx) {
    web.add_get(std::string(PREFIX), Match::prefix, Access::view, [&ctx](const Request& r) {
        const auto file = page_file(ctx.here / "web", r.path);
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec)) return Reply::not_found();
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        // A file that did not open fails here without end of file. An empty file marks only ss as
        // failed and is still served.
        if (!in && !in.eof()) return Reply::not_found();
        // The browser asks again on each load (the files are small and local), so a new
        // program version never runs with an old module.
        return Reply::bytes(ss.str(), std::string(content_type(r.path)), "no-cache");
    });
}

}  // namespace tollamere::web
