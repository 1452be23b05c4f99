// The maker's payload decoder: crystal corrosion (FPort 10), ER probe (FPort 11) and gas (FPort 12)
// frames, and the ER node's FPort-10 frame (handed to decode_node). Used by the uplink parser and,
// through the model catalogue, by the gateway service. Never reads past the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/json_text.h"

namespace tollamere::intake {

using Bytes = std::span<const std::uint8_t>;

// DecodedFields (with "kind") for a frame this decoder knows on its FPort; nullopt for another
// FPort or a payload too short for its FPort. Never throws on any byte string.
std::optional<core::Json> decode_kd(int port, Bytes b);

// The ER node's frame. Throws std::invalid_argument for fewer than 17 bytes.
core::Json decode_node(Bytes b);

}  // namespace tollamere::intake
