// The web routes of the application itself: choosing how the dashboard opens ("/api/view"),
// showing it ("/api/show", also what a second start sends), ending the program ("/api/exit"),
// reading the page's saved view preferences (GET "/api/prefs"), the program and PC information
// (GET "/api/app") and the caller's own rights (GET "/api/whoami"). The composition root
// registers them with the desktop functions they act through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::string_view LOCAL_ONLY_REFUSAL = "Only on the Tollamere PC itself";

struct AppRouteHooks {
    // Opens the dashboard at an address in a view mode (the desktop layer's open_ui).
    std::function<void(const std::string& url, const std::string& view)> open_ui;
    // Ends the program (the composition root's shutdown); run 0.5 s after the exit reply.
    std::function<void()> shutdown;
    // The address other PCs reach this PC at, and all of this PC's IPv4 addresses (the
    // gateway service's look-ups); unset: none known.
    std::function<std::optional<std::string>()> main_ip = {};
    std::function<std::vector<std::string>()> local_ips = {};
};

// The dashboard's address on this PC: "http://localhost:" and the port, no path.
std::string local_dashboard(int port);

void add_app_routes(Web& web, core::AppContext& ctx, AppRouteHooks hooks);

}  // namespace tollamere::web
