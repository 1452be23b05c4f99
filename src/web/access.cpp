#include "web/access.h"

#include <openssl/crypto.h>

namespace tollamere::web {

bool is_loopback(std::string_view a) {
    return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1";
}

bool pin_equal(std::string_view a, std::string_view b) {
    // The time may depend on the lengths, never on the content.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool PinGuard::check(const std::string& client_addr, std::string_view pin) {
    if (admin_pin_.empty() || pin.empty()) return false;
    const double now = clock_.now();
    std::lock_guard lk(mu_);
    auto& times = fails_[client_addr];
    std::erase_if(times, [now](double t) { return !(now - t < PIN_FAIL_WINDOW_S); });
    if (times.size() >= PIN_FAIL_LIMIT) return false;  // locked out: not compared, not counted
    if (pin_equal(pin, admin_pin_)) return true;
    times.push_back(now);
    return false;
}

size_t PinGuard::fails(const std::string& client_addr) const {
    std::lock_guard lk(mu_);
    auto it = fails_.find(client_addr);
    return it == fails_.end() ? 0 : it->second.size();
}

}  // namespace tollamere::web
