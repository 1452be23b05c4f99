// Who may do what on the web port. A request from this PC (a loopback client address) has the
// local and the edit right; another PC gets the edit right only with the admin PIN in the
// "X-Admin-Pin" header, and an address that sent 10 wrong PINs within 600 s is refused even the
// right one until the oldest of those attempts ages out. So that many addresses together cannot
// try every PIN, 30 wrong PINs from any addresses within 600 s also refuse every other PC's PIN
// until the oldest of them ages out; this PC needs no PIN and is never locked out. Used by the
// web frame for every request.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace tollamere::web {

inline constexpr std::string_view PIN_HEADER = "X-Admin-Pin";
inline constexpr double PIN_FAIL_WINDOW_S = 600;
inline constexpr size_t PIN_FAIL_LIMIT = 10;
inline constexpr size_t PIN_SITE_FAIL_LIMIT = 30;

// True for the client addresses that count as this PC: "127.0.0.1", "::1", "::ffff:127.0.0.1"
// (exactly; other 127.x.x.x addresses are other PCs).
bool is_loopback(std::string_view client_addr);

// Equality of two texts whose running time does not depend on where they first differ.
bool pin_equal(std::string_view a, std::string_view b);

// The admin-PIN check with its record of wrong attempts (PIN_FAILS), shared by all request
// threads under one lock. Attempts live in memory only: a restart forgets them.
class PinGuard {
public:
    PinGuard(std::string admin_pin, const core::Clock& clock)
        : admin_pin_(std::move(admin_pin)), clock_(clock) {}

    // The edit right of a client at `client_addr` (text, without port) that sent `pin` (empty
    // when the header is missing), local clients aside. Each wrong PIN is counted.
    bool check(const std::string& client_addr, std::string_view pin);

    bool pin_set() const { return !admin_pin_.empty(); }
    // Wrong attempts of `client_addr` currently held (after the last prune).
    size_t fails(const std::string& client_addr) const;
    // Wrong attempts from all addresses currently held (after the last prune).
    size_t site_fails() const;
    // While `client_addr` is locked out (its own wrong PINs, or those of all other PCs
    // together), the Unix time at which the PIN is compared again; none when it is not. This
    // PC is never locked out.
    std::optional<double> locked_until(const std::string& client_addr) const;

private:
    const std::string admin_pin_;
    const core::Clock& clock_;
    mutable std::mutex mu_;
    std::map<std::string, std::deque<double>> fails_;  // PIN_FAILS
    std::deque<double> site_fails_;
    bool site_locked_ = false;  // the lock-out line has been logged
};

}  // namespace tollamere::web
