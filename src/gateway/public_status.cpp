// The gateway service's status as the dashboard reads it, and the background refresh of the key
// sheet and this PC's addresses that the status shows.
#include "gateway/gateway.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "core/time_text.h"
#include "gateway/addresses.h"
#include "gateway/json_fields.h"
#include "gateway/keysheet.h"

namespace tollamere::gateway {

using core::Json;

// Both sources are read before mu_ is taken, so a slow disk or address lookup does not hold up a
// status request. If either read throws, neither member has been touched and the previous pair
// stays in use.
void Gateway::refresh_caches() {
    Json sheet = load_keysheet(deps_.data_dir / KEYSHEET_FILE);
    std::vector<std::string> ips = local_ips();
    std::lock_guard lk(mu_);
    sheet_ = std::move(sheet);
    ips_ = std::move(ips);
}

// Refreshes once at the start, then after each pause. A std::exception is logged and ends only
// that round, so the old values stay and the next round tries again.
void Gateway::refresher(std::stop_token st) {
    while (!st.stop_requested()) {
        try {
            refresh_caches();
        } catch (const std::exception& e) {
            log(std::string("gateway: refreshing the key sheet and addresses: ") + e.what());
        }
        std::unique_lock lk(refresh_mu_);
        // The predicate is constantly false, so a stray wake-up does not cut the pause short: it
        // lasts refresh_s seconds unless a stop is requested, which the stop token turns into an
        // immediate wake-up.
        refresh_cv_.wait_for(lk, st, std::chrono::duration<double>(deps_.refresh_s),
                             [] { return false; });
    }
}

bool Gateway::receiving() const {
    std::shared_ptr<NetServerHandle> server;
    std::string conn;
    {
        // The shared_ptr copy keeps the server alive once mu_ is released, so it can be queried
        // without holding the lock.
        std::lock_guard lk(mu_);
        server = ns_;
        conn = state_.conn;
    }
    if (!server) return conn == "connected" || conn == "receiving";
    // As the status shows it: a gateway whose "ago" (whole seconds) is under RECEIVING_S.
    if (const auto last = server->last_heard())
        return *last > 0 && std::nearbyint(now() - *last) < RECEIVING_S;
    // Reached only when the server gives no last-heard time; one row with a recent enough "ago"
    // then settles it, and rows without a numeric "ago" are passed over.
    const Json st = server->status();
    if (auto g = st.find("gateways"); g != st.end() && g->is_array())
        for (const auto& row : *g)
            if (row.is_object() && row.contains("ago") && row["ago"].is_number() &&
                row["ago"].get<double>() < RECEIVING_S)
                return true;
    return false;
}

std::optional<double> Gateway::last_heard() const {
    const auto server = ns();
    // An empty result covers both cases: no server, or a server with no time to give.
    return server ? server->last_heard() : std::nullopt;
}

Json Gateway::public_status() const {
    GatewayState st;
    std::vector<std::pair<std::string, SensorDiag>> diag;
    ConfigPtr cfg;
    std::shared_ptr<NetServerHandle> server;
    Json sheet;
    std::vector<std::string> ips;
    {
        // One lock for all the copies, so they belong to the same moment; the rest of the method
        // works on them without mu_.
        std::lock_guard lk(mu_);
        st = state_;
        diag = diag_;
        cfg = cfg_;
        server = ns_;
        sheet = sheet_;
        ips = ips_;
    }
    Json nstat;
    if (server) {
        nstat = server->status();
        // "receiving" says data flows; with no gateway heard lately it no longer does.
        if (st.conn == "receiving") {
            bool heard = false;
            if (auto g = nstat.find("gateways"); g != nstat.end() && g->is_array())
                for (const auto& row : *g)
                    if (row.is_object() && row.contains("ago") && row["ago"].is_number() &&
                        row["ago"].get<double>() < RECEIVING_S)
                        heard = true;
            // Only the local copy changes; state_ still says "receiving".
            if (!heard) st.conn = "listening";
        }
    }
    // Uplinks that arrive but cannot be journaled are no plain "receiving": the error says so.
    Json journal_problem(nullptr);
    if (deps_.health)
        if (auto p = deps_.health->problem("journal")) {
            journal_problem = Json{{"since", p->since}, {"error", p->error}, {"held", p->held},
                                   {"dropped", p->dropped}};
            // Nothing held: a folder it cannot read yet, said as what it is.
            const std::string said =
                p->held == 0 && p->dropped == 0
                    ? fmt::format("the uplink journal, at {}: {}", core::local_time_text(p->since),
                                  p->error)
                    : fmt::format("the uplink journal cannot write since {}: {} ({} uplinks held "
                                  "in memory{})",
                                  core::local_time_text(p->since), p->error, p->held,
                                  p->dropped ? fmt::format(", {} not held", p->dropped) : "");
            // Joined with "; " so that an earlier error is not hidden by the journal's.
            st.error = st.error.empty() ? said : st.error + "; " + said;
        }
    // Must follow the changes to conn and error above, which would otherwise not reach the result.
    Json j = st.to_json();
    j["journal"] = std::move(journal_problem);
    j["reading_config"] = reading_config_.load();
    j["source"] = cfg->source.empty() ? Json(nullptr) : Json(cfg->source);
    j["source_name"] = std::string(source_name(cfg->source));
    auto en = cfg->doc.find("enabled");
    // Null marks a setting that is absent or not a boolean, distinct from false.
    j["enabled"] = en != cfg->doc.end() && en->is_boolean() ? *en : Json(nullptr);
    auto names = cfg->doc.find("gw_names");
    j["gw_names"] = names != cfg->doc.end() && names->is_object() ? *names : Json::object();
    Json sensors = Json::object();
    for (const auto& [n, d] : diag) sensors[n] = d.to_json();
    // Without a server the reply has no "ns" and no "ips", and the sensors carry no "joined".
    if (!server) {
        j["sensors"] = std::move(sensors);
        return j;
    }
    if (auto f = nstat.find("found"); f != nstat.end() && f->is_array()) {
        for (auto& row : *f) {
            if (!row.is_object()) continue;
            const std::string eui(text_of(row, "dev_eui"));
            auto e = sheet.find(eui);
            // An empty entry does not count as being on the sheet, though sheet_count below
            // includes it.
            const bool on_sheet = !eui.empty() && e != sheet.end() && e->is_object() && !e->empty();
            row["sheet"] = on_sheet;
            if (on_sheet)
                for (const char* k : {"model", "name", "location"})
                    row[k] = std::string(text_of(*e, k));
        }
    }
    nstat["sheet_count"] = sheet.size();
    const Json joined = nstat.contains("joined") ? nstat["joined"] : Json::object();
    for (const auto& s : cfg->sensors) {
        // Stays null until the server lists a dev_addr under the sensor's upper-case EUI.
        Json addr = nullptr;
        if (!s.dev_eui_upper.empty())
            if (auto it = joined.find(s.dev_eui_upper); it != joined.end() && it->is_object())
                if (auto a = it->find("dev_addr"); a != it->end()) addr = *a;
        // A configured sensor without diagnostics still gets an entry, holding just "joined".
        if (!sensors.contains(s.name)) sensors[s.name] = Json::object();
        sensors[s.name]["joined"] = std::move(addr);
    }
    j["sensors"] = std::move(sensors);
    // Moved only now, after the found rows and sheet_count have been written into it.
    j["ns"] = std::move(nstat);
    // Starts as an array so that no addresses gives [] rather than null.
    Json ipj = Json::array();
    for (auto& a : ips) ipj.push_back(a);
    j["ips"] = std::move(ipj);
    return j;
}

}  // namespace tollamere::gateway
