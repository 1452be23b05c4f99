// Builders of the application payload of a user's command to a sensor: the Dragino report
// interval (sent on FPort 2) and the Verdimark ER node's commands (FPort 11). The web API's
// downlink route queues their bytes in the built-in network server; a refused request raises
// core::ValidationError with a sentence for the user.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tollamere::intake {

// seconds: a JSON number (cut to its whole part) or a text of a whole number; must be one of
// DRAGINO_TDC.
std::vector<std::uint8_t> dragino_tdc(const core::Json& seconds);

// cmd: "interval" (minutes 10 to 1440, as for dragino_tdc), "reinstall" or "measure"; minutes is
// read for "interval" only.
std::vector<std::uint8_t> node_downlink(std::string_view cmd, const core::Json& minutes = nullptr);

}  // namespace tollamere::intake
