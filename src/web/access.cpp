#include "web/access.h"

#include <openssl/crypto.h>

#include "core/log.h"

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
    auto aged = [now](double t) { return !(now - t < PIN_FAIL_WINDOW_S); };
    std::erase_if(site_fails_, aged);
    auto& times = fails_[client_addr];
    std::erase_if(times, aged);
    // Locked out: not compared, not counted.
    if (site_fails_.size() >= PIN_SITE_FAIL_LIMIT) return false;
    site_locked_ = false;
    if (times.size() >= PIN_FAIL_LIMIT) return false;
    if (pin_equal(pin, admin_pin_)) return true;
    times.push_back(now);
    site_fails_.push_back(now);
    if (site_fails_.size() >= PIN_SITE_FAIL_LIMIT && !site_locked_) {
        site_locked_ = true;
        core::logf("web: {} wrong admin PINs from other PCs within {} minutes; the PIN is refused "
                   "to every other PC until they age out",
                   PIN_SITE_FAIL_LIMIT, PIN_FAIL_WINDOW_S / 60);
    }
    // Addresses whose attempts have all aged out are forgotten, so the record stays small.
    if (fails_.size() > 4 * PIN_SITE_FAIL_LIMIT)
        std::erase_if(fails_, [](const auto& kv) { return kv.second.empty(); });
    return false;
}

size_t PinGuard::site_fails() const {
    std::lock_guard lk(mu_);
    return site_fails_.size();
}

size_t PinGuard::fails(const std::string& client_addr) const {
    std::lock_guard lk(mu_);
    auto it = fails_.find(client_addr);
    return it == fails_.end() ? 0 : it->second.size();
}

}  // namespace tollamere::web
