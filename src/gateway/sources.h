// The EtherNet/IP poll sources of the gateway service: the HD67F25 read directly (its input
// assembly, one Get_Attribute_Single per read) and a CompactLogix tag that holds a copy of the
// gateway's input data (for sites where the gateway refuses a second reader). Both only read.
//
//   auto src = make_enip_source("direct", cfg_doc);  // nullptr for "simulate" / "lorawan"
//   auto bytes = src->read();                        // connects on the first read
//   ...                                              // on an error: show friendly(e, cfg_doc)
//   src->close();                                    // the next read connects again
//
// A source object is read by one thread; close() may come from another one at any time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "gateway/enip.h"
#include "gateway/gateway.h"

namespace tollamere::gateway {

// The configuration's "source" keys and their display names.
struct SourceEntry {
    std::string_view key;
    std::string_view name;
};
inline constexpr std::array<SourceEntry, 4> SOURCES = {{
    {"direct", "HD67F25 direct (EtherNet/IP)"},
    {"plc", "CompactLogix tag"},
    {"simulate", "Simulated gateway"},
    {"lorawan", "Built-in LoRaWAN network server (any gateway)"},
}};

// What a device says of itself in its List Identity reply: "product_name", "vendor", "serial",
// "revision", "ip_address", "product_code" (and a few more); an empty object when it says nothing.
using DeviceIdentity = core::Json;

// The PLC's array elements back into the gateway's bytes: each value cut toward zero and written
// as the element type's signed little-endian integer ("SINT" 1 byte, "INT" 2, "DINT" 4). Throws
// std::invalid_argument for another element type (before looking at any value) and for a value
// outside the type's range.
std::vector<std::uint8_t> to_bytes(const std::vector<double>& vals, std::string_view element);

// The message for the user of a failed read, given the error's text and the configuration the
// source was built from: what to check for a missing instance or tag (CIP status 0x04 or 0x05),
// no answer, no connection
// or a device owned by another connection; else the first 300 characters of the text.
std::string friendly(std::string_view message, const core::Json& doc);

// What the two EtherNet/IP sources share: their section of the configuration, the client's
// options and one client kept open from read to read. A failed read closes it, so the next
// read connects again.
class EnipSource : public PollSource {
public:
    ~EnipSource() override;
    DeviceIdentity identify() override;
    void close() override;
    bool connected() const;

protected:
    EnipSource(core::Json cfg, enip::Options opt) : cfg_(std::move(cfg)), opt_(opt) {}
    // Where the client connects: an address, or address "/" backplane slot.
    virtual std::string address() const = 0;
    // The open client, made on first use.
    std::shared_ptr<enip::Client> client();
    const core::Json cfg_;

private:
    enip::Options opt_;
    mutable std::mutex mu_;
    std::shared_ptr<enip::Client> drv_;
};

// The HD67F25's input assembly ("direct" section: ip, instance, size).
class Direct final : public EnipSource {
public:
    static constexpr std::string_view NAME = "HD67F25 direct (EtherNet/IP)";
    // Keeps the "direct" section of the whole document; contacts nothing.
    explicit Direct(const core::Json& doc, enip::Options opt = {});
    std::vector<std::uint8_t> read() override;

private:
    std::string address() const override;
};

// A CompactLogix controller tag that holds the gateway's input data ("plc" section: ip, slot,
// tag, count, element).
class PlcTag final : public EnipSource {
public:
    static constexpr std::string_view NAME = "CompactLogix tag";
    explicit PlcTag(const core::Json& doc, enip::Options opt = {});
    std::vector<std::uint8_t> read() override;
    // The read's request text: HD67F25:I.Data[0]{496} for the defaults.
    std::string request() const;
    // The route to the controller: ip "/" slot.
    std::string route() const;

private:
    std::string address() const override { return route(); }
};

// The poll source for a configuration document's "source" ("direct" or "plc"); nullptr for a
// source this file does not build (the simulated gateway and the network server live elsewhere).
std::unique_ptr<PollSource> make_enip_source(const std::string& source, const core::Json& doc);
// The same with the client's options (another TCP port, shorter time-outs).
std::unique_ptr<PollSource> make_enip_source(const std::string& source, const core::Json& doc,
                                             const enip::Options& opt);

}  // namespace tollamere::gateway
