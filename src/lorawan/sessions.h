// The network server's LoRaWAN sessions and the file "lorawan_sessions.json" through which they
// outlive the program. One NetSession per device: its address, session keys, frame counters,
// the DevNonces of its joins, a few facts about its latest uplink and the application downlinks
// waiting for it. NetServer owns the map; SessionFile reads and writes it.
//
// At rest the session keys are kept in the secrets-at-rest form of core::SecretBox ("enc1:...")
// when the server was given a box; clear-text keys in an older file are still read. The file is
// created 0600 and replaced whole through "<name>.tmp". Each entry is checked on load; one that
// cannot be used (malformed, or sealed with a key this PC does not have) is left out of the map
// with one log line (its keys never appear in it) and written back as it stands, so that a
// start without the right key loses nothing. Fields this program does not know are kept and
// written back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/secret_box.h"
#include "lorawan/aes.h"
#include "lorawan/frame_crypto.h"

namespace tollamere::lorawan {

inline constexpr std::string_view SESSIONS_FILE = "lorawan_sessions.json";
inline constexpr std::size_t kMaxQueue = 8;
inline constexpr std::size_t kMaxNonces = 200;
// Frames (counter and MIC) of an ABP session remembered to refuse a replay after the device's
// counter restarted.
inline constexpr std::size_t kMaxAcceptedFrames = 128;
// An ABP device restarts its counter at power-up: a counter far below the last one is taken as a
// restart only below this. Frames accepted below it stay remembered first (kMaxAcceptedFrames),
// since they are the ones a restart would let through again.
inline constexpr std::uint32_t kAbpRestartBelow = 64;

struct QueuedDownlink {
    int port = 0;
    Bytes payload;
};

struct NetSession {
    std::string dev_addr;  // 8 upper-case hex digits
    std::string nwk_skey;  // hex text, in the clear in memory only
    std::string app_skey;
    std::int64_t fcnt_up = -1;  // -1: no uplink accepted yet
    std::int64_t fcnt_down = 0;
    std::optional<double> joined;  // OTAA only
    std::vector<std::string> nonces;
    std::optional<bool> confirmed;
    std::optional<double> time_sync;
    std::vector<QueuedDownlink> queue;  // memory only
    // ABP: recently accepted frames as (32-bit counter, MIC).
    std::vector<std::pair<std::uint32_t, Mic>> accepted;
    core::Json extra = core::Json::object();  // fields of the file this program does not know
};

// Map from map key (upper-case DevEUI, or "abp:" + DevAddr) to session, in first-entered order:
// a replaced record keeps its key's place.
class SessionMap {
public:
    NetSession* find(const std::string& key);
    const NetSession* find(const std::string& key) const;
    // Inserts or replaces; returns the stored record.
    NetSession& put(const std::string& key, NetSession s);
    bool erase(const std::string& key);
    std::size_t size() const { return items_.size(); }
    const std::vector<std::pair<std::string, NetSession>>& items() const { return items_; }
    // Keys of the sessions whose dev_addr is `addr`, in map order.
    std::vector<std::string> keys_with_addr(const std::string& addr) const;
    // Every dev_addr in use except that of `except_key`.
    bool addr_in_use(const std::string& addr, const std::string& except_key) const;
    // Call after changing a record's dev_addr in place.
    void reindex();

private:
    std::vector<std::pair<std::string, NetSession>> items_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_multimap<std::string, std::string> by_addr_;
};

class SessionFile {
public:
    using LogFn = std::function<void(std::string_view)>;
    // An empty `path` keeps nothing on disk (tests, fuzzing). Without a box, keys are written in
    // the clear.
    SessionFile(std::filesystem::path path, std::shared_ptr<const core::SecretBox> box, LogFn log);

    // The sessions in the file; an empty map when it is missing. A file that is not one JSON
    // object is set aside as "<name>.bad-<time>" with one log line (core::jload) and gives an
    // empty map. An entry that cannot be used is kept aside (unusable()). Never throws.
    SessionMap load() const;
    // Writes every session, then each entry kept aside by load() whose key no session has
    // taken since (the device joined again, or an ABP device's next uplink made its session
    // from the device list), unchanged. Throws std::exception on any failure; the old file
    // then stays.
    void save(const SessionMap& sessions) const;

    // An entry of the file that load() could not use: its map key and why.
    struct Unusable {
        std::string key;
        std::string why;
    };
    // Those still kept aside, in file order: the ones no session of `sessions` has replaced.
    std::vector<Unusable> unusable(const SessionMap& sessions) const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::string protect(const std::string& clear) const;

    std::filesystem::path path_;
    std::shared_ptr<const core::SecretBox> box_;
    LogFn log_;
    mutable std::mutex mu_;  // one save at a time; guards cache_
    // Protected form of each clear key text written last time, so a save does not encrypt a
    // thousand unchanged keys again.
    mutable std::unordered_map<std::string, std::string> cache_;
    // The entries load() could not use, as the file held them, with the reason.
    struct Kept {
        std::string key;
        core::Json entry;
        std::string why;
    };
    // Its own lock, never held across a write: the status reads it under the server's lock.
    mutable std::mutex kept_mu_;
    mutable std::vector<Kept> kept_;  // load() fills it
};

// The record as it appears in the file (keys as given), and back. from_json throws
// std::invalid_argument with a sentence that never quotes a key.
core::Json session_to_json(const NetSession& s, const std::string& nwk_text,
                           const std::string& app_text);
NetSession session_from_json(const core::Json& j);

}  // namespace tollamere::lorawan
