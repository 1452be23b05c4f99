// The gateway-box SD-card routes: GET "/api/sd/drives" lists the Raspberry Pi cards plugged into
// this PC, POST "/api/sd/write" turns one into a gateway box's card (gateway/sd_card.h). The
// write carries the box's login password, its admin PIN and the Wi-Fi secrets, so it is taken
// only from this PC itself and only with the header "X-TM: 1" (a page of another site cannot
// send that header without being asked by the browser first); another PC gets an empty drive
// list. Registered by the composition root.
#pragma once

#include <string>

#include "core/app_context.h"
#include "gateway/sd_card.h"
#include "web/web.h"

namespace tollamere::web {

// "Prepare the SD card on the PC it is plugged into (http://localhost:<port>)."
std::string sd_refusal(int web_port);

// `scan` says where cards are looked for (the defaults are this system's mount table).
void add_sd_routes(Web& web, const core::AppContext& ctx,
                   gateway::DriveScan scan = gateway::DriveScan::from_environment());

}  // namespace tollamere::web
