// The network server's LoRaWAN sessions and the file "lorawan_sessions.json" through which they
// outlive the program. One NetSession per device: its address, session keys, frame counters,
// the DevNonces of its joins, a few facts about its latest uplink and the application downlinks
// waiting for it. NetServer owns the map; SessionFile reads and writes it.
//
// At rest the session keys are kept in the secrets-at-rest form of core::SecretBox ("enc1:...")
// when the server was given a box; clear-text keys in an older file are still read. An ABP
// session's keys are not written at all: they come from the sensor list at every uplink. The
// file is created 0600 and replaced whole through "<name>.tmp". Each entry is checked on load;
// one that cannot be used (malformed, or sealed with a key this PC does not have) is left out of
// the map with one log line (its keys never appear in it) and written back as it stands, so that
// a start without the right key loses nothing; what of it reads field by field (its counters,
// DevNonces, position) still serves the replay guard (kept_guards). Fields this program does not
// know are kept and written back. The DevNonces of a device without a session (forgotten, or its
// entry lost) are kept as an entry of their own, "nonces:<DevEUI>":{"nonces":[...],"jpos":N}.
// A configured device never heard has an entry too once a start looked for its records (an ABP
// session without uplinks, or an OTAA device's empty "nonces:" list): a device without one is
// a lost entry, whose records a start looks for in the whole journal.
//
// The file is one JSON object with one session a line, so that a thousand sessions stay small
// (it is rewritten often and the gateway box runs from an SD card):
//   {
//   "abp:26011BDA":{"dev_addr":"26011BDA","fcnt_up":5300,"fcnt_down":128,"early":[...]},
//   "70B3D57ED0000001":{"dev_addr":"...","nwk_skey":"enc1:...",...}
//   }
// Each entry is its JSON value written without blanks, ASCII only (session_file_text), so an
// entry carried as a value (one whose keys cannot be opened here) comes back byte for byte.
// Older files (one member a line) are read as well.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// The DevNonces remembered a device (its session's, or kept after its session was forgotten or
// lost): a copy of any of its last kMaxNonces join requests is refused.
inline constexpr std::size_t kMaxNonces = 1000;
// Devices whose DevNonces are kept without a session (forgotten, or their entry lost).
inline constexpr std::size_t kMaxSpentDevices = 2000;
// Map key prefix of those entries in the session file ("nonces:" + DevEUI).
inline constexpr std::string_view kSpentPrefix = "nonces:";
// An ABP device restarts its counter at power-up: a counter far below the last one is taken as a
// restart only below this. The frames accepted below it are the ones a restart would let through
// again, so their MICs are remembered (NetSession::early).
inline constexpr std::uint32_t kAbpRestartBelow = 64;
// After a restart, a frame above the new run's counter but within the previous run's counters
// moves the counter only this far: further is a captured frame of the previous run.
inline constexpr std::int64_t kAbpPriorRunStep = 1000;
// Downlink counters taken ahead in the file: a downlink needs a write before it goes on air only
// once in this many (a restart then goes on from the reserved value, a gap the device accepts).
inline constexpr std::int64_t kDownlinkReserve = 128;
// The runs of an ABP device whose early MIC prints are remembered besides the current one: a
// captured early frame of any of them is refused, however often the device restarted since.
inline constexpr std::size_t kEarlyRunsKept = 3;
using EarlyPrints = std::array<std::uint16_t, kAbpRestartBelow>;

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
    // ABP: for each counter below kAbpRestartBelow, the MIC fingerprint (mic_print) of the
    // frame the current run accepted with it; 0 for none. In the file as "early", trailing zeros
    // cut.
    EarlyPrints early{};
    // ABP: the same for the runs before the current one, newest first, at most kEarlyRunsKept.
    // In the file as "early_prev", each run as hex text (four digits a counter).
    std::vector<EarlyPrints> early_prev;
    // ABP, after a counter restart: the previous run's last counter (-1: none), so a captured
    // frame of that run cannot carry the new run's counter up into it. In the file as
    // "prior_top" when set.
    std::int64_t prior_top = -1;
    // The downlink counter the file holds (kDownlinkReserve ahead of fcnt_down when last
    // raised); the file's "fcnt_down" is this value. Never below fcnt_down.
    std::int64_t down_reserved = 0;
    // The downlink counter that the file on disk holds (memory only): a downlink whose counter
    // is not below it goes on air only after a write that holds a higher one.
    std::int64_t down_saved = 0;
    // How far the file's entry reflects the owner's record of accepted uplinks (its journal's
    // sequence number when the entry was written; -1: not known, an older file). In the file as
    // "jpos". A start takes in only what was recorded after it; an entry without it is read as
    // lost (its records taken from the record's start).
    std::int64_t jpos = -1;
    // ABP, when the downlink counter was lost (its line of a damaged file unreadable, and no
    // record of its downlinks at hand): the check value (key_check) of the NwkSKey it was lost
    // under. No downlink goes to the device while its keys are those: a counter could go on air
    // twice under them. In the file as "down_held".
    std::string down_held;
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
    // Whether the last load() found a file it could not read as a whole and set it aside (its
    // readable entries were still taken, line by line).
    bool set_aside() const { return set_aside_; }
    // Whether the last load() found no file at all.
    bool missing() const { return missing_; }
    // What the replay guard can still read of each entry kept aside (its counters, DevNonces,
    // position), field by field: an entry kept unopened or with one unusable field still tells
    // which join requests and counters were taken. None for an entry that shows nothing.
    std::vector<std::pair<std::string, NetSession>> kept_guards() const;
    // Whether some entry of the last load() showed nothing of its counters, or was rebuilt
    // without some of them.
    bool lost_entries() const;
    // Whether the last load() rebuilt this entry without some of its counters, or found it
    // without them (no "fcnt_up" or "fcnt_down": an edit).
    bool partial(const std::string& key) const;
    // The DevNonces kept without a session ("nonces:" entries), by upper-case DevEUI, as the
    // last load() found them.
    std::vector<std::pair<std::string, std::vector<std::string>>> spent() const;
    // How far the "nonces:" entry of this DevEUI reflects the owner's record, as the last load()
    // found it (its "jpos"; -1: none, or no such entry). An entry with no DevNonces at all says
    // that the device had not joined up to there.
    std::int64_t spent_position(const std::string& eui) const;
    // save() with the DevNonces kept without a session as well, each such entry with the
    // position `spent_jpos` (none when below 0).
    void save(const SessionMap& sessions,
              const std::vector<std::pair<std::string, std::vector<std::string>>>& spent,
              std::int64_t spent_jpos = -1) const;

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
        std::optional<NetSession> guard;  // what the replay guard can read of it
    };
    // Its own lock, never held across a write: the status reads it under the server's lock.
    mutable std::mutex kept_mu_;
    mutable std::vector<Kept> kept_;  // load() fills it
    mutable bool set_aside_ = false;   // load() sets it
    mutable bool missing_ = false;     // load() sets it
    mutable std::set<std::string> partial_;  // load() fills it
    mutable std::vector<std::pair<std::string, std::vector<std::string>>> spent_;  // load() fills it
    mutable std::unordered_map<std::string, std::int64_t> spent_pos_;            // load() fills it
};

// The record as it appears in the file (keys as given; an ABP session's are left out), and back.
// from_json throws std::invalid_argument with a sentence that never quotes a key.
core::Json session_to_json(const NetSession& s, const std::string& nwk_text,
                           const std::string& app_text);
NetSession session_from_json(const core::Json& j);
// What can still be read of an entry that session_from_json refuses: each field that reads on
// its own (counters, DevNonces, replay memory, position); dev_addr from an ABP map key when its
// own is unusable. None when nothing of its counters or DevNonces reads.
// `whole` (when given) tells whether every counter the entry holds (fcnt_up, fcnt_down, jpos)
// read.
std::optional<NetSession> salvage_session(const std::string& key, const core::Json& j,
                                          bool* whole = nullptr);
// Adds `nonce` to `list` unless it is there; keeps the newest kMaxNonces.
void remember_nonce(std::vector<std::string>& list, const std::string& nonce);

// The ABP counter rule without the replay memory: what a frame with the 32-bit counter `fcnt`
// would do to session `s`. The caller checks a frame that would advance or restart the counter
// against `early` when fcnt is below kAbpRestartBelow.
enum class AbpCounter {
    advance,    // above the last counter
    restart,    // near 0, far below the last counter: the device was powered up again
    old,        // just below the last counter (within 1000)
    far,        // far below the last counter, but too high for a restart
    prior_run,  // after a restart, a jump into the previous run's counters
};
AbpCounter judge_abp_counter(const NetSession& s, std::uint32_t fcnt);
// Takes an accepted frame's counter into `s` (an ABP session); `print` is its mic_print, 0 when
// not known (the counter comes from a record of an accepted frame).
void take_abp_counter(NetSession& s, std::uint32_t fcnt, AbpCounter verdict, std::uint16_t print);
// Whether an early frame (fcnt below kAbpRestartBelow) with this print was accepted before, in
// the current run or one of the remembered earlier ones.
bool early_seen(const NetSession& s, std::uint32_t fcnt, std::uint16_t print);

// The session file's text for these entries (map key, the entry's JSON value), in their order.
std::string session_file_text(const std::vector<std::pair<std::string, core::Json>>& entries);

// A key's check value: the first three bytes of the AES encryption of a zero block, as hex text.
// It tells two keys apart without telling anything of either. Empty for text that is no key.
std::string key_check(const std::string& key_hex);

// What the replay memory keeps of a MIC: its first two bytes, never 0.
std::uint16_t mic_print(const Mic& m);

}  // namespace tollamere::lorawan
