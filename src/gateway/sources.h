// The EtherNet/IP poll sources of the gateway service: the HD67F25 read directly (its input
// assembly) and a CompactLogix tag that holds a copy of the gateway's input data.
#pragma once

#include <memory>
#include <string>

#include "core/json_text.h"
#include "gateway/gateway.h"

namespace tollamere::gateway {

// The poll source for a configuration document's "source" ("direct" or "plc"); nullptr for a
// source this file does not build (the simulated gateway and the network server live elsewhere).
std::unique_ptr<PollSource> make_enip_source(const std::string& source, const core::Json& doc);

}  // namespace tollamere::gateway
