#include "tollamere/probe.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_context.h"
#include "core/json_text.h"

namespace tollamere::app {

namespace {

bool something_listens(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool is_our_answer(const httplib::Response& res) {
    if (res.status != 200 || !is_our_server(res.get_header_value("Server"))) return false;
    try {
        const core::Json j = core::parse_json(res.body);
        return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
    } catch (const core::JsonError&) {
        return false;
    }
}

}  // namespace

bool is_our_server(std::string_view server) {
    const std::string mark = std::string(core::APP_NAME) + "/";
    return server.starts_with(mark);
}

ProbeResult probe_instance(int port, bool quiet, double timeout_s) {
    if (!something_listens(port)) return ProbeResult::free;
    httplib::Client cli("127.0.0.1", port);
    const auto sec = static_cast<time_t>(timeout_s);
    const auto usec = static_cast<time_t>((timeout_s - static_cast<double>(sec)) * 1e6);
    cli.set_connection_timeout(sec, usec);
    cli.set_read_timeout(sec, usec);
    cli.set_write_timeout(sec, usec);
    if (quiet) {
        // Nothing to show: only whether the listener is ours.
        auto res = cli.Get("/manifest.webmanifest");
        if (!res) return ProbeResult::no_answer;
        return res->status == 200 && is_our_server(res->get_header_value("Server"))
                   ? ProbeResult::handed_over
                   : ProbeResult::foreign;
    }
    auto res = cli.Post("/api/show", "{}", "application/json");
    if (!res) return ProbeResult::no_answer;
    return is_our_answer(*res) ? ProbeResult::handed_over : ProbeResult::foreign;
}

}  // namespace tollamere::app
