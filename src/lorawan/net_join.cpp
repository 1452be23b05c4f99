#include "lorawan/net_server.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_set>

#include "lorawan/channel_plan.h"

#include "lorawan/net_server_internal.h"

// Join requests: a configured OTAA device gets a join accept through the gateway that heard it
// best; an unknown DevEUI is recorded among the found devices.

namespace tollamere::lorawan {

using detail::os_random;
using detail::put_le32;
using detail::upper;

void NetServer::record_found(const std::string& dev_eui, const std::string& join_eui,
                             const std::string& nonce, const pf::RxPacket& rx,
                             const std::string& gw) {
    const double t = now();
    bool fresh = false;
    std::int64_t n = 0;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(found_.begin(), found_.end(),
                               [&](const auto& f) { return f.first == dev_eui; });
        if (it == found_.end()) {
            if (found_.size() >= kMaxFound) {
                // Made-up DevEUIs must not grow the table without end: the longest-silent goes.
                auto old = std::min_element(found_.begin(), found_.end(), [](const auto& a, const auto& b) {
                    return a.second.last < b.second.last;
                });
                found_.erase(old);
            }
            FoundDevice f;
            f.dev_eui = dev_eui;
            f.first = t;
            found_.emplace_back(dev_eui, std::move(f));
            it = found_.end() - 1;
        }
        FoundDevice& f = it->second;
        fresh = f.nonce != nonce;
        f.join_eui = join_eui;
        f.last = t;
        f.nonce = nonce;
        auto g = std::find_if(f.gws.begin(), f.gws.end(), [&](const auto& x) { return x.first == gw; });
        if (g == f.gws.end()) {
            if (f.gws.size() >= kMaxGateways) f.gws.erase(f.gws.begin());
            f.gws.emplace_back(gw, FoundGateway{});
            g = f.gws.end() - 1;
        }
        g->second = FoundGateway{rx.rssi, rx.lsnr, t};
        if (fresh) {
            ++f.n;
            ++stats_.unknown;
        }
        n = f.n;
    }
    if (fresh && n == 1)
        event("found",
              "new sensor asking to join: DevEUI " + dev_eui +
                  " (not in your sensor list yet - see Found devices)",
              {{"dev_eui", dev_eui}, {"join_eui", join_eui}});
}

std::vector<std::string> NetServer::spent_nonces_locked(const std::string& eui,
                                                        std::string* last_addr) const {
    // Oldest first, each once: what was kept without a session, then the session's own.
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto take = [&](const std::vector<std::string>& list) {
        for (const auto& n : list)
            if (seen.insert(n).second) out.push_back(n);
    };
    if (auto k = kept_guards_.find(eui); k != kept_guards_.end()) {
        take(k->second.nonces);
        if (last_addr && k->second.dev_addr != "00000000") *last_addr = k->second.dev_addr;
    }
    for (const auto& [e, list] : spent_)
        if (e == eui) take(list);
    if (const NetSession* s = sessions_.find(eui)) {
        take(s->nonces);
        if (last_addr) *last_addr = s->dev_addr;
    }
    if (out.size() > kMaxNonces) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxNonces));
    return out;
}

bool NetServer::nonce_spent_locked(const std::string& eui, const std::string& nonce) const {
    auto in = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), nonce) != list.end();
    };
    if (auto k = kept_guards_.find(eui); k != kept_guards_.end() && in(k->second.nonces)) return true;
    for (const auto& [e, list] : spent_)
        if (e == eui && in(list)) return true;
    const NetSession* s = sessions_.find(eui);
    return s && in(s->nonces);
}

void NetServer::spend_locked(const std::string& eui, const std::vector<std::string>& nonces) {
    if (nonces.empty()) return;
    auto it = std::find_if(spent_.begin(), spent_.end(), [&](const auto& e) { return e.first == eui; });
    if (it == spent_.end()) {
        if (spent_.size() >= kMaxSpentDevices) spent_.erase(spent_.begin());
        spent_.emplace_back(eui, std::vector<std::string>{});
        it = spent_.end() - 1;
    }
    for (const auto& n : nonces) remember_nonce(it->second, n);
}

void NetServer::join(ByteView p, const pf::RxPacket& rx, const std::string& gw) {
    const std::string join_eui = eui_text(p.subspan(1, 8));
    const std::string dev_eui = eui_text(p.subspan(9, 8));
    static constexpr char lower[] = "0123456789abcdef";
    const std::string nonce{lower[p[17] >> 4], lower[p[17] & 15], lower[p[18] >> 4],
                            lower[p[18] & 15]};
    const DeviceList list = devices_ ? devices_() : nullptr;
    const DeviceEntry* e = list ? device_by_eui(*list, dev_eui) : nullptr;
    if (!e || !(e->activation.empty() || e->activation == "otaa")) {
        record_found(dev_eui, join_eui, nonce, rx, gw);
        return;
    }
    const std::string name = e->name;
    const auto app_key = hexkey(e->app_key);
    if (!app_key || app_key->empty()) {
        event("error", name + ": join request heard but no AppKey is entered");
        return;
    }
    if (app_key->size() != 16) throw std::invalid_argument("the AppKey is not 16 bytes");
    const Block c = cmac(*app_key, p.first(19));
    if (!mic_equal(ByteView(c).first(4), p.subspan(19, 4))) {
        {
            std::lock_guard lk(mu_);
            ++stats_.bad_mic;
        }
        event("error", name +
                           ": join request MIC is wrong - the AppKey in Tollamere doesn't match "
                           "the sensor's label");
        return;
    }
    if (!e->app_eui.empty() && upper(e->app_eui) != join_eui) {
        event("error", name + ": the sensor sent AppEUI/JoinEUI " + join_eui + "; Tollamere has " +
                           e->app_eui + ". Fix one of them.");
        return;
    }
    // Every DevNonce the device is known to have used: its session's, and those kept without one
    // (a forgotten session, an entry of the file lost or kept unopened here).
    bool spent = false;
    std::string last_nonce;
    double joined = 0;
    {
        std::lock_guard lk(mu_);
        spent = nonce_spent_locked(dev_eui, nonce);
        if (const NetSession* s = sessions_.find(dev_eui)) {
            joined = s->joined.value_or(0);
            if (!s->nonces.empty()) last_nonce = s->nonces.back();
        }
    }
    if (spent) {
        // The request just answered, heard again through another gateway.
        if (nonce == last_nonce && now() - joined < 20) {
            prove(gw, "join:" + dev_eui + "/" + nonce, false, now());
            return;
        }
        event("info", name + ": repeated join request (DevNonce " + nonce + ") ignored");
        return;
    }

    std::array<std::uint8_t, 3> app_nonce{};
    os_random(app_nonce.data(), app_nonce.size());
    std::uint32_t addr = 0;
    std::string addr_text, last_addr;
    std::vector<std::string> nonces;
    {
        std::lock_guard lk(mu_);
        nonces = spent_nonces_locked(dev_eui, &last_addr);
        do {
            std::uint32_t r = 0;
            os_random(&r, sizeof r);
            addr = r & 0x01FFFFFF;  // 25 bits: NwkID 0 of NetID 0
            addr_text = devaddr_text(addr);
            // A new session never takes the last one's address: the record of an uplink then
            // tells by its DevAddr which session it counted in.
        } while (addr < 256 || sessions_.addr_in_use(addr_text, dev_eui) || addr_text == last_addr);
    }
    Bytes body(app_nonce.begin(), app_nonce.end());
    body.insert(body.end(), {0, 0, 0});
    put_le32(body, addr);
    body.push_back(0x08);
    body.push_back(0x01);
    if (cfg_.cflist) {
        const auto cf = cflist_mask(cfg_.sub_band);
        body.insert(body.end(), cf.begin(), cf.end());
    }
    Bytes signed_part{0x20};
    signed_part.insert(signed_part.end(), body.begin(), body.end());
    const Block mic = cmac(*app_key, signed_part);
    Bytes plain = body;
    plain.insert(plain.end(), mic.begin(), mic.begin() + 4);
    Bytes accept{0x20};
    for (std::size_t i = 0; i < plain.size(); i += 16) {
        const Block b = aes_decrypt(*app_key, ByteView(plain).subspan(i, 16));
        accept.insert(accept.end(), b.begin(), b.end());
    }
    Block kin{};
    std::copy(app_nonce.begin(), app_nonce.end(), kin.begin() + 1);
    kin[7] = p[17];
    kin[8] = p[18];
    kin[0] = 0x01;
    const Block nwk = aes_encrypt(*app_key, kin);
    kin[0] = 0x02;
    const Block app = aes_encrypt(*app_key, kin);

    NetSession s;
    s.dev_addr = addr_text;
    s.nwk_skey = hex_pairs(nwk);
    s.app_skey = hex_pairs(app);
    std::erase(s.nwk_skey, ' ');
    std::erase(s.app_skey, ' ');
    s.joined = now();
    s.nonces = std::move(nonces);
    remember_nonce(s.nonces, nonce);
    {
        std::lock_guard lk(mu_);
        sessions_.put(dev_eui, std::move(s));
        // The session holds them all now.
        std::erase_if(spent_, [&](const auto& e) { return e.first == dev_eui; });
        kept_guards_.erase(dev_eui);
        ++stats_.joins;
    }
    // Recorded before it goes on air: a copy of this request is known after any loss of the file.
    // The saver records it, before the write the accept waits for: the receive thread does not
    // wait for the owner's disk.
    if (opts_.on_join) record_join({name, dev_eui, nonce, addr_text, gw});
    // Before the accept goes out through it: the gateway that heard the request keeps its place.
    prove(gw, "join:" + dev_eui + "/" + nonce, true, now());
    // On disk before on air: the accept goes out once the saver has written the new session.
    // An accept that could not go out is told with one fixed suffix, whatever the cause.
    const bool sent = send(gw, accept, rx, 5, nullptr, true);
    event("join",
          name + " joined (DevAddr " + addr_text + ")" +
              (sent ? "" : " - but the gateway has no downlink path yet (PULL_DATA not received)"),
          {{"name", name}});
}

}  // namespace tollamere::lorawan
