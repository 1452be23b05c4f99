// The journal line and the signal health over hostile input. First part: an uplink record whose
// texts hold any bytes (quotes, backslashes, "seq" look-alikes, broken UTF-8) is written as the
// journal writes it; the line must be pure ASCII, one line, parse back as an object, and give
// its number to the quick number reader. Second part: the rest of the input, read as JSON (a
// hand-edited or damaged "gateway_signal.json"), as a gateway's sample list and status report;
// the summary must come out whatever the values are. The data-rate reader takes the raw text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_text.h"
#include "fuzz_check.h"
#include "gateway/journal.h"
#include "gateway/signal.h"

using namespace tollamere;
using namespace tollamere::gateway;
using core::Json;
using fuzz::require;

namespace {

std::string text(fuzz::Input& in) {
    std::size_t n = in.u8() % 48;
    const std::uint8_t* p = in.take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::int64_t seq = static_cast<std::int64_t>(in.u16()) - 100;
    Json rec = Json::object();
    rec["sensor"] = text(in);
    rec["model"] = text(in);
    rec["raw"] = text(in);
    rec["fcnt"] = in.u16();
    Json r = rec;
    r["seq"] = seq;
    r["t"] = 1767225600.125;
    r["status"] = "ok";
    r["note"] = text(in);
    r["fields"] = Json{{text(in), in.u16() / 7.0}};
    const std::string line = Journal::line_of(r);
    for (unsigned char c : line) require(c >= 0x20 && c < 0x7F);
    require(line_seq(line) == seq);
    const Json back = core::parse_json(line);
    require(back.is_object() && back["seq"] == seq);

    const std::size_t rest = in.left();
    std::size_t n = rest;
    const std::uint8_t* p = in.take(n);
    const std::string doc(reinterpret_cast<const char*>(p), n);
    (void)sf_of(doc);
    Json sig;
    try {
        sig = core::parse_json(doc);
    } catch (const std::exception&) {
        return 0;
    }
    lorawan::GatewayEntry g;
    g.sig = lorawan::ring_from_json(sig);
    if (sig.is_object()) g.stat = sig;
    g.tot = sig;
    const Json s = signal_summary(g, 1767225600.0);
    require(s.is_object() && s.size() == 9);
    (void)core::dump_api(s, core::NonFinite::null);
    return 0;
}
