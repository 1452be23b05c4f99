// A Logix tag read against a controller whose replies come from the input: byte 0 picks the
// request, then each reply is a 2-byte little-endian length and that many bytes of a CIP reply
// (carried in a SendRRData reply as a routed read gets it). A read that runs out of replies sees
// the connection closed. Either an Error or values of the asked-for count at most, with the
// requests in between the ones a controller expects (Read Tag, then Read Tag Fragmented at the
// offset of the bytes so far).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "gateway/enip.h"

using namespace tollamere::gateway;
using fuzz::require;

namespace {

const char* const REQUESTS[] = {"Data{4}",          "HD67F25:I.Data[0]{496}", "Prog:Main.Arr[1,2]{3}",
                                "T{1}",             "Big[300]{2000}",          "A.B.C[70000]{65535}",
                                "Odd_name[5]{17}", "x{250}"};

enip::Bytes wrap(const std::uint8_t* cip, std::size_t n) {
    // interface handle, time-out, two items: null address and the unconnected data
    enip::Bytes d = {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0};
    d.push_back(static_cast<std::uint8_t>(n));
    d.push_back(static_cast<std::uint8_t>(n >> 8));
    d.insert(d.end(), cip, cip + n);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto req = enip::parse_tag_request(REQUESTS[in.u8() % std::size(REQUESTS)]);
    std::size_t rounds = 0;
    std::size_t got = 0;  // tag data bytes the replies held so far
    auto exchange = [&](const enip::Bytes& cip) {
        require(!cip.empty());
        if (rounds == 0) {
            require(cip[0] == enip::SVC_READ_TAG);
        } else {
            require(cip[0] == enip::SVC_READ_TAG_FRAGMENTED && cip.size() >= 4);
            const std::size_t at = cip.size() - 4;
            const std::uint32_t offset = static_cast<std::uint32_t>(cip[at]) |
                                         static_cast<std::uint32_t>(cip[at + 1]) << 8 |
                                         static_cast<std::uint32_t>(cip[at + 2]) << 16 |
                                         static_cast<std::uint32_t>(cip[at + 3]) << 24;
            require(offset == got);
        }
        ++rounds;
        if (in.empty()) throw enip::Error("connection closed by the device");
        std::size_t n = in.u16();
        const std::uint8_t* p = in.take(n);
        enip::Reply r = enip::parse_rr_reply(wrap(p, n), cip[0], true);
        if (r.status == 0 || r.status == enip::STATUS_PARTIAL) {
            const std::size_t head = r.data.size() >= 2 && r.data[0] == 0xA0 && r.data[1] == 0x02 ? 4 : 2;
            if (r.data.size() >= head) got += r.data.size() - head;
        }
        return r;
    };
    try {
        enip::TagValues v = enip::read_tag_over(req, exchange);
        require(v.values.size() <= req.count);
        if (!v.error.empty()) require(v.values.empty());
        require(v.values.empty() || v.error.empty());
    } catch (const enip::Error&) {
    }
    // Every round but the last took up at least one byte of input.
    require(rounds <= size + 1);
    return 0;
}
