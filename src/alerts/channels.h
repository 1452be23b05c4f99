// The notification channels: a desktop pop-up ("windows"), e-mail over SMTP ("email"), a phone
// push through an ntfy server ("ntfy") and a JSON POST to a webhook receiver ("webhook").
// send_notification delivers one worded notification on one channel, reading the channel's
// settings as they are at that moment and opening its own connection; it keeps nothing between
// calls, so the sender thread and a test on a web request thread may run it at once.
// Network work goes through libcurl with certificate and host-name checks on; addresses taken
// from the settings may only be http or https.
//
// Users: the notification dispatch (sender thread and channel test).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "alerts/alert_settings.h"
#include "core/clock.h"
#include "core/json_text.h"

namespace tollamere::alerts {

// The alert as the notification sees it (a copy of the engine's active alert, or the made-up
// test alarm).
struct AlertRecord {
    std::optional<long long> id;        // the alert log row; none for a test
    std::optional<std::string> sensor;  // "*" for the site-wide alert and the test
    std::string sev;
    std::string title;
    std::optional<std::string> detail;
    core::Json val;  // number, text or null
    double since = 0;
};

// The desktop pop-up: (title, text, alarm) -> whether a pop-up was shown. Never throws.
using DesktopNote =
    std::function<bool(const std::string& title, const std::string& text, bool alarm)>;

// What every channel call needs besides the settings.
struct ChannelContext {
    DesktopNote desktop_note;  // empty: this PC shows no pop-ups
    // Why this PC cannot show desktop pop-ups at all (no desktop session, no notify-send), or ""
    // when it can. A channel that cannot work is not tried for each alert, and its test says why.
    std::string popup_unavailable;
    std::string url;           // the dashboard address; empty: none
    const core::Clock* clock = &core::SystemClock::instance();
    std::function<std::string()> fqdn;  // empty: the PC's fully qualified name
    // A CA bundle trusted instead of the system's; set only by tests against a local server
    // with a certificate made at test time. Empty in the program.
    std::string extra_ca_file;
    // Set by the sender's stop(): transfers in progress end at once.
    const std::atomic<bool>* cancel = nullptr;
};

// A failed delivery. what() is the message; kind() the failure's kind name ("ValidationError"
// for the channel's own checks, "SMTPError", "HTTPError", "URLError" for transport failures).
// retry() is false when another attempt cannot do better (no pop-up on this desktop).
class DeliveryError : public std::runtime_error {
public:
    DeliveryError(std::string kind, const std::string& message, bool retry = true)
        : std::runtime_error(message), kind_(std::move(kind)), retry_(retry) {}
    const std::string& kind() const { return kind_; }
    bool retry() const { return retry_; }
    std::string text() const { return kind_ + ": " + what(); }

private:
    std::string kind_;
    bool retry_;
};

// Delivers on `ch` ("windows", "email", "ntfy", "webhook"); returns on delivery, throws
// DeliveryError otherwise. `what` is the event, `subj` and `body` the worded texts.
void send_notification(const std::string& ch, const std::string& what, const AlertRecord& s,
                       const std::string& subj, const std::string& body, const AlertSettings& cfg,
                       const ChannelContext& ctx);

// The webhook's JSON body, exactly as posted (ASCII only, ", " and ": " separators).
std::string webhook_body(const std::string& what, const AlertRecord& s, const std::string& subj,
                         const std::string& body);

// The ntfy address: server (default when empty) without trailing "/", "/", topic without
// leading or trailing "/".
std::string ntfy_address(const std::string& server, const std::string& topic);

// Every control character (C0 and DEL; CR and LF among them) replaced by a blank, so header
// text cannot start a header of its own.
std::string header_safe(std::string_view text);

// True when `url` is an absolute http:// or https:// address (scheme in any case).
bool http_url(std::string_view url);

// The PC's host name and its fully qualified name (the host name when the lookup fails).
std::string host_name();
std::string fqdn();

}  // namespace tollamere::alerts
