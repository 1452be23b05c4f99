#include "lorawan/channel_plan.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

namespace tollamere::lorawan {

const RegionPlan& region_plan(std::string_view region) {
    for (const auto& r : REGIONS)
        if (r.key == region) return r;
    throw std::out_of_range("unknown LoRaWAN region " + std::string(region));
}

std::optional<int> up_channel(std::string_view region, double freq_mhz) {
    const RegionPlan& r = region_plan(region);
    if (!std::isfinite(freq_mhz)) return std::nullopt;
    // nearbyint rounds half to even under the default rounding mode.
    const double n = std::nearbyint((freq_mhz - r.up0) / 0.2);
    if (n >= 0 && n <= 63 && std::fabs(r.up0 + 0.2 * n - freq_mhz) < 0.05)
        return static_cast<int>(n);
    const double k = std::nearbyint((freq_mhz - r.up500) / 1.6);
    if (k >= 0 && k <= 7) return 64 + static_cast<int>(k);
    return std::nullopt;
}

std::optional<Rx1> rx1(std::string_view region, double freq_mhz, std::string_view datr) {
    const auto ch = up_channel(region, freq_mhz);
    if (!ch) return std::nullopt;
    const double f = std::nearbyint((923.3 + 0.6 * (*ch % 8)) * 10.0) / 10.0;
    std::string up(datr);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int sf = 7;
    const auto bw = up.find("BW125");
    const auto sfp = up.find("SF");
    if (bw != std::string::npos && sfp != std::string::npos) {
        const auto end = up.find("BW", sfp);
        int v = 0;
        bool digits = end > sfp + 2 && end - sfp - 2 <= 2;
        for (auto i = sfp + 2; digits && i < end; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(up[i]))) digits = false;
            else v = v * 10 + (up[i] - '0');
        }
        // A spreading factor that is no number leaves the safe default.
        if (digits) sf = v;
    }
    return Rx1{f, "SF" + std::to_string(sf) + "BW500"};
}

std::array<std::uint8_t, 16> cflist_mask(int sub_band) {
    std::array<std::uint16_t, 5> m{};
    if (sub_band >= 1 && sub_band <= 8) {
        const int first = 8 * (sub_band - 1);
        m[first / 16] = static_cast<std::uint16_t>(0xFF << (first % 16));
        m[4] = static_cast<std::uint16_t>(1 << (sub_band - 1));
    } else {
        m = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x00FF};
    }
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 5; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(m[i] & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(m[i] >> 8);
    }
    out[15] = 0x01;
    return out;
}

}  // namespace tollamere::lorawan
