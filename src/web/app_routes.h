// The web routes of the application itself: choosing how the dashboard opens ("/api/view"),
// showing it ("/api/show", also what a second start sends), ending the program ("/api/exit"),
// and reading the page's saved view preferences (GET "/api/prefs"). The composition root
// registers them with the desktop functions they act through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::string_view LOCAL_ONLY_REFUSAL = "Only on the Tollamere PC itself";

struct AppRouteHooks {
    // Opens the dashboard at an address in a view mode (the desktop layer's open_ui).
    std::function<void(const std::string& url, const std::string& view)> open_ui;
    // Ends the program (the composition root's shutdown); run 0.5 s after the exit reply.
    std::function<void()> shutdown;
};

// The dashboard's address on this PC: "http://localhost:" and the port, no path.
std::string local_dashboard(int port);

void add_app_routes(Web& web, core::AppContext& ctx, AppRouteHooks hooks);

}  // namespace tollamere::web
