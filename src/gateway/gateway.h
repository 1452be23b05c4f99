// Gateway: the gateway service. It runs one data source at a time, chosen by the configuration's
// "source": the built-in LoRaWAN network server (which pushes uplinks to on_uplink), or a poll
// source (the HD67F25 over EtherNet/IP, a CompactLogix tag, the simulated gateway) that plugs in
// through PollSourceFactory. It turns uplinks into readings for the reading store, keeps the
// per-sensor diagnosis and the setpoints sensors report, and gives the status that the dashboard,
// the alarm evaluation and the Modbus map read.
//
//   Gateway gw({data_dir, record, kd, lht});   // reads gateway.json and gateway_setpoints.json
//   gw.start();                                // starts the configured source (idle until then)
//   gw.public_status(); gw.sensor_info("Freezer"); gw.apply(new_doc);
//   gw.stop();                                 // at shutdown: the network server saves its files
//
// Locks: `run_mu_` serialises start, stop, apply and forget (so after any number of concurrent
// calls exactly one run exists, that of the configuration in force). `mu_` guards the state, the
// diagnosis, the remembered setpoints and the pointers to the configuration snapshot and the
// running network server; it is held only for short copies and updates, never across a call into
// a source, the network server, a decoder, the journal, the reading store or a file. Order:
// run_mu_, then mu_ (never the other way round); the network server's own locks come after.
// A poll thread owns its source and its stop flag; while it writes the outcome of a read it
// holds its run's gate, which stop takes once after setting the flag (run_mu_, then the gate,
// then mu_), so once stop returns that thread changes nothing shared any more.
// `cfg_mu_` is the gateway configuration's own lock, first of all: every change of the
// configuration in force (apply, edit_config, add_found) holds it from the copy it starts from
// to the end of its save and apply, so two changes never build on the same copy and none is
// lost. `sheet_mu_` makes key-sheet imports (read, merge, rewrite) one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/store_health.h"
#include "core/secret_box.h"
#include "gateway/config.h"
#include "intake/models.h"
#include "lorawan/net_server.h"
#include "registry/reading_values.h"

namespace tollamere::gateway {

struct SplitPass;

inline constexpr std::string_view SETPOINTS_FILE = "gateway_setpoints.json";
inline constexpr std::string_view KEYSHEET_FILE = "keysheet.json";
// Status text of a poll source whose reader is not part of this build.
inline constexpr std::string_view SOURCE_MISSING = "source not available in this build";
// With the network server, "receiving" holds only while a gateway was heard this recently.
inline constexpr double RECEIVING_S = 90.0;

// The reading store's record (registry::ReadingStore::record's arguments).
using RecordFn = std::function<bool(std::string_view name, const core::Json& fields,
                                    registry::Value rssi, registry::Value snr,
                                    std::optional<std::int64_t> fcnt, std::optional<double> ts,
                                    bool log, bool backfill)>;
// The uplink journal's add(rec, status, note, fields): whether the line reached its file now
// (false: the disk did not take it). Empty: nothing is journaled.
using JournalFn = std::function<bool(const core::Json& rec, std::string_view status,
                                     std::string_view note, const core::Json& fields)>;
using LogFn = std::function<void(std::string_view)>;

// What the service needs of a network server; the real one is lorawan::NetServer, tests hand a
// fake where the server is not the subject.
class NetServerHandle {
public:
    virtual ~NetServerHandle() = default;
    virtual void adopt(lorawan::CarriedState state) = 0;
    virtual lorawan::CarriedState carry() const = 0;
    // Throws std::system_error when the UDP port cannot be bound.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual core::Json status() = 0;
    virtual std::optional<lorawan::NetSession> session(const std::string& key) const = 0;
    virtual void forget(std::string_view dev_eui) = 0;
    // Queues an application downlink for a joined device (any case); the number now waiting.
    // Throws core::ValidationError "the sensor has not joined yet" when it has not.
    virtual int queue(std::string_view dev_eui, int port, lorawan::Bytes payload);
    // The time of the latest datagram from any gateway (0: none yet); none when the handle
    // cannot tell without a status snapshot.
    virtual std::optional<double> last_heard() const { return std::nullopt; }
    // Accepted uplinks not yet handed to on_uplink (queued, or in it now).
    virtual std::size_t pending() const { return 0; }
    // The journal's file did not take an uplink the server handed over: the server's own file
    // must hold its counters instead, at once.
    virtual void not_recorded() {}
    // Accepted uplinks whose counters reached no file (see NetServer::counters_not_saved).
    virtual std::size_t counters_not_saved() { return 0; }
};
// The real network server behind the handle (the default factory uses it; tests that need a
// server on a loopback address build one themselves).
std::shared_ptr<NetServerHandle> wrap_net_server(std::shared_ptr<lorawan::NetServer> server);

using NetServerFactory = std::function<std::shared_ptr<NetServerHandle>(
    const lorawan::NetServerConfig&, lorawan::DevicesFn, lorawan::OnUplinkFn)>;

// A poll source (HD67F25 direct, CompactLogix tag, simulated gateway): read() returns the whole
// input data or throws; close() releases the connection and may be called on a source that never
// connected. The poll loop and byte splitter that drive it are built on this interface.
class PollSource {
public:
    virtual ~PollSource() = default;
    virtual std::vector<std::uint8_t> read() = 0;
    virtual void close() = 0;
    // The device's identity for the connection test ({"product_name", "vendor", ...}); an empty
    // object when the device gives none. May throw; the test then shows no identity.
    virtual core::Json identify() { return core::Json::object(); }
};
// Builds the source for a configuration document; nullptr: that source is not in this build.
using PollSourceFactory =
    std::function<std::unique_ptr<PollSource>(const std::string& source, const core::Json& doc)>;
// The poll loop's waits (the poll period, the back-off after a failure): given the seconds asked
// for, the seconds to wait. Tests shorten the waits and see what was asked.
using PollPace = std::function<double(double wanted_s)>;

struct GatewayState {
    std::string conn = "off";  // "off", "listening", "connected", "receiving", "error"
    std::string error;
    std::optional<double> last_read;
    std::int64_t reads = 0;
    std::int64_t uplinks = 0;
    std::string bytes;
    core::Json changed = core::Json::array();
    core::Json to_json() const;
};

struct SensorDiag {
    std::string note;
    std::string raw;
    std::optional<double> changed;
    core::Json setpoints;  // null, or the reported list of {"min","max"}
    std::optional<double> sp_time;
    bool alarm = false;
    std::int64_t uplinks = 0;
    std::optional<bool> heard;
    std::optional<double> last_rx;
    std::optional<lorawan::UplinkMeta> meta;
    std::optional<std::int64_t> stored_in;  // absent until the first stored-readings uplink
    std::optional<double> stored_last;
    core::Json to_json() const;
};

struct GatewayDeps {
    std::filesystem::path data_dir;  // gateway.json, gateway_setpoints.json, keysheet.json
    RecordFn record;
    intake::KdDecoder kd;
    intake::LhtDecoder lht;
    JournalFn journal = {};
    const core::Clock* clock = nullptr;  // none: the system clock
    LogFn log = {};                      // none: the program's log
    // The network server's session-key box; none: sessions stored in the clear.
    std::shared_ptr<const core::SecretBox> secrets = {};
    NetServerFactory make_ns = {};          // none: the real network server
    // The site's sensor capacity (max_sensors): a configuration listing more is refused.
    std::size_t max_sensors = DEFAULT_MAX_SENSORS;
    // Read gateway.json on a thread of its own instead of in the constructor, so the program's
    // web server answers meanwhile: until it is read, the configuration in force is the
    // defaults (switched off), a change of the configuration waits for the read, and a start
    // asked for meanwhile is made once it is done.
    bool read_config_later = false;
    // What the status reads of the stores the service writes to (the uplink journal, store
    // "journal"): while the journal cannot write, the status says so beside the connection.
    const core::StoreHealth* health = nullptr;
    PollSourceFactory make_source = {};     // none: the simulated gateway or EtherNet/IP
    PollPace pace = {};                     // none: wait as long as asked
    std::string ns_bind_ip = "0.0.0.0";
    double refresh_s = 60.0;  // how often the key-sheet count and addresses are read again
};

class Gateway {
public:
    explicit Gateway(GatewayDeps deps);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Stops what runs, then starts the configured source: nothing ("off") when not enabled, the
    // network server for "lorawan", else the poll source.
    void start();
    // Stops the run (the network server's state is carried to the next one). Never throws.
    void stop();
    // Saves a checked configuration document, takes it into use, resets the state and starts
    // again. A failed save throws and changes nothing.
    void apply(const core::Json& doc);
    // A change of the configuration in force under the configuration lock: `fn` gets the
    // document in force and returns the new one (nullopt: no change). With `restart` the result
    // goes through apply; without, it is saved and taken into use in place while the run goes
    // on (gateway names, downlink stamps). Whatever fn or the save throws reaches the caller
    // with nothing changed. fn must not call edit_config, apply or add_found.
    using ConfigEdit = std::function<std::optional<core::Json>(const core::Json& doc)>;
    void edit_config(const ConfigEdit& fn, bool restart);
    // The key sheet ("keysheet.json": DevEUI -> entry); an empty map when there is none to read.
    core::Json keysheet() const;
    // Merges a supplier's CSV key sheet into "keysheet.json": {"imported", "total",
    // "bad_rows"}. Throws core::ValidationError (nothing written) for an empty file, missing
    // columns, or a stored key sheet that cannot be read.
    core::Json import_keys(std::string_view csv);
    // Adds the chosen found devices as sensors, checked whole and applied; the DevEUIs added.
    // Throws core::ValidationError with nothing changed (found.h says when).
    core::Json add_found(const core::Json& items);
    // Queues a downlink with the running network server; ValidationError when none runs or the
    // device has not joined.
    int queue_downlink(std::string_view dev_eui, int port, lorawan::Bytes payload);
    void reset_state();
    // The device list of the configuration in force (one immutable snapshot per configuration).
    lorawan::DeviceList ns_devices() const;
    // Asks the running network server to drop the sensor's session; false when there is nothing
    // to drop (no server, unknown sensor, no DevEUI).
    bool forget(const std::string& name);
    // What the last stopped network server handed on (empty before the first).
    std::optional<lorawan::CarriedState> carried() const;

    // The network server's intake of one uplink (its receive thread), for the run in force.
    void on_uplink(const std::string& name, std::optional<int> port,
                   const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta);
    bool ns_heard(const SensorConf& s) const;
    // The stored-readings back-up state of a Dragino temperature sensor; null otherwise.
    core::Json backup_state(const SensorConf& s, const SensorDiag& d) const;
    // Everything known of one configured sensor; nullopt for a name not configured.
    std::optional<core::Json> sensor_info(const std::string& name) const;
    // Remembers a sensor's reported setpoints and rewrites the setpoints file.
    void keep_setpoints(const std::string& name, const core::Json& probes);
    // (low, high) per probe in °C when the sensor uses its own limits; nullopt when not.
    std::optional<std::vector<std::pair<std::optional<double>, std::optional<double>>>>
    sensor_limits(const std::string& name) const;

    // Connection tests. test: one read with a checked configuration that is not in force (for
    // the network server, the port check); test_ns: whether the configured UDP port can be used
    // here, with this PC's addresses. Neither touches the running source or the state.
    core::Json test(const core::Json& doc) const;
    core::Json test_ns(const core::Json& doc) const;
    // Where a model's payload could start in the last poll's bytes: at most 12 candidates
    // {"start", "preview"}; throws core::ValidationError for a model key not in the catalogue.
    core::Json find(const std::string& model) const;
    // A new, unconnected source for a source key and configuration document, as a run would
    // build it; nullptr for a key without a poll source. Throws when the source cannot be built
    // from the document (a model the catalogue lacks for the simulated gateway).
    std::unique_ptr<PollSource> make_source(const std::string& source, const core::Json& doc) const;

    // The status snapshot (a fresh copy). No file I/O and no name resolution: the key sheet and
    // the addresses come from caches that refresh_caches fills. "reading_config" is true while
    // gateway.json is still being read (the state then is that of the defaults).
    core::Json public_status() const;
    // Whether data flows now, as the Modbus header bit shows it: with the network server, a
    // gateway heard within RECEIVING_S; with another source, a "connected" or "receiving"
    // state. Cheap (no status snapshot): it is asked every second.
    bool receiving() const;
    // When the running network server last heard a gateway (Unix seconds, 0: none yet); none
    // when no network server runs or its handle cannot tell. Cheap, like receiving().
    std::optional<double> last_heard() const;
    // Accepted uplinks of the network server (running, or being stopped) not yet taken in.
    std::size_t uplinks_pending() const;
    // Accepted uplinks whose frame counters the last network server stopped left on no disk
    // (a copy of one is accepted again after a restart); 0 before any stop.
    std::size_t counters_not_saved() const;
    // Reads the key sheet and this PC's addresses again (the refresher thread calls it).
    void refresh_caches();

    ConfigPtr config() const;
    std::size_t max_sensors() const { return deps_.max_sensors; }
    // Waits until gateway.json has been read (at once unless read_config_later).
    void wait_config_read();
    GatewayState state() const;
    std::optional<SensorDiag> diag(const std::string& name) const;
    bool ns_running() const;

private:
    struct PollRun;  // one poll thread's own source, stop flag and wait (poll.cpp)

    void stop_run();
    void start_locked();  // under run_mu_
    void apply_locked(const core::Json& doc);  // under cfg_mu_
    void start_poll(const ConfigPtr& cfg, std::unique_ptr<PollSource> src);  // under run_mu_
    void poll_loop(const std::shared_ptr<PollRun>& run);
    // Under mu_: false when the run was stopped (its thread then writes nothing shared).
    bool live(const PollRun& run) const;
    // Writes one splitter pass into the diagnosis, then journals and records its readings;
    // false (and nothing written) when the run was stopped.
    bool take_pass(PollRun& run, const SplitPass& pass);
    // Marks the run stopped, wakes its thread and waits for a write of a read's outcome that
    // is in progress; from then on the thread changes nothing shared.
    void end_poll(PollRun& run);
    void join_polls();  // at destruction: waits for every poll thread (a read in progress too)
    void start_ns(const ConfigPtr& cfg);
    // on_uplink for the network server numbered `run`. An uplink of a server that was stopped
    // meanwhile (its receive thread left behind in here) is still journaled and recorded, but
    // writes nothing into the diagnosis or the state of the run that replaced it.
    // Whether the uplink's journal line reached the file (true when none is due).
    bool take_uplink(std::uint64_t run, const std::string& name, std::optional<int> port,
                     const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta);
    bool stored_readings(std::uint64_t run, const std::string& name, const SensorConf& s,
                         const lorawan::Bytes& payload, const lorawan::UplinkMeta& meta);
    // Whether the line reached the journal's file (true without a journal).
    bool journal(const core::Json& rec, std::string_view status, std::string_view note,
                 const core::Json& fields) const;
    void log(std::string_view line) const;
    double now() const { return clock_->now(); }
    void refresher(std::stop_token st);
    void read_config();  // gateway.json into cfg_; under cfg_mu_
    // cfg_mu_, once gateway.json has been read.
    std::unique_lock<std::mutex> lock_config();
    void save_setpoints();
    std::shared_ptr<NetServerHandle> ns() const;

    GatewayDeps deps_;
    const core::Clock* clock_;
    std::filesystem::path sp_path_;

    std::mutex cfg_mu_;
    std::mutex sheet_mu_;
    std::mutex run_mu_;
    std::optional<lorawan::CarriedState> carry_;  // under run_mu_
    std::size_t counters_not_saved_ = 0;          // under mu_: what the last stop left so
    bool start_wanted_ = false;  // under run_mu_: started and not stopped since
    bool config_read_ = false;   // under cfg_mu_
    std::atomic<bool> reading_config_{false};  // the status says so while gateway.json is read
    std::condition_variable config_read_cv_;
    std::thread config_reader_;  // with read_config_later, until the file is read

    mutable std::mutex mu_;
    mutable std::mutex cfg_ptr_mu_;  // guards cfg_ too; a change of cfg_ holds both
    ConfigPtr cfg_;
    std::shared_ptr<NetServerHandle> ns_;
    std::shared_ptr<NetServerHandle> stopping_ns_;  // the server stop_run is stopping, or none
    std::shared_ptr<PollRun> run_;  // the running poll thread's run, or none
    std::uint64_t resets_ = 0;      // reset_state count: the splitter starts afresh on a change
    std::uint64_t ns_run_ = 0;      // number of the network server in force; 0: none
    GatewayState state_;
    std::vector<std::pair<std::string, SensorDiag>> diag_;  // in first-seen order
    core::Json reported_ = core::Json::object();
    // Caches refreshed off the hot path.
    core::Json sheet_ = core::Json::object();
    std::vector<std::string> ips_;

    // Every poll thread started, with its run; finished ones are joined at the next start, the
    // rest when the service is destroyed (under run_mu_).
    std::vector<std::pair<std::shared_ptr<PollRun>, std::thread>> poll_threads_;

    std::mutex sp_save_mu_;  // one setpoints file write at a time, outside mu_

    std::mutex refresh_mu_;
    std::condition_variable_any refresh_cv_;
    std::jthread refresh_thread_;
};

}  // namespace tollamere::gateway
