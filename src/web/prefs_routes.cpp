#include "web/prefs_routes.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <sstream>

#include "core/error.h"
#include "core/log.h"
#include "core/state_file.h"
#include "core/time_text.h"
#include "core/utf8.h"

namespace tollamere::web {

namespace fs = std::filesystem;

namespace {

// The stored object; nullopt when the file holds something that is not a JSON object.
std::optional<core::Json> read_prefs(const fs::path& file) {
    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found) return core::Json::object();
    if (ec) throw std::runtime_error(fmt::format("{} cannot be read: {}", PREFS_FILE, ec.message()));
    std::ifstream f(file, std::ios::binary);
    if (!f)
        throw std::runtime_error(
            fmt::format("{} cannot be read: {}", PREFS_FILE, std::strerror(errno)));
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad() || (!ss && fs::file_size(file, ec) > 0))
        throw std::runtime_error(fmt::format("{} cannot be read", PREFS_FILE));
    try {
        core::Json doc = core::parse_json(ss.str());
        if (doc.is_object()) return doc;
    } catch (const core::JsonError&) {
    }
    return std::nullopt;
}

// Through the state files' save: whole or not at all, and a save that fails is named in the
// status (store "view_prefs.json") until one works, like every other file the dashboard saves.
void write_prefs(const fs::path& file, const core::Json& doc) {
    try {
        core::save_text(file, core::dump_api(doc));
    } catch (const std::system_error& e) {
        throw std::runtime_error(fmt::format("{} cannot be written: {}", PREFS_FILE,
                                             std::strerror(e.code().value())));
    }
}

}  // namespace

void merge_prefs(const fs::path& file, const core::Json& changes, double now) {
    if (core::json_truthy(changes) && !changes.is_object())
        throw core::ValidationError("The request body must be a JSON object.");
    std::optional<core::Json> stored = read_prefs(file);
    if (!stored) {
        // Not ours to judge or lose: the old text stays beside the new file.
        fs::path aside = file;
        aside += ".bad-" + core::local_time_text(now, "%Y%m%d-%H%M%S");
        std::error_code ec;
        fs::rename(file, aside, ec);
        if (ec)
            throw std::runtime_error(fmt::format("{} is damaged and cannot be set aside: {}",
                                                 PREFS_FILE, ec.message()));
        core::logf("{} was not a JSON object; kept as {}", PREFS_FILE, aside.filename().string());
        stored = core::Json::object();
    }
    if (changes.is_object()) {
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            const std::string& name = it.key();
            if (!name.starts_with("tm") || core::utf8_length(name) >= PREF_NAME_MAX) continue;
            const core::Json& v = it.value();
            if (v.is_null()) {
                stored->erase(name);
            } else if (v.is_string() &&
                       core::utf8_length(v.get_ref<const std::string&>()) < PREF_VALUE_MAX) {
                (*stored)[name] = v;
            }
        }
    }
    write_prefs(file, *stored);
}

void add_prefs_routes(Web& web, const core::AppContext& ctx, const core::Clock& clock) {
    // One merge at a time: two requests must not both read the old file and then each write
    // their own half of the changes.
    auto mu = std::make_shared<std::mutex>();
    web.add_post("/api/prefs", Match::exact, Access::view, {},
                 [&ctx, &clock, mu](const Request& r) {
                     if (r.local) {
                         std::lock_guard lk(*mu);
                         try {
                             merge_prefs(ctx.data_file(PREFS_FILE), r.body, clock.now());
                         } catch (const std::runtime_error& e) {
                             return Reply::error(e.what());
                         }
                     }
                     return Reply::bytes(std::string(PREFS_OK), "application/json");
                 });
}

}  // namespace tollamere::web
