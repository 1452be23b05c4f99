// A SendRRData reply's data (interface handle, time-out, Common Packet Format items) answering a
// request: byte 0 is the request's service, bit 0 of byte 1 whether it went through Unconnected
// Send, the rest is the reply. Either an Error or a reply to that service whose parts all came
// from the reply's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "gateway/enip.h"

using namespace tollamere::gateway;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t service = data[0];
    const bool routed = (data[1] & 1) != 0;
    const enip::Bytes reply(data + 2, data + size);
    try {
        enip::Reply r = enip::parse_rr_reply(reply, service, routed);
        require(r.service == (service | 0x80) ||
                (routed && r.service == (enip::SVC_UNCONNECTED_SEND | 0x80)));
        require(4 + 2 * r.ext_status.size() + r.data.size() <= reply.size());
        require(r.ok() == r.error().empty());
        require(fuzz::printable(r.error()));
    } catch (const enip::Error&) {
    }
    return 0;
}
