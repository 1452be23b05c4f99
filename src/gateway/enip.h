// A small EtherNet/IP (CIP) client, enough to read an HD67F25's input assembly and a Logix
// controller tag: the session over TCP 44818, unconnected explicit messages carried by SendRRData,
// List Identity, Get_Attribute_Single, and Logix Read Tag / Read Tag Fragmented routed through the
// Connection Manager to a backplane slot. It only reads; nothing here writes to a device.
//
//   enip::Client c("192.168.0.5");            // or "192.168.1.10/0": the controller in slot 0
//   c.open();                                 // TCP connect + RegisterSession
//   auto r = c.get_attribute_single(4, 101, 3);
//   auto t = c.read_tag(enip::parse_tag_request("HD67F25:I.Data[0]{496}"));
//   c.close();
//
// Errors: a connection that cannot be made, a time-out, a broken connection or a malformed reply
// throw enip::Error; a well-formed CIP error reply does not throw but comes back with its error
// text set. The texts name the condition in words callers look for ("timed out", "refused",
// "Path destination unknown", "Object state conflict", "Privilege violation", ...).
// Every reply's lengths are checked before use and no reply can make us hold more than one
// encapsulation packet (64 KiB) plus the bounded tag data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tollamere::gateway::enip {

inline constexpr std::uint16_t PORT = 44818;
using Bytes = std::vector<std::uint8_t>;

// Encapsulation commands.
inline constexpr std::uint16_t CMD_LIST_IDENTITY = 0x0063;
inline constexpr std::uint16_t CMD_REGISTER_SESSION = 0x0065;
inline constexpr std::uint16_t CMD_UNREGISTER_SESSION = 0x0066;
inline constexpr std::uint16_t CMD_SEND_RR_DATA = 0x006F;
// Common Packet Format item types.
inline constexpr std::uint16_t CPF_NULL_ADDRESS = 0x0000;
inline constexpr std::uint16_t CPF_IDENTITY = 0x000C;
inline constexpr std::uint16_t CPF_UNCONNECTED_DATA = 0x00B2;
// CIP services.
inline constexpr std::uint8_t SVC_GET_ATTRIBUTE_SINGLE = 0x0E;
inline constexpr std::uint8_t SVC_READ_TAG = 0x4C;
inline constexpr std::uint8_t SVC_READ_TAG_FRAGMENTED = 0x52;
inline constexpr std::uint8_t SVC_UNCONNECTED_SEND = 0x52;  // to the Connection Manager
// CIP general status of a reply that holds only part of the data.
inline constexpr std::uint8_t STATUS_PARTIAL = 0x06;

// The largest tag reply we assemble from fragments (1,500 elements of 8 bytes fit easily).
inline constexpr std::size_t MAX_TAG_BYTES = 64 * 1024;

// A transport failure: no connection, a time-out, a broken connection, a malformed reply.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::uint16_t port = PORT;
    double connect_timeout_s = 3.0;
    double reply_timeout_s = 5.0;  // for each request: from sending it to the whole reply
};

// The words for a CIP general status ("Path destination unknown (...)" for 0x05, ...).
std::string general_status_text(std::uint8_t status);
// "CIP error 0x05: Path destination unknown (...)", with the extended status words when any.
std::string cip_error_text(std::uint8_t status, const std::vector<std::uint16_t>& ext);

// One CIP reply: the general status, its extended status words and the reply data.
struct Reply {
    std::uint8_t service = 0;
    std::uint8_t status = 0;
    std::vector<std::uint16_t> ext_status;
    Bytes data;
    bool ok() const { return status == 0; }
    // Empty on success, else cip_error_text.
    std::string error() const;
};

// A Logix tag read: tag[first]{count} split into its parts. Members are the dotted parts of the
// tag ("HD67F25:I" and "Data"), each with the array indices written after it.
struct TagRequest {
    struct Member {
        std::string name;
        std::vector<std::uint32_t> index;
    };
    std::vector<Member> members;
    std::uint16_t count = 1;
    std::string text;  // the request as the user's settings made it
};
// Parses "Name", "Prog:Main.Name[3]", "Tag.Data[0]{496}", "Arr[1,2]{4}"; throws
// std::invalid_argument for a text that is not such a request (empty names, bad numbers, a
// count of 0 or above 65535, characters a tag name cannot hold).
TagRequest parse_tag_request(std::string_view text);
// The CIP request path of a tag (ANSI extended symbolic segments and member segments).
Bytes tag_path(const TagRequest& req);

struct TagValues {
    std::uint16_t type = 0;     // the Logix data type code of the reply (0xC2 SINT, ...)
    std::vector<double> values;  // one number per element (integers are exact)
    std::string error;           // empty on success; otherwise what cip_error_text gives
};

// The encapsulation's CIP message of an unconnected request: a raw CIP request wrapped, or not,
// in Unconnected Send with the route "backplane, slot".
Bytes unconnected_send(const Bytes& request, std::uint8_t slot);

// The reply parsers, apart from the socket so that any byte string can be handed to them.
// The CIP reply a SendRRData reply's data holds (interface handle, time-out, then the Common
// Packet Format items; the first unconnected data item counts). Its service must answer
// `service`, or Unconnected Send's when `routed`. Throws Error for a malformed reply.
Reply parse_rr_reply(const Bytes& data, std::uint8_t service, bool routed);
// The identity of a List Identity reply's data (its item list); nullopt when it holds no
// identity item. Throws Error for a malformed reply.
std::optional<core::Json> parse_list_identity(const Bytes& data);
// A tag read over `exchange` (one CIP request to the controller -> its reply): Read Tag, then Read
// Tag Fragmented while the replies say "partial transfer". Throws Error for a malformed reply
// and passes on whatever `exchange` throws.
TagValues read_tag_over(const TagRequest& req, const std::function<Reply(const Bytes&)>& exchange);

class Client {
public:
    // path: "a.b.c.d" (the device itself) or "a.b.c.d/slot" (a controller in that chassis slot,
    // reached through the Connection Manager). Throws Error for a path that is neither.
    explicit Client(const std::string& path, Options opt = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // TCP connect and RegisterSession. Throws Error ("failed to open ...", "... timed out").
    void open();
    // UnRegisterSession (best effort) and closes the socket. Never throws; may be called from
    // another thread while a request runs (that request then fails at once).
    void close() noexcept;
    bool is_open() const;

    // One CIP request sent as it is (no Unconnected Send, no route); throws Error on transport
    // failures, returns the reply (possibly an error status) otherwise.
    Reply request(const Bytes& cip);
    Reply get_attribute_single(std::uint16_t cls, std::uint32_t instance, std::uint16_t attr);
    // A Logix tag read through Unconnected Send to the path's slot (0 when the path has none);
    // when the controller answers "partial transfer" the rest comes by Read Tag Fragmented.
    TagValues read_tag(const TagRequest& req);

    const std::string& host() const { return host_; }
    std::optional<std::uint8_t> slot() const { return slot_; }
    std::uint32_t session() const { return session_; }

private:
    Bytes transact(std::uint16_t command, const Bytes& data);  // request -> reply's data
    Reply routed(const Bytes& cip);
    int begin();               // the socket for one request; throws when closed
    void end(int fd) noexcept;  // closes the socket when close() came meanwhile

    std::string host_;
    std::uint32_t addr_ = 0;  // network order
    std::optional<std::uint8_t> slot_;
    Options opt_;
    std::uint32_t session_ = 0;
    std::uint64_t context_ = 0;

    mutable std::mutex mu_;
    int fd_ = -1;
    bool busy_ = false;
    bool close_pending_ = false;
};

// List Identity to host:port over a TCP connection of its own (opened and closed for the call).
// The identity as {"ip_address", "vendor_id", "vendor", "device_type", "product_code",
// "revision", "status", "serial", "product_name", "state"} in the reply's field order; nullopt
// when the device answers no identity item. Throws Error like Client.
std::optional<core::Json> list_identity(const std::string& host, const Options& opt = {});
// The identity item's body (what follows the item header) as that map; throws Error when it is
// too short or its name runs past its end.
core::Json parse_identity(const std::uint8_t* p, std::size_t n);

// The vendor's name for a CIP vendor number ("Vendor 1234" for one not in our short list).
std::string vendor_name(std::uint16_t id);

}  // namespace tollamere::gateway::enip
