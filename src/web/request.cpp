/*
 * Answers look-ups in a request and builds the replies that routes return. Query and header
 * look-ups scan the stored pairs in order, so param() and header() give the first match. The JSON,
 * error and failure replies build on one another and end in bytes().
 */
#include "web/request.h"

#include "core/utf8.h"

namespace tollamere::web {

bool Request::edit() const {
    // A false answer is kept too, because the optional then holds a value, so later calls do not
    // ask again. Without an edit_check the right is simply `local`.
    if (!edit_cache) edit_cache = edit_check ? edit_check() : local;
    return *edit_cache;
}

std::optional<std::string> Request::param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> Request::params(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : query)
        if (k == name) out.push_back(v);
    return out;
}

std::string Request::header(std::string_view name) const {
    const std::string want = core::ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (core::ascii_lower(k) == want) return v;
    return {};
}

Reply Reply::json(const core::Json& value) {
    return bytes(core::dump_api(value, core::NonFinite::null), "application/json");
}

Reply Reply::bytes(std::string body, std::string content_type, std::string cache_control) {
    Reply r;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    r.cache_control = std::move(cache_control);
    return r;
}

Reply Reply::forbidden() {
    Reply r;
    r.status = 403;
    // A new Reply starts with "no-store"; clearing it keeps the header out.
    r.cache_control.clear();
    return r;
}

Reply Reply::not_found(std::string text) {
    Reply r;
    r.status = 404;
    r.cache_control.clear();
    if (!text.empty()) {
        r.body = std::move(text);
        r.content_type = "text/plain; charset=utf-8";
    }
    return r;
}

Reply Reply::error(std::string_view text) {
    core::Json j = core::Json::object();
    j["ok"] = false;
    j["error"] = std::string(text);
    return json(j);
}

Reply Reply::failure(std::string_view why) {
    Reply r = error("This could not be answered: " + std::string(why) + ".");
    // error() leaves the status at 200, so 500 is set after it.
    r.status = 500;
    return r;
}

}  // namespace tollamere::web
