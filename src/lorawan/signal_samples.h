// Signal samples: one record of how one gateway heard one packet (time, RSSI, SNR, spreading
// factor, frequency, sender, channel), kept as plain values in a ring per gateway. The network
// server owns the rings (GatewayEntry::sig); the signal-health code in the gateway component
// appends to them and summarises them; the signal file holds them as JSON arrays
// [t, rssi, snr, sf, freq, name, chan] with null for an absent value.
//
// Senders that are not configured devices ("DevAddr 01A2B3C4", "DevEUI … (join)") are held as
// their number, not as text: a sender anyone can make up costs no heap memory per sample, and
// the summary can tell configured devices from the rest without a device list.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tollamere::lorawan {

struct SignalSample {
    enum class Sender : std::uint8_t { none, named, devaddr, deveui_join };

    double t = 0;  // Unix seconds
    std::optional<double> rssi, snr, freq;
    std::optional<int> sf;
    std::optional<std::int64_t> chan;
    Sender sender = Sender::none;
    std::uint64_t id = 0;  // the DevAddr or DevEUI of an unnamed sender
    std::string name;      // the text of a named sender (a configured device, "… (join)" included)

    // Takes the sender's text as the network server names it.
    void set_sender(const std::optional<std::string>& text);
    // The sender's text again; none when the sender is not known.
    std::optional<std::string> sender_text() const;
    // A sender that names a device of the sensor list (or any name that is not a bare address).
    bool named() const { return sender == Sender::named; }
};

// Oldest first; appended at the back, pruned at the front.
using SignalRing = std::deque<SignalSample>;

// A reading as received: whole values as integers (-97 stays -97), none as null.
core::Json number_json(const std::optional<double>& v);
core::Json sample_json(const SignalSample& s);
// None for a value that is not an array with a finite number first; other values of the wrong
// type become absent values.
std::optional<SignalSample> sample_from_json(const core::Json& v);
core::Json ring_json(const SignalRing& ring);
// The samples of an array (anything else gives none); unreadable samples are left out.
SignalRing ring_from_json(const core::Json& v);

}  // namespace tollamere::lorawan
