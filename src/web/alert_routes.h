// The alert routes of the dashboard: the active alerts with the alert log and the last
// deliveries (GET "/api/alerts"), the alert-settings page data (GET "/api/alerts/config"),
// acknowledging (POST "/api/alerts/ack", open to every viewer), the alert settings and the
// channel test (POST "/api/alerts/config", "/api/alerts/test", edit right). Registered by the
// composition root with the alert engine and the live table.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "alerts/alerts.h"
#include "core/app_context.h"
#include "history/history.h"
#include "registry/sensor_table.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::string_view ALERTS_EDIT_REFUSAL =
    "View only. Unlock with the admin PIN, or change it on the Tollamere PC itself.";
inline constexpr double ALERT_LOG_SPAN_S = 30.0 * 86400;
inline constexpr std::size_t SENDLOG_SHOWN = 20;
inline constexpr std::size_t ACK_WHO_MAX = 60;

struct AlertRouteDeps {
    const core::AppContext& ctx;  // the Fahrenheit setting, the data folder
    alerts::Alerts& alerts;
    history::History& hist;
    const registry::SensorTable& table;
    // The folder the reports are written to; unset: the default of default_reports_folder.
    std::function<std::string()> reports_folder;
};

// The report folder while the report service does not say otherwise: the alert settings'
// "reports" folder when set, else "Tollamere Reports" in the user's Documents folder, else in
// the data folder.
std::string default_reports_folder(const alerts::AlertSettings& cfg,
                                   const std::filesystem::path& data);

// Who an acknowledgement is recorded under: the name given (cut to ACK_WHO_MAX characters), else
// "this PC" for this PC or the client's address. A client without the edit right cannot speak
// for someone else unseen: its address goes beside the name it gives.
std::string ack_who(const core::Json& who, const std::string& client, bool local, bool edit);

// Registers the GET and POST alert routes. The report run ("/api/reports/run") joins the same
// group when the report service exists.
void add_alert_routes(Web& web, AlertRouteDeps deps);

}  // namespace tollamere::web
