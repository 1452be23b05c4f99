/*
 * Decodes a block of stored readings, 11 bytes each, into timestamped JSON objects. The model
 * decides how many probe slots are read, at most three, and an unknown model or one without probes
 * throws. Bytes left after the last full entry are ignored: 25 bytes hold two entries and 3 spare.
 */
#include "intake/datalog.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "intake/models.h"

namespace tollamere::intake {

std::vector<StoredReading> dragino_datalog(std::span<const std::uint8_t> b,
                                           std::string_view model) {
    const SensorModel* m = find_model(model);
    if (!m || m->probes.empty())
        throw std::out_of_range("no stored-readings layout for model " + std::string(model));
    const std::size_t n = std::min<std::size_t>(m->probes.size(), 3);
    constexpr std::size_t ENTRY = 11;

    std::vector<StoredReading> out;
    for (std::size_t i = 0; i + ENTRY <= b.size(); i += ENTRY) {
        auto e = b.subspan(i, ENTRY);
        if (std::all_of(e.begin(), e.end(), [](std::uint8_t x) { return x == 0; })) continue;

        // The time is big-endian in bytes 7 to 10: 00 00 01 2C gives 300.
        const std::int64_t ts = (std::int64_t(e[7]) << 24) | (std::int64_t(e[8]) << 16) |
                                (std::int64_t(e[9]) << 8) | std::int64_t(e[10]);
        // Probe 1 is the last slot of the entry, probe 3 the first.
        core::Json probes = core::Json::array();
        const std::size_t slots[3] = {4, 2, 0};
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t hi = e[slots[k]], lo = e[slots[k] + 1];
            // The marker is compared with the raw 16-bit value, before scaling; 00 FA is 250 and
            // becomes 25.0.
            if (hi * 256 + lo == NO_PROBE)
                probes.push_back(nullptr);
            else
                probes.push_back(static_cast<double>(s16(hi, lo)) / 10.0);
        }
        // Without probe 1 there is no main temperature, so the entry is dropped even if other
        // probes have values.
        if (probes[0].is_null()) continue;

        core::Json f = core::Json::object();
        f["kind"] = "temp";
        // Must copy probe 1 before the array is moved away below.
        f["temp_c"] = probes[0];
        f["probes_c"] = std::move(probes);
        f["battery_v"] = nullptr;
        f["sensor_alarm"] = false;
        f["stored"] = true;
        f["noack"] = (e[6] & 0x80) != 0;
        f["poll"] = (e[6] & 0x40) != 0;
        out.push_back({ts, std::move(f)});
    }
    return out;
}

}  // namespace tollamere::intake
