#include "lorawan/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/file_text.h"
#include "core/state_file.h"

namespace tollamere::lorawan {

namespace {

bool is_hex_text(const std::string& s, std::size_t len) {
    if (s.size() != len) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<std::int64_t> integer(const core::Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0x7FFFFFFFFFFFFFFFull)
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

// The known fields, in the order the file keeps them.
// "accepted" is the replay memory of older files ("counter:MIC" texts), read into `early`.
constexpr std::string_view kKnown[] = {"dev_addr",  "nwk_skey",   "app_skey",  "fcnt_up",
                                       "fcnt_down", "joined",     "nonces",    "confirmed",
                                       "time_sync", "early",      "prior_top", "accepted",
                                       "early_prev", "jpos",      "down_held"};

constexpr char kHexDigits[] = "0123456789abcdef";

// One run's early prints as hex text, four digits a counter, trailing empty counters cut.
std::string early_hex(const EarlyPrints& e) {
    std::size_t used = e.size();
    while (used > 0 && e[used - 1] == 0) --used;
    std::string out;
    out.reserve(used * 4);
    for (std::size_t i = 0; i < used; ++i)
        for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(e[i] >> shift) & 15];
    return out;
}

// The reverse; none for text that is not such a run.
std::optional<EarlyPrints> early_from_hex(const std::string& t) {
    std::optional<Bytes> b;
    try {
        b = hexkey(t);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (!b || b->size() % 2 != 0 || b->size() / 2 > kAbpRestartBelow) return std::nullopt;
    EarlyPrints e{};
    for (std::size_t i = 0; i < b->size() / 2; ++i)
        e[i] = static_cast<std::uint16_t>((*b)[2 * i] << 8 | (*b)[2 * i + 1]);
    return e;
}

bool any_print(const EarlyPrints& e) {
    for (auto v : e)
        if (v != 0) return true;
    return false;
}

std::string detail_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool known_field(const std::string& k) {
    for (auto f : kKnown)
        if (f == k) return true;
    return false;
}

}  // namespace

NetSession* SessionMap::find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

const NetSession* SessionMap::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

NetSession& SessionMap::put(const std::string& key, NetSession s) {
    if (auto it = index_.find(key); it != index_.end()) {
        // The record keeps its key's place; only its address entry may move. The position is
        // read before anything changes the index.
        NetSession& slot = items_[it->second].second;
        if (slot.dev_addr != s.dev_addr) {
            auto [b, e] = by_addr_.equal_range(slot.dev_addr);
            for (auto a = b; a != e; ++a)
                if (a->second == key) {
                    by_addr_.erase(a);
                    break;
                }
            by_addr_.emplace(s.dev_addr, key);
        }
        slot = std::move(s);
        return slot;
    }
    index_.emplace(key, items_.size());
    by_addr_.emplace(s.dev_addr, key);
    items_.emplace_back(key, std::move(s));
    return items_.back().second;
}

bool SessionMap::erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
    reindex();
    return true;
}

void SessionMap::reindex() {
    index_.clear();
    by_addr_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        index_.emplace(items_[i].first, i);
        by_addr_.emplace(items_[i].second.dev_addr, items_[i].first);
    }
}

std::vector<std::string> SessionMap::keys_with_addr(const std::string& addr) const {
    std::vector<std::pair<std::size_t, std::string>> found;
    auto [b, e] = by_addr_.equal_range(addr);
    for (auto it = b; it != e; ++it) found.emplace_back(index_.at(it->second), it->second);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

bool SessionMap::addr_in_use(const std::string& addr, const std::string& except_key) const {
    auto [b, e] = by_addr_.equal_range(addr);
    for (auto it = b; it != e; ++it)
        if (it->second != except_key) return true;
    return false;
}

std::uint16_t mic_print(const Mic& m) {
    const auto v = static_cast<std::uint16_t>(m[0] | m[1] << 8);
    return v == 0 ? 1 : v;
}

AbpCounter judge_abp_counter(const NetSession& s, std::uint32_t fcnt) {
    const std::int64_t last = s.fcnt_up, fc = fcnt;
    if (fc > 0 && fc <= last && last - fc < 1000) return AbpCounter::old;
    if (fc <= last) return fcnt >= kAbpRestartBelow ? AbpCounter::far : AbpCounter::restart;
    // A captured frame of the run before a restart lies above the new run's counter; the new run
    // reaches those counters only step by step.
    if (s.prior_top > last && fc <= s.prior_top && fc - std::max<std::int64_t>(last, 0) > kAbpPriorRunStep)
        return AbpCounter::prior_run;
    return AbpCounter::advance;
}

void take_abp_counter(NetSession& s, std::uint32_t fcnt, AbpCounter verdict, std::uint16_t print) {
    if (verdict == AbpCounter::restart) {
        s.prior_top = std::max(s.prior_top, s.fcnt_up);
        // A new run: the prints of the one that ended are kept with the older ones, so a
        // captured early frame of it cannot pass for yet another restart.
        if (any_print(s.early)) {
            s.early_prev.insert(s.early_prev.begin(), s.early);
            if (s.early_prev.size() > kEarlyRunsKept) s.early_prev.resize(kEarlyRunsKept);
        }
        s.early = {};
    }
    s.fcnt_up = fcnt;
    if (s.prior_top >= 0 && s.fcnt_up >= s.prior_top) s.prior_top = -1;  // the new run passed it
    if (print != 0 && fcnt < kAbpRestartBelow) s.early[fcnt] = print;
}

std::string key_check(const std::string& key_hex) {
    const auto key = hexkey(key_hex);
    if (!key || key->size() != 16) return {};
    const Block zero{};
    const Block e = aes_encrypt(*key, zero);
    static constexpr char d[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 3; ++i) {
        out += d[e[i] >> 4];
        out += d[e[i] & 15];
    }
    return out;
}

bool early_seen(const NetSession& s, std::uint32_t fcnt, std::uint16_t print) {
    if (fcnt >= kAbpRestartBelow || print == 0) return false;
    if (s.early[fcnt] == print) return true;
    for (const EarlyPrints& run : s.early_prev)
        if (run[fcnt] == print) return true;
    return false;
}

core::Json session_to_json(const NetSession& s, const std::string& nwk_text,
                           const std::string& app_text) {
    core::Json j = core::Json::object();
    j["dev_addr"] = s.dev_addr;
    // An ABP session's keys are the sensor list's, copied in at every uplink.
    if (s.joined || !s.nonces.empty() || !nwk_text.empty() || !app_text.empty()) {
        j["nwk_skey"] = nwk_text;
        j["app_skey"] = app_text;
    }
    j["fcnt_up"] = s.fcnt_up;
    j["fcnt_down"] = std::max(s.fcnt_down, s.down_reserved);
    if (s.joined) j["joined"] = *s.joined;
    if (s.joined || !s.nonces.empty()) j["nonces"] = s.nonces;
    if (s.confirmed) j["confirmed"] = *s.confirmed;
    if (s.time_sync) j["time_sync"] = *s.time_sync;
    std::size_t used = s.early.size();
    while (used > 0 && s.early[used - 1] == 0) --used;
    if (used > 0) {
        core::Json a = core::Json::array();
        for (std::size_t i = 0; i < used; ++i) a.push_back(s.early[i]);
        j["early"] = std::move(a);
    }
    if (s.prior_top >= 0) j["prior_top"] = s.prior_top;
    if (!s.early_prev.empty()) {
        core::Json runs = core::Json::array();
        for (const EarlyPrints& run : s.early_prev) runs.push_back(early_hex(run));
        j["early_prev"] = std::move(runs);
    }
    if (s.jpos >= 0) j["jpos"] = s.jpos;
    if (!s.down_held.empty()) j["down_held"] = s.down_held;
    for (const auto& [k, v] : s.extra.items())
        if (!j.contains(k)) j[k] = v;
    return j;
}

NetSession session_from_json(const core::Json& j) {
    if (!j.is_object()) throw std::invalid_argument("the entry is not an object");
    NetSession s;
    auto text = [&](const char* k, bool required) -> std::string {
        auto it = j.find(k);
        if (it == j.end() || it->is_null()) {
            if (required) throw std::invalid_argument(std::string(k) + " is missing");
            return {};
        }
        if (!it->is_string()) throw std::invalid_argument(std::string(k) + " is not text");
        return it->get<std::string>();
    };
    s.dev_addr = text("dev_addr", true);
    if (!is_hex_text(s.dev_addr, 8)) throw std::invalid_argument("dev_addr is not 8 hex digits");
    for (char& c : s.dev_addr) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.nwk_skey = text("nwk_skey", false);
    s.app_skey = text("app_skey", false);
    if (auto it = j.find("fcnt_up"); it != j.end()) {
        auto v = integer(*it);
        if (!v || *v < -1 || *v > 0xFFFFFFFFll)
            throw std::invalid_argument("fcnt_up is not a frame counter");
        s.fcnt_up = *v;
    }
    if (auto it = j.find("fcnt_down"); it != j.end()) {
        auto v = integer(*it);
        if (!v || *v < 0 || *v > 0x100000000ll)
            throw std::invalid_argument("fcnt_down is not a frame counter");
        s.fcnt_down = *v;
        s.down_reserved = *v;
        s.down_saved = *v;
    }
    if (auto it = j.find("joined"); it != j.end() && !it->is_null()) {
        if (!it->is_number()) throw std::invalid_argument("joined is not a time");
        s.joined = it->get<double>();
    }
    if (auto it = j.find("nonces"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("nonces is not a list");
        for (const auto& n : *it) {
            if (!n.is_string() || n.get_ref<const std::string&>().size() != 4)
                throw std::invalid_argument("a DevNonce is not 4 hex digits");
            s.nonces.push_back(n.get<std::string>());
        }
        if (s.nonces.size() > kMaxNonces)
            s.nonces.erase(s.nonces.begin(),
                           s.nonces.end() - static_cast<std::ptrdiff_t>(kMaxNonces));
    }
    if (auto it = j.find("confirmed"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) throw std::invalid_argument("confirmed is not true or false");
        s.confirmed = it->get<bool>();
    }
    if (auto it = j.find("time_sync"); it != j.end() && !it->is_null()) {
        if (!it->is_number()) throw std::invalid_argument("time_sync is not a time");
        s.time_sync = it->get<double>();
    }
    // The replay memory is a safeguard, not the session: a damaged one is left out, not fatal.
    if (auto it = j.find("early"); it != j.end() && it->is_array()) {
        for (std::size_t i = 0; i < it->size() && i < s.early.size(); ++i) {
            const auto v = integer((*it)[i]);
            if (v && *v > 0 && *v <= 0xFFFF) s.early[i] = static_cast<std::uint16_t>(*v);
        }
    } else if (auto old = j.find("accepted"); old != j.end() && old->is_array()) {
        // Older files: "counter:MIC" texts, oldest first; only the early counters matter.
        for (const auto& a : *old) {
            if (!a.is_string()) continue;
            const std::string& t = a.get_ref<const std::string&>();
            const auto colon = t.find(':');
            if (colon == std::string::npos || colon == 0 || colon > 9 || t.size() - colon - 1 != 8)
                continue;
            std::uint64_t fc = 0;
            bool digits = true;
            for (std::size_t i = 0; i < colon; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(t[i]))) digits = false;
                fc = fc * 10 + static_cast<std::uint64_t>(t[i] - '0');
            }
            const auto m = hexkey(std::string_view(t).substr(colon + 1));
            if (!digits || fc >= kAbpRestartBelow || !m || m->size() != 4) continue;
            Mic mic{};
            std::copy(m->begin(), m->end(), mic.begin());
            s.early[fc] = mic_print(mic);
        }
    }
    if (auto it = j.find("prior_top"); it != j.end()) {
        const auto v = integer(*it);
        if (v && *v >= 0 && *v <= 0xFFFFFFFFll) s.prior_top = *v;
    }
    if (auto it = j.find("early_prev"); it != j.end() && it->is_array()) {
        for (const auto& run : *it) {
            if (s.early_prev.size() >= kEarlyRunsKept) break;
            if (!run.is_string()) continue;
            if (auto e = early_from_hex(run.get<std::string>())) s.early_prev.push_back(*e);
        }
    }
    if (auto it = j.find("jpos"); it != j.end()) {
        const auto v = integer(*it);
        if (v && *v >= 0) s.jpos = *v;
    }
    if (auto it = j.find("down_held"); it != j.end() && it->is_string())
        s.down_held = it->get<std::string>();
    for (const auto& [k, v] : j.items())
        if (!known_field(k)) s.extra[k] = v;
    return s;
}

std::optional<NetSession> salvage_session(const std::string& key, const core::Json& j,
                                          bool* whole) {
    if (whole) *whole = false;
    if (!j.is_object()) return std::nullopt;
    bool all_counters = true;
    std::string addr = "00000000";
    if (auto it = j.find("dev_addr"); it != j.end() && it->is_string() && is_hex_text(it->get<std::string>(), 8))
        addr = it->get<std::string>();
    else if (key.starts_with("abp:") && is_hex_text(key.substr(4), 8))
        addr = key.substr(4);
    // Each field is read on its own beside a sound address: the ones that read are kept.
    core::Json good = core::Json::object();
    good["dev_addr"] = addr;
    bool any = false;
    for (const auto& [k, v] : j.items()) {
        if (k == "dev_addr" || k == "nwk_skey" || k == "app_skey") continue;
        core::Json one = core::Json::object();
        one["dev_addr"] = addr;
        one[k] = v;
        try {
            (void)session_from_json(one);
        } catch (const std::exception&) {
            if (k == "fcnt_up" || k == "fcnt_down" || k == "jpos") all_counters = false;
            continue;
        }
        good[k] = v;
        any = any || k == "fcnt_up" || k == "fcnt_down" || k == "nonces" || k == "jpos";
    }
    if (!any) return std::nullopt;
    // A counter that does not read is not there: the entry then cannot say how far it goes.
    for (const char* k : {"fcnt_down", "jpos"})
        if (!good.contains(k)) all_counters = false;
    if (whole) *whole = all_counters;
    try {
        return session_from_json(good);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void remember_nonce(std::vector<std::string>& list, const std::string& nonce) {
    if (std::find(list.begin(), list.end(), nonce) != list.end()) return;
    list.push_back(nonce);
    if (list.size() > kMaxNonces)
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxNonces));
}

namespace {

// The DevNonces of a "nonces:" entry; none when it is not such an entry.
std::optional<std::vector<std::string>> spent_from_json(const core::Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("nonces");
    if (it == j.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& n : *it) {
        if (!n.is_string() || !is_hex_text(n.get<std::string>(), 4)) return std::nullopt;
        remember_nonce(out, n.get<std::string>());
    }
    return out;
}

// The entries of a session file that is not one JSON document as a whole, read line by line
// (each line `"key":{...}` with or without its trailing comma); `lines` counts the lines that
// looked like entries. A line that does not parse is left out.
core::Json entries_by_line(const std::filesystem::path& file, std::size_t& lines) {
    core::Json out = core::Json::object();
    const std::optional<std::string> read = core::read_file_text(file);
    if (!read) return out;
    const std::string& text = *read;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == ','))
            line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.size() < 2 || line.front() != '"') continue;
        ++lines;
        try {
            const core::Json one = core::parse_json("{" + std::string(line) + "}");
            if (!one.is_object() || one.size() != 1) continue;
            for (const auto& [k, v] : one.items())
                if (!out.contains(k)) out[k] = v;
        } catch (const std::exception&) {
        }
    }
    return out;
}

}  // namespace

SessionFile::SessionFile(std::filesystem::path path, std::shared_ptr<const core::SecretBox> box,
                         LogFn log)
    : path_(std::move(path)), box_(std::move(box)), log_(std::move(log)) {}

SessionMap SessionFile::load() const {
    SessionMap out;
    if (path_.empty()) return out;
    std::vector<Kept> kept;
    std::vector<std::pair<std::string, std::vector<std::string>>> spent;
    std::set<std::string> partial;
    std::error_code exists_ec;
    missing_ = !std::filesystem::exists(path_, exists_ec) && !exists_ec;
    // A file that is not one JSON object (a hand edit with a trailing comma, a torn copy) is set
    // aside with one log line, so the next save cannot overwrite the sessions it still holds.
    core::JsonLoadNote note;
    core::Json top = core::jload(path_, core::Json::object(), core::JsonKind::object, &note);
    set_aside_ = !note.reason.empty();
    // The file holds one entry a line: a damage (a trailing comma, a torn or edited line) costs
    // only the entries on the damaged lines. The rest are read from the copy set aside, so the
    // counters they hold (a downlink counter above all) are not taken again.
    if (set_aside_ && !note.aside_as.empty()) {
        std::size_t lines = 0;
        top = entries_by_line(path_.parent_path() / note.aside_as, lines);
        if (log_)
            log_("read " + std::to_string(top.size()) + " of the " + std::to_string(lines) +
                 " LoRaWAN session lines of " + note.aside_as + " one by one");
    }
    std::unordered_map<std::string, std::int64_t> spent_pos;
    for (const auto& [key, value] : top.items()) {
        if (std::string_view(key).starts_with(kSpentPrefix)) {
            if (auto n = spent_from_json(value)) {
                const std::string eui = detail_upper(key.substr(kSpentPrefix.size()));
                if (auto p = value.find("jpos"); p != value.end())
                    if (const auto v = integer(*p); v && *v >= 0) spent_pos[eui] = *v;
                spent.emplace_back(eui, std::move(*n));
                continue;
            }
        }
        try {
            NetSession s = session_from_json(value);
            // An ABP session's keys come from the sensor list at every uplink; what an older
            // file sealed for it is not needed, so a key from elsewhere cannot cost its counters.
            const bool abp = std::string_view(key).starts_with("abp:");
            // An ABP session is found by its map key: an address edited in its line to another
            // would leave it unreachable, its counters unused.
            if (abp && is_hex_text(key.substr(4), 8) && s.dev_addr != detail_upper(key.substr(4)))
                s.dev_addr = detail_upper(key.substr(4));
            for (std::string* k : {&s.nwk_skey, &s.app_skey}) {
                if (abp) k->clear();
                if (k->empty()) continue;
                std::optional<std::string> clear =
                    box_ ? box_->reveal(*k)
                         : (core::SecretBox::is_protected(*k) ? std::nullopt
                                                              : std::optional<std::string>(*k));
                if (!clear)
                    throw std::invalid_argument(
                        box_ ? "its session keys cannot be opened with " +
                                   box_->key_file().string() +
                                   " (sealed with another key: put back the key this data "
                                   "folder was used with)"
                             : std::string("its session keys are sealed and no key is set"));
                *k = std::move(*clear);
            }
            // A line without its counters (a hand edit) does not say how far it goes: the record
            // fills it in from its start, as for a lost line. (One without its position, an
            // older release's, holds its counters but is read as from its start too: jpos -1.)
            if (!value.contains("fcnt_up") || !value.contains("fcnt_down")) {
                s.jpos = -1;
                partial.insert(key);
            }
            out.put(key, std::move(s));
        } catch (const std::exception& e) {
            bool whole = false;
            std::optional<NetSession> guard = salvage_session(key, value, &whole);
            if (guard) {
                // An ABP session needs nothing but its counters and replay memory (the keys
                // come from the sensor list, the address from the map key): what still reads of
                // it becomes the device's session when it is next needed.
                guard->nwk_skey.clear();
                guard->app_skey.clear();
                // Without all its counters it says nothing of how far it goes: the record
                // fills it in from its start, as for a lost line.
                if (!whole) {
                    guard->jpos = -1;
                    partial.insert(key);
                }
            }
            if (log_)
                log_("skipped LoRaWAN session " + core::dump_api(core::Json(key)) + " in " +
                     path_.filename().string() + ": " + e.what() +
                     "; it stays in the file as it is");
            kept.push_back({key, value, e.what(), std::move(guard)});
        }
    }
    std::lock_guard lk(kept_mu_);
    kept_ = std::move(kept);
    spent_ = std::move(spent);
    spent_pos_ = std::move(spent_pos);
    partial_ = std::move(partial);
    return out;
}

std::int64_t SessionFile::spent_position(const std::string& eui) const {
    std::lock_guard lk(kept_mu_);
    const auto it = spent_pos_.find(eui);
    return it == spent_pos_.end() ? -1 : it->second;
}

std::vector<std::pair<std::string, NetSession>> SessionFile::kept_guards() const {
    std::vector<std::pair<std::string, NetSession>> out;
    std::lock_guard lk(kept_mu_);
    for (const auto& k : kept_)
        if (k.guard) out.emplace_back(k.key, *k.guard);
    return out;
}

bool SessionFile::partial(const std::string& key) const {
    std::lock_guard lk(kept_mu_);
    return partial_.count(key) > 0;
}

bool SessionFile::lost_entries() const {
    std::lock_guard lk(kept_mu_);
    if (!partial_.empty()) return true;
    for (const auto& k : kept_)
        if (!k.guard) return true;
    return false;
}

std::vector<std::pair<std::string, std::vector<std::string>>> SessionFile::spent() const {
    std::lock_guard lk(kept_mu_);
    return spent_;
}

std::vector<SessionFile::Unusable> SessionFile::unusable(const SessionMap& sessions) const {
    std::vector<Unusable> out;
    std::lock_guard lk(kept_mu_);
    for (const auto& k : kept_)
        if (!sessions.find(k.key)) out.push_back({k.key, k.why});
    return out;
}

std::string SessionFile::protect(const std::string& clear) const {
    if (!box_ || clear.empty()) return clear;
    auto it = cache_.find(clear);
    if (it != cache_.end()) return it->second;
    std::string p = box_->protect(clear);
    cache_.emplace(clear, p);
    return p;
}

void SessionFile::save(const SessionMap& sessions) const { save(sessions, {}); }

void SessionFile::save(const SessionMap& sessions,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& spent,
                       std::int64_t spent_jpos) const {
    if (path_.empty()) return;
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, core::Json>> entries;
    entries.reserve(sessions.size());
    std::unordered_map<std::string, std::string> used;
    for (const auto& [key, s] : sessions.items()) {
        const bool abp = key.starts_with("abp:");
        const std::string n = abp ? std::string() : protect(s.nwk_skey);
        const std::string a = abp ? std::string() : protect(s.app_skey);
        if (box_ && !abp) {
            used.emplace(s.nwk_skey, n);
            used.emplace(s.app_skey, a);
        }
        entries.emplace_back(key, session_to_json(s, n, a));
    }
    cache_ = std::move(used);  // forget keys no session holds any more
    for (const auto& [eui, nonces] : spent) {
        core::Json e = core::Json::object();
        e["nonces"] = nonces;
        if (spent_jpos >= 0) e["jpos"] = spent_jpos;
        entries.emplace_back(std::string(kSpentPrefix) + eui, std::move(e));
    }
    // What this PC could not use stays for the one that can (the right key put back), until a
    // session made here takes its key.
    std::unique_lock kl(kept_mu_);
    for (const auto& k : kept_)
        if (!sessions.find(k.key)) entries.emplace_back(k.key, k.entry);
    kl.unlock();
    // 0600 from the first byte: the file holds session keys (protected when a box is set).
    // Kept when it fails: the counters it holds are in effect, and reach the file as soon as the
    // folder takes a write, also when no uplink asks for one.
    core::save_text(path_, session_file_text(entries), 0600, core::SaveFailure::kept);
}

std::string session_file_text(const std::vector<std::pair<std::string, core::Json>>& entries) {
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += i ? ",\n" : "\n";
        // Without blanks and in ASCII: the file is rewritten often, and every byte of it is
        // written a thousand times over.
        out += core::Json(entries[i].first).dump(-1, ' ', true);
        out += ':';
        out += entries[i].second.dump(-1, ' ', true);
    }
    out += entries.empty() ? "}" : "\n}";
    return out;
}

}  // namespace tollamere::lorawan
