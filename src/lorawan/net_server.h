// NetServer: the built-in LoRaWAN 1.0.x class-A network server. Gateways running the Semtech UDP
// packet forwarder (protocol 2) talk to it on one UDP port; one receive thread handles every
// datagram in arrival order: gateway bookkeeping, OTAA joins, data uplinks (MIC with counter
// rebuild, duplicate and replay filters, decryption), MAC answers and RX1 downlinks. Each
// accepted uplink is handed to the owner's `on_uplink` after its downlink has gone out: on the
// server's intake thread, one at a time in arrival order, once the server was started (so the
// owner's decoding and recording never hold up the socket), on the calling thread of `handle` in
// a server that never was.
//
//   auto ns = std::make_shared<NetServer>(cfg, devices, on_uplink, opts);
//   ns->start();              // binds udp_port, starts the receive thread
//   ... ns->queue(eui, 2, bytes); ns->status(); ...
//   ns->stop();               // ends the thread, saves sessions and signal history
//
// The session file is read when a server is built and written, among other times, by stop()
// after the receive thread has ended: stop the old server before building its successor.
// The gateway service creates, starts and stops it (one at a time) and carries the gateway
// table, found devices, events, counters and duplicate filter from one server to the next
// (carry / adopt). Operator-facing conditions become events in a ring of 60, not log lines.
//
// Locks: `mu_` guards the gateway table, the counters, the sessions (their queues included), the
// found devices and the duplicate filter, for every change and every snapshot copy; `ev_mu_`
// guards the event ring only. Order: a caller's sensor-table lock, then its gateway lock, then
// mu_, then ev_mu_. No call leaves this class while mu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/secret_box.h"
#include "lorawan/aes.h"
#include "lorawan/frame_crypto.h"
#include "lorawan/pf_protocol.h"
#include "lorawan/sessions.h"
#include "lorawan/signal_samples.h"

namespace tollamere::lorawan {

inline constexpr std::string_view SIGNAL_FILE = "gateway_signal.json";
inline constexpr std::size_t kMaxEvents = 60;
inline constexpr std::size_t kStatusEvents = 40;
inline constexpr std::size_t kMaxGateways = 300;
// New gateway EUIs one source address may announce a minute; more are ignored for the minute.
inline constexpr std::size_t kMaxNewGatewaysPerMinute = 10;
// Source addresses whose new-EUI count is tracked at once.
inline constexpr std::size_t kMaxGatewaySources = 4096;
// A gateway whose latest PULL_DATA is younger than this has a live downlink path and is never
// pushed out of a full table (packet forwarders send PULL_DATA every 10 to 30 s).
inline constexpr double kGatewayPathKeepS = 600;
// Gateways not proven yet that one verified frame may prove (see GatewayEntry::proven): its
// copies through a site's own gateways, not one caught on air and sent again under any number of
// made-up EUIs.
inline constexpr std::size_t kMaxGatewaysProvedByFrame = 4;
// Copies of one frame through a site's gateways all come within this many seconds of the first
// (the duplicate filter's window); only such a copy of a frame just taken as new proves a gateway.
inline constexpr double kProofCopyWindowS = 20;
// A proven gateway gives way only to another proven one, and only once it has relayed no
// verified frame for this long (a day: a site's sensors report far more often).
inline constexpr double kGatewayProofKeepS = 86400;
// LoRa packets of one datagram from a gateway without a record that are tried as the frame that
// earns it one; a packet forwarder sends one or a few a datagram.
inline constexpr std::size_t kMaxUnplacedFrames = 4;
inline constexpr std::size_t kMaxStatBytes = 2048;
inline constexpr std::size_t kMaxFound = 500;
inline constexpr std::size_t kMaxSignalSamples = 6000;
// The UDP receive buffer asked for: bursts of a few thousand datagrams wait in it, not lost,
// while the receive thread works.
inline constexpr int kReceiveBuffer = 8 << 20;
// Gateway EUIs one source address may hold in the table: a packet forwarder is one EUI an
// address, a few share one behind a NAT. More from one address are refused.
inline constexpr std::size_t kMaxGatewaysPerSource = 4;
// The samples of all gateways without a live downlink path, together: gateways anyone can make
// up on the UDP port (or silent ones) cannot take memory or the status size with them. Over the
// bound the largest holders give their oldest samples first.
inline constexpr std::size_t kMaxSignalTotal = 12000;
// Every gateway with a live downlink path keeps its kMaxSignalSamples; only when they together
// pass this (a flood that keeps made-up gateways' paths alive, far beyond any site's gateways)
// are the largest of them cut to a common length.
inline constexpr std::size_t kMaxSignalLive = 16 * kMaxSignalSamples;
// Accepted uplinks queued for the intake thread; at this many the receive thread waits (the
// intake thread holds at most as many again, taken from the queue as one batch).
inline constexpr std::size_t kMaxHandover = 20000;

struct NetServerConfig {
    std::string region = "US915";
    int sub_band = 2;
    int udp_port = 1700;  // 0: the kernel picks one (tests)
    bool cflist = true;
    int tx_power = 20;
};

// One configured, enabled sensor as the network server sees it; empty text means "not given".
struct DeviceEntry {
    std::string name;
    std::string activation = "otaa";
    std::string dev_eui;
    std::string app_eui;
    std::string app_key;
    std::string dev_addr;
    std::string nwk_skey;
    std::string app_skey;
};
// The device list is handed over as one immutable snapshot, so a configuration change is seen
// whole or not at all, and an unchanged list costs nothing per frame.
using DeviceList = std::shared_ptr<const std::vector<DeviceEntry>>;
using DevicesFn = std::function<DeviceList()>;

// Reception data of one accepted uplink.
struct UplinkMeta {
    std::optional<double> rssi;  // dBm
    std::optional<double> snr;   // dB
    std::uint32_t fcnt = 0;      // rebuilt 32-bit counter
    std::optional<double> freq;  // MHz
    std::optional<std::string> datr;
    std::string gw;  // gateway EUI of the copy handled
    bool confirmed = false;
    // The frame's MIC (what the replay memory keeps a print of), and the downlink counter its
    // answer took (none when it had no answer): the owner records both with the uplink, so a
    // start after a crash rebuilds the replay memory and never sends a counter again.
    Mic mic{};
    std::optional<std::int64_t> fcnt_down;
    // When the datagram reached this PC (Unix seconds on the server's clock, from the kernel's
    // stamp of the datagram): a backlog taken in late, after the process was held up, keeps the
    // times its frames arrived. None when the kernel gave no stamp.
    std::optional<double> received;
    // The session's DevAddr: an OTAA device gets a new one at every join, so the record tells
    // which session an uplink counted in, whatever the clock said.
    std::string dev_addr;
    // The device's DevEUI as configured (empty for an ABP device given none): the record knows
    // the device by it, whatever it is named by then.
    std::string dev_eui;
};
using OnUplinkFn = std::function<void(const std::string& name, std::optional<int> port,
                                      const Bytes& payload, const UplinkMeta& meta)>;

struct NetEvent {
    double t = 0;
    std::string kind;  // "info", "error", "gateway", "join", "found", "unknown"
    std::string text;
    std::vector<std::pair<std::string, std::string>> extra;  // dev_eui, join_eui, name
};

// An uplink that the owner recorded durably (its journal) before the server stopped or died: the
// sensor's name as configured then, the uplink's 32-bit frame counter and when it was recorded
// (Unix seconds). A new server takes the counters up to these before it opens its port, so a
// frame recorded once is never accepted again, however far the session file lagged. It knows
// the device by the record's DevEUI and DevAddr; the name serves only for older records
// without them.
struct RecordedFrame {
    std::string name;
    std::string dev_eui;         // the device's DevEUI (empty: not recorded, or an ABP device without)
    std::uint32_t fcnt = 0;
    double t = 0;
    std::int64_t seq = 0;        // the record's number in the owner's record (0: not known)
    std::uint16_t print = 0;     // mic_print of the frame's MIC (0: not recorded)
    std::int64_t fcnt_down = -1; // the downlink counter its answer took (-1: none)
    std::string dev_addr;        // the session's DevAddr (empty: not recorded, an older record)
    std::string nonce;           // a join accepted with this DevNonce (then no uplink: fcnt 0)
};
// Which records a start reads: those numbered after `after_seq` when it is 0 or more, else those
// recorded at or after `since` (Unix seconds; 0: the newest ones the owner keeps at hand).
struct RecordRange {
    std::int64_t after_seq = -1;
    double since = 0;
    bool all = false;  // every record the owner keeps (an entry of the file was lost)
};
// Takes one recorded frame; the reader hands them over one by one, in the order they were
// recorded, so a start holds no more of the record than the devices' sessions.
using RecordSink = std::function<void(const RecordedFrame&)>;

struct NetStats {
    std::int64_t rx = 0, joins = 0, bad_mic = 0, unknown = 0, uplinks = 0, tx = 0, tx_err = 0;
};

struct UdpAddr {
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const UdpAddr&) const = default;
    std::string text() const { return ip + ":" + std::to_string(port); }
};

struct GatewayEntry {
    std::int64_t rx = 0;
    std::int64_t tx = 0;
    double first = 0;
    std::optional<UdpAddr> pull;  // downlink path: the latest PULL_DATA's sender
    double pulled = 0;            // when that PULL_DATA came (0: not in this run)
    double last = 0;
    std::optional<std::string> ip;
    bool seen = false;
    std::optional<core::Json> stat;
    core::Json tot;  // null until the first `stat`
    std::int64_t crc_bad = 0;
    SignalRing sig;
    // When the gateway last relayed a frame verified with a known session's key: a data uplink
    // admitted as new, a join request accepted, or a copy of either within kProofCopyWindowS (0:
    // never). Anyone can make up a gateway on the UDP port, but not such a frame: a proven
    // gateway is never pushed out of the table for one that is not. Kept in the signal file.
    double proven = 0;
};

struct FoundGateway {
    std::optional<double> rssi, snr;
    double t = 0;
};
struct FoundDevice {
    std::string dev_eui;
    double first = 0, last = 0;
    std::string join_eui;
    std::optional<std::string> nonce;
    std::int64_t n = 0;
    std::vector<std::pair<std::string, FoundGateway>> gws;  // gateway EUI, in first-heard order
};

// The duplicate filter: each frame (NetServer::frame_id: session key, DevAddr, 32-bit counter,
// MIC) to the time it passed its MIC. Only frames that verified enter it, and entries leave it
// after 60 s. Memory only: carried from one server to the next, gone at exit.
struct RecentFrames {
    std::unordered_map<std::string, double> seen;
    std::deque<std::pair<double, std::string>> order;  // oldest first, for pruning
};

// What the gateway service hands from one server to the next.
struct CarriedState {
    std::vector<std::pair<std::string, GatewayEntry>> gateways;
    std::vector<std::pair<std::string, FoundDevice>> found;
    std::deque<NetEvent> events;
    NetStats stats;
    RecentFrames recent;
};

class NetServer : public std::enable_shared_from_this<NetServer> {
public:
    using LogFn = std::function<void(std::string_view)>;
    // The signal summary of one gateway for the status (the signal-health code supplies it). It
    // runs on a copy of the gateway's record, outside the server's lock, and must be a pure
    // function of its arguments.
    using SignalFn = std::function<core::Json(const GatewayEntry&, double now)>;
    // Adds one signal sample of a received packet to its gateway's `sig` (the signal-health code
    // supplies it). `sender` is who sent it as far as the server can tell from the frame (a
    // configured device's name, "DevAddr …", "… (join)"), none when it cannot. Runs with the
    // server's lock held; what it throws is ignored.
    using SampleFn = std::function<void(GatewayEntry&, const pf::RxPacket&, ByteView phy,
                                        const std::optional<std::string>& sender)>;
    // Gateway records rebuilt from elsewhere (the uplink journal) when the signal file gave
    // none; called once by the constructor. At most kMaxGateways of them are taken.
    using SeedFn = std::function<std::vector<std::pair<std::string, GatewayEntry>>()>;
    using TransmitFn = std::function<void(const UdpAddr& to, ByteView datagram)>;

    struct Options {
        std::filesystem::path data_dir;  // empty: no session or signal file (tests, fuzzing)
        std::shared_ptr<const core::SecretBox> secrets;  // none: keys stored in the clear
        const core::Clock* clock = nullptr;               // none: the system clock
        LogFn log;                                        // none: the program's log
        SignalFn signal;
        SampleFn sample;
        SeedFn seed;
        TransmitFn transmit;  // none: the server's socket (tests and benchmarks replace it)
        std::string bind_ip = "0.0.0.0";
        // How long changes that need no write of their own (uplink counters, flags) gather
        // before the saver writes them together.
        double session_save_every_s = 60.0;
        // Hands each uplink and join the owner recorded in the given range to the sink, oldest
        // first; called once by the constructor. None: nothing recorded (tests, fuzzing).
        std::function<void(RecordRange, const RecordSink&)> recorded;
        // The number of the owner's newest record (its journal's sequence number): each entry
        // of the session file carries the value read just before the entry was copied, so a
        // start knows how far the file reflects the record. None: the file's age is used.
        std::function<std::int64_t()> journal_position;
        // A join accepted: the owner records it (the device, its DevNonce and new DevAddr) before
        // the accept goes on air, so a copy of the request is known after any loss of the
        // session file; whether the record reached its file. Called on the saver thread, just
        // before the write of the session file that the accept waits for (without a saver, on
        // the calling thread), never on the receive thread.
        std::function<bool(const std::string& name, const std::string& dev_eui,
                           const std::string& nonce, const std::string& dev_addr,
                           const std::string& gw)>
            on_join;
        // How long stop waits for a thread that makes no progress (see stop).
        double stop_wait_s = 3.0;
        std::size_t max_handover = kMaxHandover;  // the hand-over queue's bound
    };

    NetServer(NetServerConfig cfg, DevicesFn devices, OnUplinkFn on_uplink, Options opts);
    ~NetServer();
    NetServer(const NetServer&) = delete;
    NetServer& operator=(const NetServer&) = delete;

    // Before start: take over what the previous server carried.
    void adopt(CarriedState state);
    // After stop: what the next server takes over.
    CarriedState carry() const;

    // Binds the UDP port (30 attempts, 0.1 s apart), asks for a receive buffer of
    // kReceiveBuffer bytes (one log line when the kernel gives less) and starts the receive
    // thread, which holds a shared reference to this server, and the session saver. Throws
    // std::system_error when the port cannot be bound. Requires the server to be owned by a
    // shared_ptr.
    void start();
    // Sets the stop flag and stops receiving; the receive thread finishes the datagram in hand
    // (acknowledged, so handled whole: every frame of it whose counter is taken is handed over),
    // then the intake thread hands over every accepted uplink still queued; then the sessions
    // and the signal history are saved and the socket closed. Each wait lasts while its thread
    // makes progress and gives up after stop_wait_s without any (a thread stuck in a disk write
    // or in on_uplink). A thread given up on is left behind harmless: the port is released at
    // once, it hands over no further uplink (the log says how many were left) and writes no
    // file. Never throws.
    void stop();
    // Accepted uplinks not yet handed to the owner (queued, or in its on_uplink now).
    std::size_t handover_pending() const;
    // Accepted uplinks whose counters are on no disk: the owner could not record them and no
    // session write has carried them since. After stop(), what that stop left so.
    std::size_t counters_not_saved();
    // The owner could not record an uplink just handed over (its journal's file did not take
    // it): the session file, which holds its counters, is written at once (within a second of
    // the previous write), and again each second until a write works. Any thread.
    void not_recorded();
    // Whether stop() has begun.
    bool stopping() const { return stop_; }
    // The bound port (after start).
    int port() const { return bound_port_; }

    void event(std::string_view kind, std::string_view text,
               std::vector<std::pair<std::string, std::string>> extra = {});

    // One datagram from `from`: the receive thread's work, public for tests, fuzzing and
    // benchmarks. Throws for a datagram that cannot be handled (the loop turns that into an
    // "error" event).
    void handle(ByteView datagram, const UdpAddr& from);
    // One PHYPayload received by gateway `gw`.
    void frame(ByteView phy, const pf::RxPacket& rx, const std::string& gw);

    // Puts an application downlink in the queue of the joined device `dev_eui` (any case).
    // Returns the queue length (1..8). Throws core::ValidationError when the device has not
    // joined, or the FPort is 0 or above 223.
    int queue(std::string_view dev_eui, int port, Bytes payload);
    // Drops the device's session and writes the session file.
    void forget(std::string_view dev_eui);

    // The status snapshot (gateways, stats, events, joined, region, found, and "unusable": the
    // sessions of the file it could not use, when there are any); prunes found devices
    // that are configured now or were silent for a day.
    core::Json status();

    NetStats stats() const;
    // The time of the latest datagram from any gateway (0 when none was ever heard): what the
    // "receiving" state needs, without the cost of a status snapshot.
    double last_heard() const { return last_heard_.load(std::memory_order_relaxed); }
    std::vector<NetEvent> events() const;
    std::optional<NetSession> session(const std::string& key) const;
    std::optional<GatewayEntry> gateway(const std::string& eui) const;

    // The MAC answers to `cmds` (FOpts, then an FPort-0 payload): each whole answer, in request
    // order. Public for tests.
    static std::vector<Bytes> mac_answers(ByteView cmds, std::optional<double> lsnr,
                                          double rx_time);

private:
    struct Candidate {
        std::size_t device;  // index in the device list
        std::string key;     // session key
    };

    void loop();
    double now() const { return clock_->now(); }
    void transmit(const UdpAddr& to, ByteView d);
    void join(ByteView p, const pf::RxPacket& rx, const std::string& gw);
    void data(ByteView p, const pf::RxPacket& rx, const std::string& gw, bool confirmed);
    // The stages of one data uplink, in order.
    struct Verified {
        std::optional<Candidate> hit;        // the session whose key verified the MIC
        const DeviceEntry* known = nullptr;  // the last configured device tried (for the message)
        std::uint32_t fcnt = 0;              // the rebuilt 32-bit counter
    };
    struct SessionKeys {
        std::string nwk_skey, app_skey;
    };
    void index_devices(const DeviceList& list);
    Verified verify(ByteView p, const std::vector<DeviceEntry>& devs, std::uint32_t addr,
                    const std::string& addr_text);
    void refuse_unverified(const DeviceEntry* known, const std::string& addr_text);
    // What names one frame in the duplicate filter and the gateway proofs: the session's map
    // key, the DevAddr text, the 32-bit counter and the MIC.
    static std::string frame_id(const std::string& key, const std::string& addr_text,
                                std::uint32_t fcnt, ByteView mic);
    // The duplicate, counter and replay filters; the session's keys when the frame passes.
    // `frame` is the frame's frame_id.
    std::optional<SessionKeys> admit(const std::string& key, const std::string& frame,
                                     const DeviceEntry& dev, std::uint32_t fcnt, ByteView mic,
                                     double t);
    // MAC answers, a queued downlink or an acknowledgement, sent in RX1.
    void answer(const std::string& key, const std::string& name, std::uint32_t addr,
                const pf::RxPacket& rx, const std::string& gw, bool confirmed, bool adr_ack_req,
                ByteView fopts, std::optional<int> port, const Bytes& payload, double t);
    bool ack(const std::string& key, std::uint32_t devaddr, const pf::RxPacket& rx,
             const std::string& gw, bool confirmed, std::optional<int> port, ByteView payload,
             ByteView fopts, std::string* why);
    // `after_save`: the frame relies on a session change that must be on disk before it is on
    // air; the saver sends it after its next write.
    bool send(const std::string& gw, ByteView phy, const pf::RxPacket& rx, int delay_s,
              std::string* why, bool after_save = false);
    // The record of gateway `eui`, made when new; none when a new record is refused (too many
    // new EUIs from `ip` this minute or held by it, or a full table where none may give way).
    // Lines for "gateway" events go to `news`.
    GatewayEntry* gateway_locked(const std::string& eui, double t, const std::string& ip,
                                 std::vector<std::string>& news);
    GatewayEntry* known_gateway_locked(const std::string& eui);
    // The record that gives way in a full table to a newcomer: of the address holding most, one
    // without a live downlink path first, then the longest silent; never a proven gateway. How
    // many records its address holds goes to `held`.
    std::optional<std::size_t> victim_locked(double t, std::size_t& held) const;
    void drop_gateway_locked(std::size_t i);
    // The gateway `gw` relayed the verified frame `frame_key` (a session and counter, or a join
    // request): `fresh` when the frame was just taken as new, else it is a copy. Marks the
    // gateway proven (one frame proves at most kMaxGatewaysProvedByFrame not proven before); one
    // without a record gets one, in a full table in place of one that is not proven, bypassing
    // the limits by source address. Lines for "gateway" events go to `news`.
    void prove_locked(const std::string& gw, const std::string& frame_key, bool fresh, double t,
                      std::vector<std::string>& news);
    void prove(const std::string& gw, const std::string& frame_key, bool fresh, double t);
    bool new_gateway_allowed_locked(const std::string& ip, double t,
                                    std::vector<std::string>& news);
    const DeviceEntry* device_by_eui(const std::vector<DeviceEntry>& list,
                                     const std::string& eui) const;
    std::vector<Candidate> candidates(const std::vector<DeviceEntry>& list, std::uint32_t addr,
                                      const std::string& addr_text);
    // The session file: `immediate` writes it now (joins, downlink counters, forget, stop);
    // otherwise a write is asked for, which the saver thread makes at most once a second, off
    // the receive thread (without a saver, as below on the calling thread).
    // Hands an accepted uplink to the owner: through the intake thread in arrival order while
    // the server runs, else at once on the calling thread.
    void hand_over(const std::string& name, std::optional<int> port, Bytes payload,
                   const UplinkMeta& meta);
    void deliver(const std::string& name, std::optional<int> port, const Bytes& payload,
                 const UplinkMeta& meta);
    void intake_loop();
    void save_sessions(bool immediate);
    // `exact_down`: the downlink counters as they stand, not the reserve (stop, once the receive
    // thread has ended).
    // Whether the file now holds the sessions (a failure is logged).
    bool write_sessions(bool exact_down = false);
    void saver_loop();
    // Hands a datagram to the saver, sent right after its next write (without a saver: writes
    // and sends on the calling thread).
    void send_after_save(const UdpAddr& to, Bytes datagram);
    // Writes the map and sends the datagrams that waited for it. `lk` holds save_mu_.
    void write_and_send(std::unique_lock<std::mutex>& lk);
    // Raises the loaded sessions' counters to the owner's record of accepted uplinks.
    void catch_up_recorded();
    // The session of ABP device `d` (key "abp:" + its DevAddr), made empty when it has none.
    // Needs mu_.
    NetSession& abp_session_locked(const DeviceEntry& d);
    // One recorded uplink of configured device `d` (map key `key`: "abp:" + its DevAddr, or its
    // DevEUI) taken into its session; whether it changed anything. Needs mu_.
    bool take_recorded_locked(const DeviceEntry& d, const std::string& key, const RecordedFrame& f);
    // The signal file: built from per-gateway copies taken under short holds of mu_ and written
    // by the signal writer thread (between start and stop; without it, on the calling thread).
    // ask_signal_save is what the receive thread calls; it never waits for the disk.
    void save_signal();
    void ask_signal_save();
    void signal_writer_loop();
    // At stop: ends the signal writer (a write under way finishes first), makes the last save
    // and retires the file (a receive thread left behind writes none after it).
    void end_signal_writer();
    void start_signal_writer();
    // At destruction without stop: ends the writer without a save.
    void drop_signal_writer();
    // Counts the samples of every gateway again and cuts them to their bounds; after the table
    // was replaced (restore, seed, adopt). Needs mu_.
    void recount_signal_locked();
    // After a sample: keeps the samples within kMaxSignalTotal (gateways without a live
    // downlink path) and kMaxSignalLive (those with one). Needs mu_.
    void bound_signal_locked(double t);
    // Cuts each group over its bound to `slack` below it (see the definition for who gives).
    void cut_signal_locked(std::size_t slack, double t);
    void restore_signal();
    // Whether `g` has a live downlink path at `t`: a PULL_DATA within kGatewayPathKeepS. Until
    // the server is that old, a record from before it (restored from the file, carried) that
    // has no path yet counts as live too: a real gateway restarted with the program has had no
    // chance to show its path, and its history must not be cut meanwhile.
    bool path_live(const GatewayEntry& g, double t) const {
        if (g.pull) return t - g.pulled < kGatewayPathKeepS;
        return g.first < born_ && t - born_ < kGatewayPathKeepS;
    }
    std::optional<std::string> sender_locked(ByteView phy, const std::vector<DeviceEntry>& devs) const;
    void record_found(const std::string& dev_eui, const std::string& join_eui,
                      const std::string& nonce, const pf::RxPacket& rx, const std::string& gw);

    const NetServerConfig cfg_;
    const DevicesFn devices_;
    const OnUplinkFn on_uplink_;
    Options opts_;
    const core::Clock* clock_;
    LogFn log_;
    SessionFile file_;
    std::filesystem::path sig_path_;

    mutable std::mutex mu_;
    std::vector<std::pair<std::string, GatewayEntry>> gateways_;
    std::unordered_map<std::string, std::size_t> gw_index_;
    SessionMap sessions_;
    std::vector<std::pair<std::string, FoundDevice>> found_;
    RecentFrames recent_;
    // Sessions whose held downlinks were told of in an event (once a server).
    std::set<std::string> held_told_;
    // DevNonces of devices without a session (forgotten, or their entry lost), by DevEUI, oldest
    // first; at most kMaxSpentDevices. Written with the sessions.
    std::vector<std::pair<std::string, std::vector<std::string>>> spent_;
    // What the replay guard reads of entries kept aside (unopened here), by map key: their
    // DevNonces and counters, so a copy of a join request they took is refused.
    std::unordered_map<std::string, NetSession> kept_guards_;
    // The DevNonces a join request of `eui` must not carry, and its last session's DevAddr.
    // Needs mu_.
    std::vector<std::string> spent_nonces_locked(const std::string& eui, std::string* last_addr) const;
    // Whether a join request of `eui` with `nonce` was answered before. Needs mu_.
    bool nonce_spent_locked(const std::string& eui, const std::string& nonce) const;
    // Keeps `nonces` among the spent ones of `eui` (no session holds them). Needs mu_.
    void spend_locked(const std::string& eui, const std::vector<std::string>& nonces);
    NetStats stats_;
    std::size_t sig_total_ = 0;  // samples of all gateways together
    double born_ = 0;            // clock_ time of construction
    struct NewGateways {
        double start = 0;  // the minute counted from here
        int n = 0;
        bool told = false;       // the event about this source was raised this minute
        bool told_held = false;  // the event about its full share was raised this minute
    };
    std::unordered_map<std::string, NewGateways> new_gw_by_ip_;
    // Frames taken as new within kProofCopyWindowS, with how many gateways each has proved
    // (oldest first in proof_order_, for pruning). Only verified frames come here, so real
    // traffic bounds it; it lives in memory only (a copy after a restart proves nothing).
    struct Proof {
        double t = 0;
        std::size_t gateways = 0;
    };
    std::unordered_map<std::string, Proof> proofs_;
    std::deque<std::pair<double, std::string>> proof_order_;
    std::atomic<double> last_heard_{0};

    mutable std::mutex ev_mu_;
    std::deque<NetEvent> events_;

    // Receive-thread state.
    std::uint16_t tok_ = 0;
    // The datagram in hand: its sender's address, and whether its gateway has no record (its
    // data frames are then tried only as a proof: one that fails raises no event, counts nothing).
    std::string from_ip_;
    std::optional<double> received_;  // when it reached this PC (UplinkMeta::received)
    bool unplaced_ = false;
    std::atomic<double> sig_saved_{0};
    DeviceList index_list_;  // the list the index below was built for
    std::unordered_map<std::string, std::vector<std::size_t>> abp_by_addr_;
    std::unordered_map<std::string, std::size_t> by_eui_;

    // Session-file writes: uplinks ask for a save, which the saver thread makes within
    // session_save_every_s; a datagram that needs a write before it goes on air waits in
    // deferred_ for the saver's next write, made at once. forget writes on its caller's thread.
    // save_mu_ guards the flags and deferred_ (never held over a write); write_mu_ makes each
    // copy-and-write whole and in order.
    struct Deferred {
        UdpAddr to;
        Bytes datagram;
    };
    // A join accepted, for Options::on_join: recorded by the saver before the write its accept
    // waits for. At stop the saver records what waits before it ends; a kill before then loses
    // the record, and the accept, which waited behind it, with it.
    struct JoinRecord {
        std::string name, dev_eui, nonce, dev_addr, gw;
    };
    // Hands a join to the saver (without a saver: records it on the calling thread).
    void record_join(JoinRecord j);
    void write_join(const JoinRecord& j);
    std::mutex save_mu_;
    std::condition_variable save_cv_;
    std::vector<Deferred> deferred_;
    std::vector<JoinRecord> joins_;  // under save_mu_
    bool save_pending_ = false;
    bool urgent_ = false;  // an uplink was not recorded: write now, retry each second
    // Accepted uplinks whose owner could not record them and whose counters no session write
    // has carried to disk yet: a copy of one is accepted again after a restart.
    std::size_t unrecorded_ = 0;
    std::chrono::steady_clock::time_point next_urgent_{};  // the urgent write's next attempt
    bool saver_on_ = false;  // the saver thread runs (between start and stop)
    bool saver_stop_ = false;
    double last_save_ = -1e18;  // clock_ time of the last write
    std::chrono::steady_clock::time_point last_write_{};
    std::mutex write_mu_;
    bool retired_ = false;  // under write_mu_: stop has made its last write; none follows
    bool write_failing_ = false;  // under write_mu_: the last write failed (logged once)
    std::thread saver_;

    // The signal writer: asked by the receive thread every 300 s, writes the signal file off it.
    // sig_mu_ guards the flags only; sig_write_mu_ makes each copy-and-write whole and one at a
    // time (the writer's, stop's).
    std::mutex sig_mu_;
    std::condition_variable sig_cv_;
    bool sig_due_ = false;
    bool sig_on_ = false;
    bool sig_stop_ = false;
    std::mutex sig_write_mu_;
    bool sig_retired_ = false;  // under sig_write_mu_: stop made the last write
    std::thread sig_writer_;

    // The intake thread: the owner's on_uplink (decoding, journal, reading store) runs there, one
    // uplink at a time in arrival order, so the receive thread goes back to the socket at once.
    struct Handover {
        std::string name;
        std::optional<int> port;
        Bytes payload;
        UplinkMeta meta;
    };
    std::mutex ho_mu_;
    std::condition_variable ho_cv_;     // an uplink queued, or stop
    std::condition_variable ho_space_;  // room in the queue again
    std::deque<Handover> ho_q_;
    bool ho_on_ = false;      // an intake thread was started: uplinks go through the queue
    bool ho_stop_ = false;    // finish the queue, then end
    bool ho_closed_ = false;  // stop gave up on the receive thread or ended the intake: no more
    std::atomic<bool> ho_abandoned_{false};  // stop gave up on the intake: hand over nothing more
    std::atomic<bool> rx_abandoned_{false};  // stop gave up on the receive thread
    // Progress, for stop's waits: frames and hand-overs of the receive thread, uplinks queued
    // for and handed over by the intake thread.
    std::atomic<std::uint64_t> rx_steps_{0};
    std::atomic<std::uint64_t> handed_in_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::thread intake_;

    int sock_ = -1;
    int bound_port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    std::thread thread_;
    struct ThreadDone {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<ThreadDone> done_ = std::make_shared<ThreadDone>();
    std::shared_ptr<ThreadDone> intake_done_ = std::make_shared<ThreadDone>();  // intake_'s end
};

// 16 upper-case hex digits of 8 little-endian frame bytes, most significant first.
std::string eui_text(ByteView le8);
std::string devaddr_text(std::uint32_t v);
std::string hex_pairs(ByteView b);  // "01 AA"

}  // namespace tollamere::lorawan
