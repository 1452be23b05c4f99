// Plausibility of one decoded reading and its one-line preview. On the gateway roads a sensor's
// bytes are cut from gateway data at a start byte a person typed in, so a wrong start byte or
// model decodes into nonsense without error; the gateway service refuses a reading for which
// plausible gives a reason, and offers start bytes to the user with their preview lines.
#pragma once

#include <string>

#include "core/json_text.h"

namespace tollamere::intake {

// Empty when a real sensor of the fields' kind can send them, else the reason. Never throws.
std::string plausible(const core::Json& f);

// One short line for a person ("21.3 °C / – · 3.05 V"); empty for fields of no known kind.
std::string preview(const core::Json& f);

}  // namespace tollamere::intake
