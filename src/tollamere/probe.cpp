#include "tollamere/probe.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    if (res.status != 200) return false;
    try {
        const core::Json j = core::parse_json(res.body);
        return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
    } catch (const core::JsonError&) {
        return false;
    }
}

}  // namespace

ProbeResult probe_instance(int port, bool quiet, double timeout_s) {
    if (!something_listens(port)) return ProbeResult::free;
    if (quiet) return ProbeResult::handed_over;
    httplib::Client cli("127.0.0.1", port);
    const auto sec = static_cast<time_t>(timeout_s);
    const auto usec = static_cast<time_t>((timeout_s - static_cast<double>(sec)) * 1e6);
    cli.set_connection_timeout(sec, usec);
    cli.set_read_timeout(sec, usec);
    cli.set_write_timeout(sec, usec);
    auto res = cli.Post("/api/show", "{}", "application/json");
    if (!res) return ProbeResult::no_answer;
    return is_our_answer(*res) ? ProbeResult::handed_over : ProbeResult::foreign;
}

}  // namespace tollamere::app
