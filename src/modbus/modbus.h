// The Modbus service: the one object that keeps the Modbus settings and slot map, rebuilds the
// register image once a second on its refresh thread (from construction to the end, whether or
// not the TCP server runs), and serves that image read-only over Modbus TCP to PLCs:
//
//     Modbus mb({data / "modbus.json"}, site_builder(deps));  // refresh thread starts here
//     mb.start();                                            // opens the port if enabled
//     mb.apply(clean(posted, mb.cfg()));                     // dashboard change: save, restart
//
// Function codes 03 and 04 read the same table; every other code gets exception 01, a range past
// address 5009 exception 02, a bad quantity or short request exception 03. One thread per PLC
// connection; a connection without a whole request for the idle time-out (120 s) is closed, and
// the open connections are capped in all and per address.
//
// Locks: `settings_mu_` spans a slot assignment (read, add, save) and a settings change (save,
// swap), so the two writers of the file never overlap and a change never loses a new slot.
// `regs_mu_` is held only to take or swap the published image. Neither is held across network
// input or output. Counters and client records are atomics.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "modbus/image.h"
#include "modbus/settings.h"

namespace tollamere::modbus {

struct ModbusOptions {
    std::filesystem::path settings_path;  // "modbus.json" ("modbus_demo.json" in demo mode)
    const core::Clock* clock = &core::SystemClock::instance();
    std::string host = "0.0.0.0";  // the address the server listens on (tests: loopback)
    // A connection with no complete request for this long is closed (bytes that never make a
    // whole request do not count: a byte a minute must not hold a slot).
    double idle_timeout_s = 120;
    bool refresh_thread = true;  // false: tests drive refresh_once() themselves
    // Open connections in all and from one address. A new connection past either cap closes the
    // stalest one it competes with (of its own address for the per-address cap): first those
    // that never sent a whole request, oldest first, then the one idle longest. A PLC that comes
    // back after a power cut so replaces the half-open connections it left behind, and no one
    // host can hold every slot.
    int max_connections = 64;
    int max_per_address = 16;
    // Addresses remembered for the dashboard's client list; past this the record of a
    // disconnected address seen longest ago is forgotten.
    std::size_t max_clients = 256;
};

// The text the status shows when the port cannot be opened (errno `err`).
std::string port_error_text(int port, int err);

class Modbus {
public:
    Modbus(ModbusOptions opt, BuildFn build);
    ~Modbus();  // stops the refresh thread and the server, closes every connection
    Modbus(const Modbus&) = delete;
    Modbus& operator=(const Modbus&) = delete;

    // Stops a running listener, clears the status error and opens the port when enabled. A port
    // that cannot be opened shows only in error(). Open connections are not cut.
    void start();
    // Closes the listener and every open connection.
    void stop();
    // Saves `c` (a record from clean), makes it the one in force and restarts the listener.
    // Connections are closed when the server is switched off or moves port, and those whose peer
    // the new allow list no longer admits. A failed save throws and changes nothing.
    void apply(ModbusSettings c);

    // A dashboard change: checks `posted` with clean() against the record in force and applies
    // it, both under the settings lock, so a slot given meanwhile is neither lost nor kept out of
    // a posted map's check. Throws core::ValidationError (nothing changed) or a save failure.
    void update(const core::Json& posted);

    ModbusSettings cfg() const;
    // Gives each name without a slot the lowest free slot (a slot is never moved or reused) and
    // returns the slot map. Saves when a slot was given or an earlier save failed; a failed save
    // keeps the slots in memory, shows in error() and is retried on the next call.
    SlotMap assign(const std::vector<std::string>& names);

    // The reply PDU for a request PDU to unit `uid`, or nullopt when it is left unanswered.
    std::optional<std::string> pdu(std::uint8_t uid, std::string_view request);

    // One refresh pass now (the refresh thread calls it once a second).
    void refresh_once();

    ImagePtr regs() const;
    int beat() const { return beat_.load(); }
    bool running() const { return running_.load(); }
    // The service's problems, empty when there is none: a port that could not be opened, a
    // failed image build (both until the next start), a slot map not saved (until saved).
    std::string error() const;
    // The port the listener is bound to, 0 when none.
    int bound_port() const { return bound_port_.load(); }
    long long requests() const { return requests_.load(); }
    long long errors() const { return errors_.load(); }
    // Open PLC connections.
    int connections() const;

    // The dashboard's record: regs, cfg, running, error, clients, requests, errors, beat,
    // layout, block, head.
    core::Json public_json() const;

private:
    struct Client {
        std::string ip;
        std::atomic<long long> n{0};
        std::atomic<int> open{0};
        std::atomic<double> since{0};
        std::atomic<double> last{0};  // 0: no answered request yet
    };
    struct Conn {
        int fd;
        std::uint32_t peer;
        std::chrono::steady_clock::time_point last;  // accepted, or the last whole request
        bool requested = false;                      // a whole request came
        bool closing = false;                        // shut down to make room; not counted
    };
    struct Listener;

    void refresh_loop(std::stop_token st);
    void close_listener();
    void start_locked();
    // With settings_mu_ held: saves `c` and makes it the record in force; true when every
    // connection must close (switched off or moved port).
    bool take_locked(ModbusSettings c);
    void accept_loop(Listener* l);
    void serve(int fd, std::uint64_t id, Client* client);
    // The record of `ip` (made if new, the list pruned to max_clients), its open count raised.
    Client* client_for(const std::string& ip);
    // With conn_mu_ held: makes room for a connection from `peer`; false when none can be made.
    bool make_room_locked(std::uint32_t peer);
    void note_request(std::uint64_t id);
    bool admitted(std::uint32_t peer) const;  // settings_mu_ not held
    void close_connections(bool all);

    ModbusOptions opt_;
    BuildFn build_;

    mutable std::mutex settings_mu_;
    ModbusSettings cfg_;
    std::vector<std::uint32_t> allow_;  // cfg_.allow as addresses
    bool dirty_ = false;                // slots given that are not in the file yet
    std::atomic<int> unit_id_{0};

    mutable std::mutex regs_mu_;
    ImagePtr regs_;
    std::atomic<int> beat_{0};

    mutable std::mutex err_mu_;
    std::string start_error_, refresh_error_, save_error_;

    std::atomic<bool> running_{false};
    std::atomic<int> bound_port_{0};
    std::atomic<long long> requests_{0}, errors_{0};

    mutable std::mutex clients_mu_;
    std::vector<std::unique_ptr<Client>> clients_;  // in the order each first connected

    std::mutex server_mu_;  // start, stop and apply one at a time
    std::unique_ptr<Listener> listener_;

    mutable std::mutex conn_mu_;
    std::condition_variable conn_cv_;
    std::map<std::uint64_t, Conn> conns_;
    std::uint64_t next_conn_ = 0;
    int threads_ = 0;  // connection threads still running

    std::mutex wait_mu_;
    std::condition_variable_any wait_cv_;
    std::jthread refresher_;
};

}  // namespace tollamere::modbus
