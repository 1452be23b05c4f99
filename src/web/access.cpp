#include "web/access.h"

#include <openssl/crypto.h>

#include <algorithm>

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

std::optional<double> PinGuard::locked_until(const std::string& client_addr) const {
    if (is_loopback(client_addr) || admin_pin_.empty()) return std::nullopt;
    const double now = clock_.now();
    std::lock_guard lk(mu_);
    // The lock-out ends when the attempt that reached the limit ages out; attempts made while
    // locked out are not counted, so that is the oldest of those held.
    auto until = [now](const std::deque<double>& times, size_t limit) -> std::optional<double> {
        size_t held = 0;
        for (double t : times)
            if (now - t < PIN_FAIL_WINDOW_S) ++held;
        if (held < limit) return std::nullopt;
        // The held attempts are the newest ones (times are appended in order).
        const double reached = times[times.size() - held + (held - limit)];
        return reached + PIN_FAIL_WINDOW_S;
    };
    std::optional<double> out;
    if (auto it = fails_.find(client_addr); it != fails_.end()) out = until(it->second, PIN_FAIL_LIMIT);
    if (auto site = until(site_fails_, PIN_SITE_FAIL_LIMIT)) out = out ? std::max(*out, *site) : *site;
    return out;
}

size_t PinGuard::fails(const std::string& client_addr) const {
    std::lock_guard lk(mu_);
    auto it = fails_.find(client_addr);
    return it == fails_.end() ? 0 : it->second.size();
}

}  // namespace tollamere::web
