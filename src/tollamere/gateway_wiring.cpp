// Wiring of the gateway service (with the uplink journal and the built-in network server's
// signal-health hooks), the alarm rules' view of the site, and the Modbus server. Stops (exit
// order, shutdown.cpp): the gateway service first, so its network server takes in every uplink it
// accepted; the Modbus server after it.
#include <algorithm>

#include "gateway/signal.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "modbus/image.h"
#include "tollamere/site.h"

namespace tollamere::app {

void make_gateway(Site& s) {
    // The gateway service: idle until GW.start() (never started in demo mode). Its network
    // server keeps the session keys under a key file of its own in the key folder.
    // The uplink journal numbers and files every uplink of the gateway roads; it tidies its
    // folder and restores its number here, before any source can add to it.
    // Demo mode reads no gateway: the service gets a folder of its own that holds nothing (so
    // the site's gateway files are neither read nor set aside), its journal a demo folder, and
    // its POST routes answer that the gateway is not available in the demo.
    s.gw_dir = s.cl.demo ? s.ctx.data_file("gateway") : s.ctx.data;
    // While its files cannot be written it holds what comes and the status says so.
    s.journal = std::make_unique<gateway::Journal>(
        s.ctx.data_file(gateway::JOURNAL_DIR), gateway::Journal::Options{.health = &s.ctx.status.stores});
    s.running.journal = s.journal.get();
    {
        auto keys = s.key_file("lorawan_secret.key");
        s.ns_secrets = std::make_shared<core::SecretBox>(keys.file, keys.also_open);
    }
    s.gw = std::make_unique<gateway::Gateway>(gateway::GatewayDeps{
        s.gw_dir,
        s.record(),
        intake::decode_kd,
        intake::decode_lht65_raw,
        [&s](const core::Json& rec, std::string_view status, std::string_view note,
             const core::Json& fields) {
            // Held in memory for a disk that is full is not on file: a kill would lose it, so
            // the network server must write its counters to the session file instead.
            return s.journal->add(rec, status, note, fields) == gateway::JournalWrite::written;
        },
        s.clock,
        {},
        s.ns_secrets,
        // The network server with the signal-health hooks: a sample of every packet, the
        // per-gateway summary in its status, and the journal's rebuild of its gateway table
        // when "gateway_signal.json" gave none.
        [&s](const lorawan::NetServerConfig& c, lorawan::DevicesFn devices, lorawan::OnUplinkFn up) {
            const core::Clock& sys = core::SystemClock::instance();
            lorawan::NetServer::Options o;
            o.data_dir = s.gw_dir;
            o.secrets = s.ns_secrets;
            o.clock = &sys;
            o.sample = [&sys](lorawan::GatewayEntry& g, const lorawan::pf::RxPacket& rx,
                              lorawan::ByteView, const std::optional<std::string>& who) {
                gateway::add_sample(g, rx, who, sys.now());
            };
            o.signal = gateway::signal_summary;
            o.seed = [&s, &sys] {
                return gateway::seed_from_journal(s.journal->dir(), sys.now(),
                                                  lorawan::kMaxGateways);
            };
            // A frame the journal holds is never accepted again, however far the session
            // file lagged behind at a crash.
            o.recorded = [&s](lorawan::RecordRange range, const lorawan::RecordSink& each) {
                gateway::each_recorded(s.journal->dir(), range, each);
            };
            o.journal_position = [&s] { return s.journal->info().seq; };
            // A join accepted is recorded too: its DevNonce is known after any loss of the
            // session file.
            o.on_join = [&s](const std::string& name, const std::string& eui,
                             const std::string& nonce, const std::string& addr,
                             const std::string& gw) {
                core::Json rec = core::Json::object();
                rec["sensor"] = name;
                rec["dev_eui"] = eui;
                rec["gw"] = gw;
                rec["dev_nonce"] = nonce;
                rec["dev_addr"] = addr;
                return s.journal->add(rec, "join", "join accepted (DevAddr " + addr + ")") ==
                       gateway::JournalWrite::written;
            };
            return gateway::wrap_net_server(std::make_shared<lorawan::NetServer>(
                c, std::move(devices), std::move(up), std::move(o)));
        },
        // A gateway.json listing more sensors than the site holds is refused.
        static_cast<std::size_t>(std::max(0, s.ctx.settings.max_sensors)),
        // Read on the service's own thread, so the web server answers meanwhile.
        true,
        // The journal's health, shown beside the connection state.
        &s.ctx.status.stores,
    });
}

void make_modbus(Site& s) {
    // The alarm rules' view of the site; shared by the alert loop and the web routes.
    s.alarm_ctx = std::make_unique<alarms::AlarmContext>(
        s.ctx.settings, [&s](std::string_view n) { return s.meta->meta_for(n); },
        [&s](std::string_view n) -> std::optional<std::vector<alarms::LimitPair>> {
            auto pairs = s.gw->sensor_limits(std::string(n));
            if (!pairs) return std::nullopt;
            std::vector<alarms::LimitPair> out;
            for (const auto& [low, high] : *pairs) out.push_back({low, high});
            return out;
        },
        [&s](std::string_view n) { return s.gw->sensor_info(std::string(n)); });
    // The Modbus service rebuilds its register image every second from here on. Demo mode keeps
    // a slot map of its own, so the simulated site never takes the live sensors' slots.
    s.mb = std::make_unique<modbus::Modbus>(
        modbus::ModbusOptions{s.ctx.data_file("modbus.json"), s.clock},
        modbus::site_builder({
            s.store->table(),
            *s.alarm_ctx,
            *s.clock,
            s.ctx.status,
            [&s] {
                std::vector<std::string> names;
                for (const auto& sensor : s.gw->config()->sensors) names.push_back(sensor.name);
                return names;
            },
            [&s] { return s.gw->receiving(); },
            [](const registry::SensorEntry& e) { return e.accepted; },
        }));
    s.running.mb = s.mb.get();
}

}  // namespace tollamere::app
