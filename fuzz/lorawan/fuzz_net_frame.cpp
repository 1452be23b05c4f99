// Any PHYPayload into NetServer::frame. The first byte picks what happens to the rest: with bit
// 0 set the frame is addressed to the ABP device and signed with its key, so the fuzzer reaches
// the paths behind the MIC (counters, FOpts, MAC answers, decryption, downlinks); bit 1 drops
// the reception's frequency, bit 2 its timestamp.
#include <exception>

#include "fuzz_server.h"

namespace lw = tollamere::lorawan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = lw::fuzz::server();
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    lw::Bytes p(data + 1, data + size);
    if ((mode & 1) && p.size() >= 8 && p.size() <= lw::kMaxMicMessage) {
        p[0] = (mode & 8) ? 0x80 : 0x40;
        for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(lw::fuzz::kAbpAddr >> (8 * i));
        const std::uint32_t fcnt16 = p[6] | p[7] << 8;
        const auto last = s.ns->session("abp:26011BDA");
        const std::int64_t base = last && last->fcnt_up >= 0 ? (last->fcnt_up & ~0xFFFFll) : 0;
        const auto mic = lw::mic_data(lw::fuzz::kNwk, lw::fuzz::kAbpAddr,
                                      static_cast<std::uint64_t>(base | fcnt16), true, p);
        p.insert(p.end(), mic.begin(), mic.end());
    }
    lw::pf::RxPacket rx;
    if (!(mode & 2)) rx.freq = 902.3 + 0.2 * (mode >> 4);
    if (!(mode & 4)) rx.tmst = 4294967000u;
    rx.datr = "SF10BW125";
    rx.lsnr = -7.5;
    try {
        s.ns->frame(p, rx, "AA555A0000000001");
    } catch (const std::exception&) {
    }
    s.check();
    return 0;
}
