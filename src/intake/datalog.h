// The Dragino D20-LB/D22-LB/D23-LB stored-readings packet (FPort 3): the readings a sensor kept
// while its uplinks went unanswered, each with the sensor's own clock time. The gateway service
// unpacks it to back-fill the history; it judges the times itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tollamere::intake {

struct StoredReading {
    std::int64_t ts;    // Unix seconds by the sensor's clock, unchecked
    core::Json fields;  // DecodedFields of kind "temp", with "stored": true
};

// Every usable 11-byte entry, in packet order; a trailing part entry, all-zero entries and entries
// without probe 1 are skipped. Throws std::out_of_range for a model key that has no probes.
std::vector<StoredReading> dragino_datalog(std::span<const std::uint8_t> b, std::string_view model);

}  // namespace tollamere::intake
