// What a route sees of a request and what it answers. The web frame builds a Request (path,
// query, parsed JSON body, the caller's rights, headers) and sends the Reply; routes are plain
// functions from one to the other, registered in the route table by the components that own
// them (see web.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "web/query.h"

namespace tollamere::web {

// The right a route needs. view: anyone who reaches the port; edit: this PC or the admin PIN;
// local: this PC only, whatever PIN is sent.
enum class Access { view, edit, local };

// How a route's path is compared with the request path: the whole path, or its beginning.
enum class Match { exact, prefix };

struct Request {
    std::string method;  // "GET" or "POST"
    std::string path;    // as it came: no percent-decoding, case kept
    Params query;        // decoded; empty values dropped
    Params headers;      // as received
    core::Json body;     // POST: the parsed body ({} when there was none); GET: null
    std::string client;  // the client's IP address
    bool local = false;  // the request comes from this PC
    double now = 0;      // Unix seconds, taken once before the dispatch

    // The edit right. A GET asks only when a route needs it, because each ask from another PC
    // with a wrong PIN counts as a failed attempt; the answer is then kept for the request.
    bool edit() const;

    // The first value of a query parameter, or nullopt.
    std::optional<std::string> param(std::string_view name) const;
    // Every value of a query parameter, in order.
    std::vector<std::string> params(std::string_view name) const;
    // A request header's value (names compared without regard to case); "" when absent.
    std::string header(std::string_view name) const;

    std::function<bool()> edit_check;  // set by the frame
    mutable std::optional<bool> edit_cache;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;                // empty: no Content-Type header
    std::string cache_control = "no-store";  // empty: no Cache-Control header
    Params headers;                          // further headers (downloads)
    // `body` compressed already as one gzip member, sent instead of compressing `body` to a
    // client that accepts gzip; empty: the frame compresses `body` itself when it is worth it.
    std::string gzip_body;

    // A JSON reply: the API's compact text (dump_api, non-finite numbers as null),
    // "application/json", no-store.
    static Reply json(const core::Json& value);
    // Bytes with their content type.
    static Reply bytes(std::string body, std::string content_type,
                       std::string cache_control = "no-store");
    // The GET refusal: 403, no body, no content headers.
    static Reply forbidden();
    // 404; a text, when given, tells a person what is missing.
    static Reply not_found(std::string text = {});
    // The POST refusal and error form: {"ok": false, "error": text}, status 200.
    static Reply error(std::string_view text);
    // A request the program failed to answer (a file gone, a store it cannot read): status 500
    // in the error form, with a sentence naming `why`.
    static Reply failure(std::string_view why);
};

using Handler = std::function<Reply(const Request&)>;

}  // namespace tollamere::web
