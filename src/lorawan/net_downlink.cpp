/*
 * Turns a verified uplink into at most one answer frame and keeps the downlinks waiting for a
 * device. The uplink path calls answer, which gathers the replies to MAC commands, takes the
 * oldest queued downlink and passes both to ack; ack builds, encrypts and signs the frame, and
 * send schedules it relative to the uplink's reception. Queue and forget change a session from
 * outside that path. Sessions and gateway records are read and changed under mu_, but the lock is
 * dropped between steps, so a session is looked up again by key each time and may have gone.
 */
#include "lorawan/net_server.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/error.h"
#include "lorawan/channel_plan.h"

#include "lorawan/net_server_internal.h"

// Downlinks: MAC command answers, the acknowledgement / queued-downlink frame, the PULL_RESP to
// the gateway, and the per-device downlink queue.

namespace tollamere::lorawan {

using detail::put_le32;
using detail::upper;

namespace {

constexpr const char* kNoPath = "the gateway has no downlink path yet (PULL_DATA not received)";

}  // namespace

// Walks the commands back to back and returns one complete answer, CID first, for each 0x0D and
// 0x02 in the order met. The other known CIDs are only stepped over. A command cut short at the
// end moves the index past the data, which ends the loop.
std::vector<Bytes> NetServer::mac_answers(ByteView cmds, std::optional<double> lsnr,
                                          double rx_time) {
    // Payload length after the CID of each uplink MAC command we know.
    auto payload_len = [](std::uint8_t cid) -> int {
        switch (cid) {
            case 0x02: case 0x04: case 0x08: case 0x09: case 0x0D: return 0;
            case 0x03: case 0x05: case 0x07: case 0x0A: return 1;
            case 0x06: return 2;
            default: return -1;
        }
    };
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i < cmds.size()) {
        const std::uint8_t cid = cmds[i];
        const int len = payload_len(cid);
        // Without a known length the start of the next command can't be found, so everything after
        // an unknown CID is left unread; answers already made are kept.
        if (len < 0) break;
        if (cid == 0x0D) {
            const double gps = rx_time - 315964800.0 + 18.0;
            const double secs = std::floor(gps);
            const auto s32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs) & 0xFFFFFFFFu);
            // The fraction goes out in steps of 1/256 second: half a second gives 128.
            const auto frac = static_cast<std::uint8_t>(static_cast<int>((gps - secs) * 256) & 0xFF);
            out.push_back({0x0D, static_cast<std::uint8_t>(s32), static_cast<std::uint8_t>(s32 >> 8),
                           static_cast<std::uint8_t>(s32 >> 16), static_cast<std::uint8_t>(s32 >> 24),
                           frac});
        } else if (cid == 0x02) {
            const double snr = lsnr.value_or(0.0);
            // An SNR of -7.5 gives 12.5, which the default rounding mode takes to the even
            // neighbour, 12. Anything below -20 ends at 0, and a missing SNR counts as 0 and gives
            // 20.
            double margin = std::nearbyint(snr + 20.0);
            margin = std::clamp(margin, 0.0, 254.0);
            out.push_back({0x02, static_cast<std::uint8_t>(margin), 1});
        }
        i += 1 + static_cast<std::size_t>(len);
    }
    return out;
}

void NetServer::answer(const std::string& key, const std::string& name, std::uint32_t addr,
                       const pf::RxPacket& rx, const std::string& gw, bool confirmed,
                       bool adr_ack_req, ByteView fopts, std::optional<int> port,
                       const Bytes& payload, double t) {
    Bytes cmds(fopts.begin(), fopts.end());
    // On FPort 0 the payload itself holds MAC commands; they are answered after those from the
    // options field.
    if (port && *port == 0) cmds.insert(cmds.end(), payload.begin(), payload.end());
    const auto answers = mac_answers(cmds, rx.lsnr, t);
    // Only whole answers travel: a cut one would be read as a different command.
    Bytes fopts_out;
    bool has_time = false;
    for (const auto& a : answers) {
        // The options length has four bits in the frame header, hence 15 bytes at most. Two 6-byte
        // time answers and one 3-byte link answer just fit; the first answer that doesn't fit
        // drops itself and all after it.
        if (fopts_out.size() + a.size() > 15) break;
        fopts_out.insert(fopts_out.end(), a.begin(), a.end());
        has_time = has_time || a[0] == 0x0D;
    }

    std::optional<QueuedDownlink> q;
    {
        std::lock_guard lk(mu_);
        NetSession* s = sessions_.find(key);
        if (s && !s->queue.empty()) {
            // The entry leaves the queue before the attempt because ack takes mu_ itself; a failed
            // attempt puts it back at the front.
            q = std::move(s->queue.front());
            s->queue.erase(s->queue.begin());
        }
    }
    bool sent = false;
    if (q) {
        Bytes pl = q->payload;
        // A queued payload of the single byte 0x30 is a request to send the time, filled in only
        // now. The queue entry keeps its one-byte form, so a retry after a failure carries a fresh
        // time, not a stale one. The seconds go high byte first, unlike in the MAC time answer.
        if (pl == Bytes{0x30}) {
            const auto secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now()) + 1);
            pl = {0x30, static_cast<std::uint8_t>(secs >> 24), static_cast<std::uint8_t>(secs >> 16),
                  static_cast<std::uint8_t>(secs >> 8), static_cast<std::uint8_t>(secs), 0x00};
        }
        std::string why;
        try {
            sent = ack(key, addr, rx, gw, confirmed, q->port, pl, fopts_out, &why);
        } catch (const std::exception& e) {
            why = std::string("it could not be built (") + e.what() + ")";
        }
        if (sent) {
            event("info", name + ": sent downlink " + hex_pairs(pl) + " on FPort " +
                              std::to_string(q->port));
        } else {
            {
                std::lock_guard lk(mu_);
                if (NetSession* s = sessions_.find(key)) {
                    s->queue.insert(s->queue.begin(), std::move(*q));
                    // A new downlink may have been queued while this one was out. If that makes
                    // the queue too long, the last entry gives way and the one that failed keeps
                    // its turn.
                    if (s->queue.size() > kMaxQueue) s->queue.pop_back();
                }
            }
            event("error", name + ": downlink " + hex_pairs(pl) + " on FPort " +
                               std::to_string(q ? q->port : 0) + " not sent - " + why +
                               "; it stays queued for the next uplink");
        }
    } else if (confirmed || adr_ack_req || !answers.empty()) {
        std::string why;
        try {
            sent = ack(key, addr, rx, gw, confirmed, std::nullopt, {}, fopts_out, &why);
        } catch (const std::exception& e) {
            // The uplink itself is sound: it is still handed over below.
            event("error", name + ": the answer to an uplink could not be sent: " + e.what());
        }
    }
    // Counts only if the time answer fitted in the options and the frame was passed on for
    // sending.
    if (sent && has_time) {
        std::lock_guard lk(mu_);
        if (NetSession* s = sessions_.find(key)) s->time_sync = t;
    }
}

// Builds one downlink under the session's next counter and hands it to send. Returns false with a
// reason in why if the session is held or send refuses, and throws if the frame can't be built;
// the throws here all come before the counter is advanced, so such a failure uses none up.
bool NetServer::ack(const std::string& key, std::uint32_t devaddr, const pf::RxPacket& rx,
                    const std::string& gw, bool confirmed, std::optional<int> port,
                    ByteView payload, ByteView fopts, std::string* why) {
    std::string nwk_text, app_text;
    std::int64_t fc = 0;
    bool reserve = false;
    bool held = false, tell = false;
    {
        std::lock_guard lk(mu_);
        NetSession* s = sessions_.find(key);
        if (!s) throw std::runtime_error("the session is gone");
        nwk_text = s->nwk_skey;
        app_text = s->app_skey;
        if (!s->down_held.empty()) {
            // Given new keys, the device counts downlinks afresh: nothing sent under the old
            // ones can be repeated under these.
            if (key_check(nwk_text) != s->down_held) {
                s->down_held.clear();
            } else {
                held = true;
                // The insert succeeds only the first time for a key, so the event is raised once
                // and not at every uplink.
                tell = held_told_.insert(key).second;
            }
        }
        fc = s->fcnt_down;
        // A restart must never use this counter again: the file holds counters taken ahead, and
        // a downlink whose counter the file on disk does not cover waits for the next write.
        // What is on disk counts, not what was reserved in memory: a reserve raised for a
        // downlink that then could not be sent was never written.
        if (fc + 1 > s->down_reserved && fc <= 0xFFFFFFFFll)
            s->down_reserved = std::min<std::int64_t>(fc + 1 + kDownlinkReserve, 0x100000000ll);
        // Counters below down_saved are covered by the file. With down_saved at 100, counter 99
        // may go out at once, while 100 has to wait for the write.
        reserve = fc >= s->down_saved;
    }
    if (held) {
        const std::string text =
            "its downlink counter was lost with a damaged " + std::string(SESSIONS_FILE) +
            " (the copy set aside keeps it): no downlink goes to it until it has new session "
            "keys (ABP), so that none repeats a counter";
        if (tell) event("error", "DevAddr " + devaddr_text(devaddr) + ": " + text);
        if (why) *why = text;
        return false;
    }
    const auto nwk = hexkey(nwk_text);
    if (!nwk || nwk->empty()) throw std::runtime_error("the session has no NwkSKey");
    if (fc > 0xFFFFFFFFll) throw std::runtime_error("the downlink counter is exhausted");
    const std::size_t n = std::min<std::size_t>(fopts.size(), 15);
    Bytes f{0x60};
    put_le32(f, devaddr);
    f.push_back(static_cast<std::uint8_t>((confirmed ? 0x20 : 0) | n));
    // Only the low 16 bits travel: counter 65538 is sent as 02 00. The cipher and the MIC below
    // take the full counter, which the device has to rebuild.
    f.push_back(static_cast<std::uint8_t>(fc & 0xFF));
    f.push_back(static_cast<std::uint8_t>((fc >> 8) & 0xFF));
    f.insert(f.end(), fopts.begin(), fopts.begin() + static_cast<std::ptrdiff_t>(n));
    // Without a port, or with port 0, the frame ends after the options and any payload passed in
    // is not sent.
    if (port && *port != 0) {
        f.push_back(static_cast<std::uint8_t>(*port));
        if (!payload.empty()) {
            const auto app = hexkey(app_text);
            if (!app || app->empty()) throw std::runtime_error("the session has no AppSKey");
            const Bytes enc = crypt_payload(*app, devaddr, static_cast<std::uint64_t>(fc), false, payload);
            f.insert(f.end(), enc.begin(), enc.end());
        }
    }
    if (f.size() > kMaxMicMessage) throw std::runtime_error("the downlink is too long");
    // The MIC covers the payload as enciphered, so it has to be computed after encryption and over
    // the finished header.
    const Mic m = mic_data(*nwk, devaddr, static_cast<std::uint64_t>(fc), false, f);
    f.insert(f.end(), m.begin(), m.end());
    {
        std::lock_guard lk(mu_);
        // The counter is spent before sending is tried. If send then refuses, the number is
        // skipped, which is harmless, whereas reusing it for another payload would repeat the key
        // stream.
        if (NetSession* s = sessions_.find(key)) s->fcnt_down = fc + 1;
    }
    return send(gw, f, rx, 1, why, reserve);
}

// Wraps the frame in a PULL_RESP for the gateway that heard the uplink, timed delay_s seconds
// after reception. True means the datagram was passed on, possibly still waiting for the session
// file to be written, not that it went on air.
bool NetServer::send(const std::string& gw, ByteView phy, const pf::RxPacket& rx, int delay_s,
                     std::string* why, bool after_save) {
    std::optional<UdpAddr> to;
    {
        std::lock_guard lk(mu_);
        if (auto it = gw_index_.find(gw); it != gw_index_.end()) to = gateways_[it->second].second.pull;
        if (!to) ++stats_.tx_err;
    }
    if (!to) {
        if (why) *why = kNoPath;
        return false;
    }
    const auto r = rx.freq ? rx1(cfg_.region, *rx.freq, rx.datr.value_or("")) : std::nullopt;
    if (!r) {
        if (why) *why = "the uplink frequency is outside the channel plan";
        return false;
    }
    if (!rx.tmst) {
        if (why) *why = "the gateway gave no reception time (tmst)";
        return false;
    }
    // The gateway's microsecond clock has 32 bits and wraps, so the sum must wrap with it:
    // 4294967000 plus one second becomes 999704.
    const auto tmst = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(*rx.tmst) + static_cast<std::uint64_t>(delay_s) * 1000000u) &
        0xFFFFFFFFu);
    tok_ = static_cast<std::uint16_t>(tok_ + 1);
    Bytes dg = pf::pull_resp(tok_, {tmst, r->freq_mhz, cfg_.tx_power, r->datr}, phy);
    if (after_save)
        send_after_save(*to, std::move(dg));
    else
        transmit(*to, dg);
    std::lock_guard lk(mu_);
    if (auto it = gw_index_.find(gw); it != gw_index_.end()) ++gateways_[it->second].second.tx;
    ++stats_.tx;
    return true;
}

// Adds a downlink for a joined device and returns the new queue length. It replaces waiting
// entries of the same kind, and throws a ValidationError for a bad port, size or device.
int NetServer::queue(std::string_view dev_eui, int port, Bytes payload) {
    if (port < 1 || port > 223)
        throw core::ValidationError("the FPort of a downlink must be between 1 and 223");
    if (payload.size() > 222)
        throw core::ValidationError("a downlink carries at most 222 bytes");
    const std::string key = upper(dev_eui);
    std::lock_guard lk(mu_);
    NetSession* s = sessions_.find(key);
    // ABP sessions are stored under a lower-case "abp:" prefix, which upper-casing turns into
    // "ABP:"; such a key is refused here.
    if (key.starts_with("ABP:") || !s || s->dev_addr.empty())
        throw core::ValidationError("the sensor has not joined yet");
    // Two downlinks are of the same kind if their first payload bytes match or both are empty; the
    // port plays no part.
    auto same = [&](const QueuedDownlink& q) {
        if (q.payload.empty() || payload.empty()) return q.payload.empty() == payload.empty();
        return q.payload[0] == payload[0];
    };
    std::vector<QueuedDownlink> kept;
    // Keeps the oldest entries and leaves one place for the new one, so a full queue loses its
    // latest entry. The new payload is moved only after this loop, because the comparison still
    // reads it.
    for (auto& q : s->queue)
        if (!same(q) && kept.size() < kMaxQueue - 1) kept.push_back(std::move(q));
    kept.push_back(QueuedDownlink{port, std::move(payload)});
    s->queue = std::move(kept);
    return static_cast<int>(s->queue.size());
}

void NetServer::forget(std::string_view dev_eui) {
    const std::string key = upper(dev_eui);
    {
        std::lock_guard lk(mu_);
        if (!key.starts_with("ABP:")) {
            // The session goes, its DevNonces stay: an old join request is no new join.
            if (const NetSession* s = sessions_.find(key)) {
                // The nonces are copied and recorded before the erase, which destroys the session
                // holding them.
                const std::vector<std::string> nonces = s->nonces;
                spend_locked(key, nonces);
            }
            sessions_.erase(key);
        }
    }
    save_sessions(true);
}

}  // namespace tollamere::lorawan
