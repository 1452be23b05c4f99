// Gateway signal health: what the built-in network server keeps of how each gateway heard each
// packet, and the summary the dashboard shows per gateway. The network server calls these
// through its hooks (NetServer::Options sample, signal and seed), which the composition root
// fills:
//
//   o.sample = [](GatewayEntry& g, const RxPacket& rx, ByteView, const auto& who) {
//       add_sample(g, rx, who, now()); };
//   o.signal = signal_summary;           // one gateway's SignalSummary for the status
//   o.seed = [&] { return seed_from_journal(data / "uplinks", now(), kMaxGateways); };
//
// A sample (lorawan::SignalSample; in the file [t, rssi, snr, sf, freq, name, chan], JSON nulls
// where absent): at most 6000 a gateway, none older than 7 days, and the network server bounds
// all gateways' samples together (kMaxSignalTotal). All functions are pure apart from
// add_sample's change of the one record it is given; none takes a lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "lorawan/net_server.h"
#include "lorawan/pf_protocol.h"

namespace tollamere::gateway {

inline constexpr std::size_t SIGNAL_MAX_SAMPLES = 6000;
inline constexpr double SIGNAL_KEEP_S = 604800.0;  // 7 days
inline constexpr std::size_t SEED_FILES = 8;        // today's journal file and the 7 before it
// Senders known only by an address ("DevAddr …", "DevEUI … (join)") get this many rows of the
// summary's sensor table, the first heard; the rest share one row of this name.
inline constexpr std::size_t SIGNAL_OTHER_ROWS = 3;
inline constexpr std::string_view SIGNAL_OTHER_NAME = "other devices";

// --- Link margin ----------------------------------------------------------------------------
// The spreading factor of a packet forwarder data-rate text ("SF9BW125" gives 9, any case); none
// for a value that is not text, has no "SF" or no whole number after it. No range check.
std::optional<int> sf_of(std::string_view datr);
// The same for a JSON value: none for anything but a text (FSK rates are numbers).
std::optional<int> sf_of_value(const core::Json& datr);
// How many dB the packet arrived above what the gateway could still have heard at this SF
// (limited by the SNR headroom when the SNR is 5 dB or less), to 0.1 dB; none without an RSSI
// or with an SF outside 7..12.
std::optional<double> link_margin(std::optional<double> rssi, std::optional<double> snr,
                                  std::optional<int> sf);
// "excellent" (>= 30), "good" (>= 20), "marginal" (>= 10), "poor", or "unknown" for none.
std::string margin_rating(std::optional<double> margin);
// `x` to one decimal place from its exact binary value, exact ties to the even digit.
double round1(double x);

// --- Samples ----------------------------------------------------------------------------------
// Appends the sample of one received packet to `g.sig` at time `now` (kept to 0.1 s) and prunes
// the list when it passes 6000 samples or its oldest is older than 7 days. The RSSI is the
// signal RSSI ("rssis") when the gateway's packet has that member (null included), else the
// channel RSSI.
void add_sample(lorawan::GatewayEntry& g, const lorawan::pf::RxPacket& rx,
                const std::optional<std::string>& sender, double now);

// Gateway records rebuilt from the newest SEED_FILES journal files of `journal_dir`: one sample
// per record with a gateway EUI and a time not older than 7 days, in time order, 6000 at most a
// gateway, at most `max_gateways` gateways (records of further gateways are passed over). Lines
// that do not parse are skipped; a missing folder gives nothing. The files are streamed: what is
// held meanwhile is a block of the file and each gateway's newest samples (6000, and a few
// hundred that came out of time order), never all the records the files hold.
std::vector<std::pair<std::string, lorawan::GatewayEntry>> seed_from_journal(
    const std::filesystem::path& journal_dir, double now, std::size_t max_gateways);

// --- Summary ----------------------------------------------------------------------------------
// One gateway's SignalSummary at `now`: "last", "h1", "h24", "sensors", "chans", "series",
// "stat", "tot", "crc_bad". Configured devices get a row each in "sensors"; see
// SIGNAL_OTHER_ROWS for the rest.
core::Json signal_summary(const lorawan::GatewayEntry& g, double now);

}  // namespace tollamere::gateway
