/*
 * Speaks EtherNet/IP over TCP as a client: it builds little-endian encapsulation packets, sends
 * one, reads one reply and turns failures into exceptions. Client requests go through transact(),
 * which adds the header and checks command, status, context and session before the payload reaches
 * the item and CIP parsers. Opening a Client registers the session whose handle later requests
 * carry, so open() must succeed first. mu_ guards the socket, busy_ and close_pending_, which lets
 * close() interrupt a request running on another thread. Tag reads parse text into a path and
 * gather fragments; List Identity uses a short-lived socket of its own and needs no session.
 */
#include "gateway/enip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

namespace tollamere::gateway::enip {

namespace {

using Clock = std::chrono::steady_clock;

// Fixed size of the encapsulation header: command 2, length 2, session 4, status 4, context 8 and
// options 4 bytes.
constexpr std::size_t HEADER = 24;

// Low byte first, as the protocol wants on any host: 0x1234 is appended as 34 12.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The caller must have checked that two bytes are there; the bytes 34 12 give 0x1234. Working byte
// by byte also avoids any alignment demand on p.
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to 32 bits before its shift, since shifting a promoted int left by 24 could
// reach the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Being [[noreturn]] lets callers use it as the last statement of a function that returns a value,
// as parse_rr_reply() does.
[[noreturn]] void malformed(const std::string& what) {
    throw Error("malformed reply from the device: " + what);
}

std::string errno_text(int e) { return std::strerror(e); }

// Milliseconds left for poll(), never negative, because poll() takes a negative time-out as "wait
// forever". A passed deadline gives 0, so poll() still looks once and accepts data that is already
// there. The upper clamp keeps a very long wait within int.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Fractions of a second count: 0.25 becomes 250000 microseconds. Callers take the deadline once
// and pass it down, so several partial reads or writes share one time budget.
Clock::time_point deadline_in(double s) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(s * 1e6));
}

// Waits for `events` on fd until the deadline; throws Error "timed out" when it passes.
void wait_for(int fd, short events, Clock::time_point deadline, const char* what) {
    // The time left is worked out anew in each round, so a signal that interrupts poll() does not
    // restart the full wait.
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = remaining_ms(deadline);
        int r = ::poll(&p, 1, ms);
        // An error or hang-up on the socket also counts as an event here; the send, recv or
        // SO_ERROR query that follows reports what it was.
        if (r > 0) return;
        if (r == 0) throw Error(std::string(what) + " timed out");
        if (errno != EINTR) throw Error(std::string(what) + " failed: " + errno_text(errno));
    }
}

// Tries to send first and waits only when the socket buffer is full. One send may take just part
// of the packet, so off keeps the place.
void send_all(int fd, const Bytes& b, Clock::time_point deadline) {
    std::size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it the SIGPIPE
        // signal would end the process by default.
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for(fd, POLLOUT, deadline, "sending the request");
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        throw Error("connection broken while sending: " + errno_text(n < 0 ? errno : EPIPE));
    }
}

// Fills out with exactly len bytes or throws. TCP keeps no packet borders, so one reply may arrive
// in several pieces and each recv continues where the last one stopped.
void recv_all(int fd, std::uint8_t* out, std::size_t len, Clock::time_point deadline) {
    std::size_t off = 0;
    while (off < len) {
        ssize_t n = ::recv(fd, out + off, len - off, MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        // Zero means an orderly close by the other end. It is an error even between packets,
        // because this is called only while a reply is due.
        if (n == 0) throw Error("connection closed by the device");
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd, POLLIN, deadline, "waiting for the reply");
            continue;
        }
        if (errno == EINTR) continue;
        throw Error("connection broken: " + errno_text(errno));
    }
}

// Takes dotted numbers only; host names are not looked up. The result is already in network byte
// order, so connect_tcp() stores it without htonl.
std::uint32_t parse_ipv4(const std::string& host) {
    in_addr a{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &a) != 1)
        throw Error("failed to open connection: '" + host + "' is not an IPv4 address");
    return a.s_addr;
}

// A connected, non-blocking TCP socket to addr:port; throws Error naming why not.
int connect_tcp(std::uint32_t addr, std::uint16_t port, double timeout_s,
                const std::string& host) {
    // Non-blocking from the start, so that connect() returns at once and the time-out can be kept
    // with poll().
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Error("failed to open a socket: " + errno_text(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    const std::string where = fmt::format("{}:{}", host, port);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (r < 0 && errno != EINPROGRESS) {
        // Saved before close(), which may overwrite errno.
        int e = errno;
        ::close(fd);
        throw Error("failed to open connection to " + where + ": " + errno_text(e));
    }
    // EINPROGRESS: the handshake is still running. The socket belongs to this function until it is
    // returned, so each failure path closes it first.
    if (r < 0) {
        try {
            wait_for(fd, POLLOUT, deadline_in(timeout_s), ("connecting to " + where).c_str());
        } catch (...) {
            ::close(fd);
            throw;
        }
        // A writable socket says only that the connection attempt has ended. SO_ERROR tells
        // whether it worked, for example 0 on success or ECONNREFUSED when nothing listens on the
        // port.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            throw Error("failed to open connection to " + where + ": " + errno_text(err));
        }
    }
    // Requests are small and each waits for its answer, so they should leave at once instead of
    // being held back to be joined with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Gives the header alone; len announces the data the caller appends, and it must fit in 16 bits.
// The context is a value of the caller's choice that the device echoes, which is how transact()
// pairs a reply with its request.
Bytes header(std::uint16_t cmd, std::size_t len, std::uint32_t session, std::uint64_t context) {
    Bytes b;
    b.reserve(HEADER + len);
    put16(b, cmd);
    put16(b, static_cast<std::uint16_t>(len));
    put32(b, session);
    put32(b, 0);  // status
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(context >> (8 * i)));
    put32(b, 0);  // options
    return b;
}

struct Packet {
    std::uint16_t command = 0;
    std::uint32_t session = 0;
    std::uint32_t status = 0;
    std::uint64_t context = 0;
    Bytes data;
};

// One encapsulation packet: the header, then at most 65535 bytes of data as its length says.
Packet read_packet(int fd, Clock::time_point deadline) {
    std::uint8_t h[HEADER];
    recv_all(fd, h, HEADER, deadline);
    Packet p;
    p.command = get16(h);
    // A 16-bit length bounds the allocation below at 65535 bytes, whatever the device sends.
    std::uint16_t len = get16(h + 2);
    p.session = get32(h + 4);
    p.status = get32(h + 8);
    for (int i = 0; i < 8; ++i) p.context |= static_cast<std::uint64_t>(h[12 + i]) << (8 * i);
    p.data.resize(len);
    if (len) recv_all(fd, p.data.data(), len, deadline);
    return p;
}

std::string encap_status_text(std::uint32_t s) {
    switch (s) {
        case 0x0001: return "invalid or unsupported command";
        case 0x0002: return "insufficient memory in the device";
        case 0x0003: return "incorrect data";
        case 0x0064: return "invalid session handle";
        case 0x0065: return "invalid length";
        case 0x0069: return "unsupported protocol version";
        default: return "unknown status";
    }
}

// The items of a Common Packet Format: type and [begin, end) within data.
struct Item {
    // Offsets instead of copies: an Item is meaningful only together with the byte vector it was
    // parsed from.
    std::uint16_t type;
    std::size_t off;
    std::size_t len;
};
// off is where the item count starts: 6 in a SendRRData reply, after the interface handle and
// time-out, and 0 in a List Identity reply.
std::vector<Item> parse_cpf(const Bytes& d, std::size_t off) {
    if (d.size() < off + 2) malformed("no item count");
    std::uint16_t count = get16(d.data() + off);
    off += 2;
    std::vector<Item> items;
    // Each item takes at least 4 bytes, so the count can never make us loop past the packet.
    for (std::uint16_t i = 0; i < count; ++i) {
        if (d.size() < off + 4) malformed("item header past the end");
        Item it{get16(d.data() + off), off + 4, get16(d.data() + off + 2)};
        // The check above guarantees it.off <= d.size(), so this subtraction cannot wrap. With 20
        // bytes and an item whose data starts at 10, a length of 10 passes and 11 is refused.
        if (d.size() - it.off < it.len) malformed("item length past the end");
        items.push_back(it);
        off = it.off + it.len;
    }
    return items;
}

// Layout: service, a reserved byte, general status, number of extended status words, those words,
// then the data. With one extended word the data starts at offset 6, with none at 4.
Reply parse_reply(const std::uint8_t* p, std::size_t n) {
    if (n < 4) malformed("CIP reply shorter than its header");
    Reply r;
    r.service = p[0];
    r.status = p[2];
    std::size_t ext = p[3];
    if (n < 4 + 2 * ext) malformed("extended status past the end");
    for (std::size_t i = 0; i < ext; ++i) r.ext_status.push_back(get16(p + 4 + 2 * i));
    r.data.assign(p + 4 + 2 * ext, p + n);
    return r;
}

// Refuses spaces, control characters, non-ASCII bytes and the characters that have a meaning in
// the request syntax. A stray bracket or brace left over from the splitting in parse_tag_request()
// is caught here.
void check_tag_char(char c, std::string_view text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' ||
        c == '.')
        throw std::invalid_argument("not a tag request: " + std::string(text));
}

// Decimal digits only: no sign, space or prefix, and empty text is an error. text is the whole
// request, used just for the message. max must not exceed 32 bits, since the result is narrowed
// after the check.
std::uint32_t parse_uint(std::string_view s, std::string_view text, std::uint64_t max) {
    // Ten digits hold every 32-bit value, and the largest ten-digit number, 9999999999, cannot
    // overflow the 64-bit sum.
    if (s.empty() || s.size() > 10) throw std::invalid_argument("bad number in " + std::string(text));
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') throw std::invalid_argument("bad number in " + std::string(text));
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) throw std::invalid_argument("number too large in " + std::string(text));
    return static_cast<std::uint32_t>(v);
}

// Bytes per element of a Logix atomic type; 0 for a type we do not turn into numbers.
std::size_t type_size(std::uint16_t t) {
    switch (t) {
        case 0xC1: case 0xC2: case 0xC6: return 1;             // BOOL SINT USINT
        case 0xC3: case 0xC7: return 2;                         // INT UINT
        case 0xC4: case 0xC8: case 0xCA: case 0xD3: return 4;  // DINT UDINT REAL DWORD
        case 0xC5: case 0xC9: case 0xCB: return 8;              // LINT ULINT LREAL
        default: return 0;
    }
}

// p must point to at least type_size(t) bytes. They are first joined into an unsigned value,
// little-endian, and then read as the type says: the byte FF is -1 as SINT and 255 as USINT.
double element_value(std::uint16_t t, const std::uint8_t* p) {
    std::uint64_t u = 0;
    std::size_t n = type_size(t);
    for (std::size_t i = 0; i < n; ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    switch (t) {
        case 0xC1: return u ? 1.0 : 0.0;
        case 0xC2: return static_cast<std::int8_t>(u);
        case 0xC3: return static_cast<std::int16_t>(u);
        case 0xC4: return static_cast<std::int32_t>(u);
        // A double holds whole numbers exactly up to 2^53; larger LINT and ULINT values are
        // rounded.
        case 0xC5: return static_cast<double>(static_cast<std::int64_t>(u));
        // The bits are copied, not converted: 00 00 80 3F joins to 0x3F800000, which is 1.0 as a
        // 32-bit float.
        case 0xCA: {
            auto v = static_cast<std::uint32_t>(u);
            float f;
            std::memcpy(&f, &v, 4);
            return f;
        }
        case 0xCB: {
            double d;
            std::memcpy(&d, &u, 8);
            return d;
        }
        default: return static_cast<double>(u);  // unsigned types
    }
}

}  // namespace

// Codes without a text here share one answer, so cip_error_text() prints the number beside it.
std::string general_status_text(std::uint8_t s) {
    switch (s) {
        case 0x00: return "Success";
        case 0x01: return "Connection failure";
        case 0x02: return "Resource unavailable";
        case 0x03: return "Invalid parameter value";
        case 0x04: return "Path segment error";
        case 0x05: return "Path destination unknown (class unsupported or instance undefined)";
        case 0x06: return "Partial transfer";
        case 0x07: return "Connection lost";
        case 0x08: return "Service not supported";
        case 0x09: return "Invalid attribute value";
        case 0x0A: return "Attribute list error";
        case 0x0B: return "Already in requested mode/state";
        case 0x0C: return "Object state conflict";
        case 0x0D: return "Object already exists";
        case 0x0E: return "Attribute not settable";
        case 0x0F: return "Privilege violation";
        case 0x10: return "Device state conflict";
        case 0x11: return "Reply data too large";
        case 0x12: return "Fragmentation of a primitive value";
        case 0x13: return "Not enough data";
        case 0x14: return "Attribute not supported";
        case 0x15: return "Too much data";
        case 0x16: return "Object does not exist";
        case 0x17: return "Service fragmentation sequence not in progress";
        case 0x18: return "No stored attribute data";
        case 0x19: return "Store operation failure";
        case 0x1A: return "Routing failure, request packet too large";
        case 0x1B: return "Routing failure, response packet too large";
        case 0x1C: return "Missing attribute list entry data";
        case 0x1D: return "Invalid attribute value list";
        case 0x1E: return "Embedded service error";
        case 0x1F: return "Vendor specific error";
        case 0x20: return "Invalid parameter";
        case 0x21: return "Write-once value or medium already written";
        case 0x22: return "Invalid reply received";
        case 0x25: return "Key failure in path";
        case 0x26: return "Path size invalid";
        case 0x27: return "Unexpected attribute in list";
        case 0x28: return "Invalid member ID";
        case 0x29: return "Member not settable";
        default: return "Unknown status";
    }
}

// Status 0x01 with the extended word 0x0204 gives "CIP error 0x01: Connection failure (extended
// status 0x0204): unconnected send timed out".
std::string cip_error_text(std::uint8_t status, const std::vector<std::uint16_t>& ext) {
    std::string t = fmt::format("CIP error 0x{:02X}: {}", status, general_status_text(status));
    if (!ext.empty()) {
        t += " (extended status";
        for (auto w : ext) t += fmt::format(" 0x{:04X}", w);
        t += ")";
        // The Connection Manager's own time-out of a routed request.
        if (status == 0x01 && ext.front() == 0x0204) t += ": unconnected send timed out";
    }
    return t;
}

std::string Reply::error() const { return ok() ? std::string() : cip_error_text(status, ext_status); }

// A vendor outside this short list keeps its number, so 999 becomes "Vendor 999".
std::string vendor_name(std::uint16_t id) {
    switch (id) {
        case 1: return "Rockwell Automation/Allen-Bradley";
        case 2: return "Namco Controls Corp.";
        case 5: return "Rockwell Automation/Reliance Electric";
        case 40: return "WAGO Corporation";
        case 44: return "Parker Hannifin Corporation";
        case 90: return "HMS Industrial Networks AB";
        case 283: return "Hilscher GmbH";
        case 674: return "Phoenix Contact";
        default: return fmt::format("Vendor {}", id);
    }
}

// Splits the text from the outside in: the element count in braces, then members at the dots, then
// each member's indices. "Line.Arr[1,2]{4}" gives the members Line and Arr, the latter with
// indices 1 and 2, and count 4. Bad text throws std::invalid_argument, unlike the Error used for
// device and connection trouble.
TagRequest parse_tag_request(std::string_view text) {
    TagRequest r;
    r.text = std::string(text);
    std::string_view body = text;
    if (auto b = text.find('{'); b != std::string_view::npos) {
        if (text.back() != '}' || text.find('{', b + 1) != std::string_view::npos)
            throw std::invalid_argument("not a tag request: " + std::string(text));
        // Takes what lies between the braces: for "Arr{10}" b is 3 and the size 7, so two
        // characters from position 4. 65535 is the limit because the count travels as 16 bits.
        std::uint32_t n = parse_uint(text.substr(b + 1, text.size() - b - 2), text, 65535);
        if (n == 0) throw std::invalid_argument("element count 0 in " + std::string(text));
        r.count = static_cast<std::uint16_t>(n);
        body = text.substr(0, b);
    }
    if (body.empty()) throw std::invalid_argument("empty tag name");
    std::size_t pos = 0;
    // The test is <= so that a trailing dot still gets a round: "A." then yields an empty part,
    // which is refused, instead of passing as "A".
    while (pos <= body.size()) {
        std::size_t dot = body.find('.', pos);
        std::string_view part = body.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
        TagRequest::Member m;
        std::size_t br = part.find('[');
        std::string_view name = part.substr(0, br);
        // 255 is the most the one-byte length in tag_path() can hold.
        if (name.empty() || name.size() > 255)
            throw std::invalid_argument("not a tag request: " + std::string(text));
        for (char c : name) check_tag_char(c, text);
        m.name = std::string(name);
        if (br != std::string_view::npos) {
            if (part.back() != ']' || part.find('[', br + 1) != std::string_view::npos)
                throw std::invalid_argument("not a tag request: " + std::string(text));
            std::string_view idx = part.substr(br + 1, part.size() - br - 2);
            std::size_t p = 0;
            // Runs once more after a comma, so "[]", "[1,]" and "[,1]" all reach parse_uint() with
            // empty text and are refused.
            for (;;) {
                std::size_t comma = idx.find(',', p);
                m.index.push_back(parse_uint(
                    idx.substr(p, comma == std::string_view::npos ? comma : comma - p), text,
                    0xFFFFFFFFu));
                if (comma == std::string_view::npos) break;
                p = comma + 1;
            }
            if (m.index.size() > 3) throw std::invalid_argument("too many indices in " + r.text);
        }
        r.members.push_back(std::move(m));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return r;
}

// Each member becomes a symbolic segment followed by one segment per index. Every piece has an
// even length, which the callers rely on when they give the path size in 16-bit words. "Arr[5]"
// becomes 91 03 41 72 72 00 28 05, four words.
Bytes tag_path(const TagRequest& req) {
    Bytes p;
    for (const auto& m : req.members) {
        p.push_back(0x91);
        p.push_back(static_cast<std::uint8_t>(m.name.size()));
        p.insert(p.end(), m.name.begin(), m.name.end());
        // The pad byte is not counted in the name length written above.
        if (m.name.size() % 2) p.push_back(0);
        for (std::uint32_t i : m.index) {
            // The smallest form that holds the index is used: 2 bytes up to 255, 4 up to 65535,
            // otherwise 6. The wider forms carry a zero after the segment type, so the number
            // starts at an even offset.
            if (i <= 0xFF) {
                p.push_back(0x28);
                p.push_back(static_cast<std::uint8_t>(i));
            } else if (i <= 0xFFFF) {
                p.push_back(0x29);
                p.push_back(0);
                put16(p, static_cast<std::uint16_t>(i));
            } else {
                p.push_back(0x2A);
                p.push_back(0);
                put32(p, i);
            }
        }
    }
    return p;
}

// Wraps a complete CIP request in a message to the Connection Manager, which passes it on to the
// module in the given slot.
Bytes unconnected_send(const Bytes& request, std::uint8_t slot) {
    Bytes b = {SVC_UNCONNECTED_SEND, 0x02, 0x20, 0x06, 0x24, 0x01};  // Connection Manager
    b.push_back(0x0A);  // priority / time tick: 1024 ms ticks
    b.push_back(0x05);  // about 5 s for the routed request
    // The length is that of the request alone; the pad byte added below for an odd length is left
    // out of it.
    put16(b, static_cast<std::uint16_t>(request.size()));
    b.insert(b.end(), request.begin(), request.end());
    if (request.size() % 2) b.push_back(0);
    b.push_back(0x01);  // route path: one word
    b.push_back(0x00);
    b.push_back(0x01);  // port 1 (the backplane) ...
    b.push_back(slot);  // ... to the module in this slot
    return b;
}

// service is the code of the inner request. A reply carries the same code with the top bit set, so
// 0x0E is answered by 0x8E. The first unconnected data item decides; items of other types are
// passed over. A CIP error status is not thrown here but returned in the Reply.
Reply parse_rr_reply(const Bytes& r, std::uint8_t service, bool routed) {
    if (r.size() < 6) malformed("SendRRData reply shorter than its header");
    for (const auto& it : parse_cpf(r, 6))
        if (it.type == CPF_UNCONNECTED_DATA) {
            Reply rep = parse_reply(r.data() + it.off, it.len);
            // Routed, a failure on the way comes as the Connection Manager's reply to
            // Unconnected Send rather than the controller's own.
            if (rep.service != (service | 0x80) &&
                !(routed && rep.service == (SVC_UNCONNECTED_SEND | 0x80)))
                malformed(fmt::format("reply service 0x{:02X} to request 0x{:02X}", rep.service,
                                      service));
            return rep;
        }
    malformed("no unconnected data item");
}

// path is an IPv4 address, optionally followed by "/" and a slot number from 0 to 255. Nothing is
// sent yet. Without a slash slot_ stays empty, which differs from slot 0: routed() then talks to
// the addressed device directly.
Client::Client(const std::string& path, Options opt) : opt_(opt) {
    auto slash = path.find('/');
    host_ = path.substr(0, slash);
    addr_ = parse_ipv4(host_);
    if (slash != std::string::npos) {
        std::string s = path.substr(slash + 1);
        try {
            slot_ = static_cast<std::uint8_t>(parse_uint(s, path, 255));
        } catch (const std::invalid_argument&) {
            throw Error("failed to open connection: bad chassis slot in '" + path + "'");
        }
    }
}

Client::~Client() { close(); }

// False as soon as a close has been asked for, even while the interrupted request still holds the
// descriptor.
bool Client::is_open() const {
    std::lock_guard lk(mu_);
    return fd_ >= 0 && !close_pending_;
}

void Client::open() {
    {
        std::lock_guard lk(mu_);
        if (fd_ >= 0) return;
    }
    // Connecting may take the whole time-out, so it runs without the lock; is_open() and close()
    // on other threads do not have to wait for it.
    int fd = connect_tcp(addr_, opt_.port, opt_.connect_timeout_s, host_);
    {
        std::lock_guard lk(mu_);
        fd_ = fd;
        close_pending_ = false;
        session_ = 0;
    }
    // The register request goes out with session 0, and transact() stores the handle the device
    // assigns. If this fails the socket is closed again, so no half-open client is left behind.
    try {
        Bytes d;
        put16(d, 1);  // protocol version
        put16(d, 0);  // options
        transact(CMD_REGISTER_SESSION, d);
    } catch (...) {
        close();
        throw;
    }
}

// Marks the socket as in use and hands out its descriptor. From here until end(), close() will not
// close it, so its number cannot be reused by another file under a running request.
int Client::begin() {
    std::lock_guard lk(mu_);
    if (fd_ < 0 || close_pending_) throw Error("connection closed");
    busy_ = true;
    return fd_;
}

// Carries out a close that arrived during the request. It must follow every successful begin(),
// which the guard in transact() ensures even when an exception is thrown.
void Client::end(int fd) noexcept {
    std::lock_guard lk(mu_);
    busy_ = false;
    if (close_pending_ && fd_ == fd) {
        ::close(fd_);
        fd_ = -1;
        close_pending_ = false;
    }
}

// Has two ways out: with a request running it only wakes that request and leaves the closing to
// end(); otherwise it closes here. A second call finds fd_ negative and does nothing.
void Client::close() noexcept {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return;
    if (busy_) {
        // A request runs on another thread: wake it; it closes the socket on its way out.
        ::shutdown(fd_, SHUT_RDWR);
        close_pending_ = true;
        return;
    }
    // A courtesy to the device: the session is given back without waiting for an answer, and a
    // failed send is ignored because the socket is closed next anyway.
    if (session_ != 0 && !close_pending_) {
        Bytes h = header(CMD_UNREGISTER_SESSION, 0, session_, ++context_);
        (void)::send(fd_, h.data(), h.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(fd_);
    fd_ = -1;
    close_pending_ = false;
    session_ = 0;
}

// One exchange: a request out, one packet back, both under a single deadline. Every command except
// the registering one must come back with the session handle now in force.
Bytes Client::transact(std::uint16_t command, const Bytes& data) {
    int fd = begin();
    struct End {
        Client* c;
        int fd;
        ~End() { c->end(fd); }
    } guard{this, fd};
    auto deadline = deadline_in(opt_.reply_timeout_s);
    std::uint64_t ctx = ++context_;
    Bytes msg = header(command, data.size(), session_, ctx);
    msg.insert(msg.end(), data.begin(), data.end());
    send_all(fd, msg, deadline);
    Packet p = read_packet(fd, deadline);
    if (p.command != command)
        malformed(fmt::format("command 0x{:04X} in answer to 0x{:04X}", p.command, command));
    // Checked before context and session, so a refusal is reported with the device's own status
    // rather than as a mismatch.
    if (p.status != 0)
        throw Error(fmt::format("the device refused the request: encapsulation status 0x{:04X} ({})",
                                p.status, encap_status_text(p.status)));
    // Catches a reply that belongs to an earlier request, for instance one that arrived after its
    // time-out.
    if (p.context != ctx) malformed("sender context does not match the request");
    if (command == CMD_REGISTER_SESSION) {
        if (p.session == 0) malformed("no session handle");
        session_ = p.session;
    } else if (p.session != session_) {
        malformed("session handle does not match");
    }
    // The data is a member of a local object, which a plain return would copy; the move hands its
    // buffer over.
    return std::move(p.data);
}

Reply Client::request(const Bytes& cip) {
    if (cip.empty()) throw Error("empty request");
    // Leaves room for the 16 bytes put in front, so the total of at most 65016 still fits the
    // header's 16-bit length.
    if (cip.size() > 65000) throw Error("request too large");
    Bytes d;
    put32(d, 0);  // interface handle: CIP
    put16(d, 0);  // time-out: the encapsulation's own is not used
    // Two items follow: an empty address item, as the message uses no connection, and the CIP
    // request itself.
    put16(d, 2);
    put16(d, CPF_NULL_ADDRESS);
    put16(d, 0);
    put16(d, CPF_UNCONNECTED_DATA);
    put16(d, static_cast<std::uint16_t>(cip.size()));
    d.insert(d.end(), cip.begin(), cip.end());
    return parse_rr_reply(transact(CMD_SEND_RR_DATA, d), cip.front(), false);
}

// Each number takes the shortest segment that holds it, and the wider forms have a pad byte after
// the segment type. Class 1, instance 1, attribute 7 gives the path 20 01 24 01 30 07, sent with a
// size of 3 words.
Reply Client::get_attribute_single(std::uint16_t cls, std::uint32_t instance, std::uint16_t attr) {
    Bytes path;
    if (cls <= 0xFF) {
        path = {0x20, static_cast<std::uint8_t>(cls)};
    } else {
        path = {0x21, 0x00};
        put16(path, cls);
    }
    if (instance <= 0xFF) {
        path.push_back(0x24);
        path.push_back(static_cast<std::uint8_t>(instance));
    } else if (instance <= 0xFFFF) {
        path.push_back(0x25);
        path.push_back(0);
        put16(path, static_cast<std::uint16_t>(instance));
    } else {
        path.push_back(0x26);
        path.push_back(0);
        put32(path, instance);
    }
    if (attr <= 0xFF) {
        path.push_back(0x30);
        path.push_back(static_cast<std::uint8_t>(attr));
    } else {
        path.push_back(0x31);
        path.push_back(0);
        put16(path, attr);
    }
    Bytes cip = {SVC_GET_ATTRIBUTE_SINGLE, static_cast<std::uint8_t>(path.size() / 2)};
    cip.insert(cip.end(), path.begin(), path.end());
    return request(cip);
}

Reply Client::routed(const Bytes& cip) {
    if (!slot_) return request(cip);
    Bytes d;
    put32(d, 0);
    put16(d, 0);
    put16(d, 2);
    put16(d, CPF_NULL_ADDRESS);
    put16(d, 0);
    put16(d, CPF_UNCONNECTED_DATA);
    Bytes wrapped = unconnected_send(cip, *slot_);
    put16(d, static_cast<std::uint16_t>(wrapped.size()));
    d.insert(d.end(), wrapped.begin(), wrapped.end());
    // The expected service is still that of the inner request. A failure on the way answers with
    // the wrapper's code instead, which the last argument allows.
    return parse_rr_reply(transact(CMD_SEND_RR_DATA, d), cip.front(), true);
}

TagValues Client::read_tag(const TagRequest& req) {
    return read_tag_over(req, [this](const Bytes& cip) { return routed(cip); });
}

// Starts with a plain Read Tag and, when the answer is partial, goes on with fragmented reads from
// the byte offset reached. For 200 DINTs (800 bytes) with 480 in the first reply, the next request
// asks for the same 200 elements at offset 480. The exchange is passed in, so this logic needs no
// socket of its own.
TagValues read_tag_over(const TagRequest& req, const std::function<Reply(const Bytes&)>& exchange) {
    const Bytes path = tag_path(req);
    // The path size is sent as one byte counting words; 500 bytes are 250 words, which fits.
    if (path.size() > 500) throw Error("tag name too long");
    auto build = [&](std::uint8_t service, std::optional<std::uint32_t> offset) {
        Bytes cip = {service, static_cast<std::uint8_t>(path.size() / 2)};
        cip.insert(cip.end(), path.begin(), path.end());
        put16(cip, req.count);
        if (offset) put32(cip, *offset);
        return cip;
    };
    TagValues out;
    Bytes data;
    std::optional<std::uint16_t> type;
    std::size_t expected = 0;  // bytes, once the type is known
    bool fragmented = false;
    // Each round either finishes or adds at least one byte, and the total is bounded, so the
    // number of rounds is too.
    for (;;) {
        Reply r = exchange(fragmented ? build(SVC_READ_TAG_FRAGMENTED,
                                              static_cast<std::uint32_t>(data.size()))
                                      : build(SVC_READ_TAG, std::nullopt));
        // A refusal by the controller is returned in out.error, and fragments gathered so far are
        // dropped. Connection trouble and malformed replies throw instead.
        if (r.status != 0 && r.status != STATUS_PARTIAL) {
            out.error = r.error();
            return out;
        }
        if (r.data.size() < 2) malformed("tag reply without a data type");
        std::uint16_t t = get16(r.data.data());
        std::size_t skip = 2;
        if (t == 0x02A0) {
            if (r.data.size() < 4) malformed("structure reply without its handle");
            skip = 4;
        }
        // Each fragment repeats the type in front of its data; only the bytes after it are joined.
        if (type && *type != t) malformed("the data type changed between fragments");
        if (!type) {
            type = t;
            std::size_t sz = type_size(t);
            // Structures end here too, since their type code has no element size.
            if (sz == 0)
                throw Error(fmt::format("tag {} has data type 0x{:04X}, not an array of numbers",
                                        req.text, t));
            expected = sz * req.count;
        }
        std::size_t n = r.data.size() - skip;
        if (data.size() + n > expected || data.size() + n > MAX_TAG_BYTES)
            malformed("more tag data than was asked for");
        data.insert(data.end(), r.data.begin() + static_cast<std::ptrdiff_t>(skip), r.data.end());
        if (r.status == 0) break;
        // Without new data the offset would stay the same and the same request would be repeated
        // without end.
        if (n == 0 && fragmented) malformed("a partial reply without data");
        fragmented = true;
    }
    out.type = *type;
    std::size_t sz = type_size(out.type);
    // sz cannot be 0 here, as such a type was refused in the first round. The number of values
    // follows from the bytes received.
    if (data.size() % sz) malformed("tag data is not a whole number of elements");
    out.values.reserve(data.size() / sz);
    for (std::size_t i = 0; i < data.size(); i += sz) out.values.push_back(element_value(out.type, data.data() + i));
    return out;
}

core::Json parse_identity(const std::uint8_t* p, std::size_t n) {
    // version(2) socket address(16) vendor(2) type(2) product code(2) revision(2) status(2)
    // serial(4) name length(1)
    if (n < 33) malformed("identity item too short");
    core::Json id = core::Json::object();
    // The socket address is the one part in network byte order, so its bytes are printed as they
    // come instead of going through get32().
    const std::uint8_t* ip = p + 2 + 4;  // sin_family, sin_port, then sin_addr (big-endian)
    id["ip_address"] = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
    std::uint16_t vendor = get16(p + 18);
    id["vendor_id"] = vendor;
    id["vendor"] = vendor_name(vendor);
    id["device_type"] = get16(p + 20);
    id["product_code"] = get16(p + 22);
    // The minor revision is padded to three digits: 20 and 11 give "20.011".
    id["revision"] = fmt::format("{}.{:03d}", p[24], p[25]);
    id["status"] = get16(p + 26);
    id["serial"] = fmt::format("{:08x}", get32(p + 28));
    std::size_t len = p[32];
    if (n < 33 + len) malformed("product name runs past the identity item");
    std::string name;
    for (std::size_t i = 0; i < len; ++i) {
        auto c = static_cast<char>(p[33 + i]);
        // The name is ASCII; anything else would not survive as JSON text.
        name.push_back(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F ? c : '?');
    }
    id["product_name"] = name;
    // The state byte after the name is optional; when the item ends before it, the key is left
    // out.
    if (n > 33 + len) id["state"] = p[33 + len];
    return id;
}

// Opens a connection of its own, with session 0, since this command needs no registered session.
// The Closer releases the socket on every way out. An answer without an identity item gives
// nullopt rather than an error.
std::optional<core::Json> list_identity(const std::string& host, const Options& opt) {
    std::uint32_t addr = parse_ipv4(host);
    int fd = connect_tcp(addr, opt.port, opt.connect_timeout_s, host);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto deadline = deadline_in(opt.reply_timeout_s);
    const std::uint64_t ctx = 0x4C49;
    send_all(fd, header(CMD_LIST_IDENTITY, 0, 0, ctx), deadline);
    Packet p = read_packet(fd, deadline);
    if (p.command != CMD_LIST_IDENTITY) malformed("not a List Identity reply");
    if (p.status != 0)
        throw Error(fmt::format("the device refused List Identity: encapsulation status 0x{:04X} ({})",
                                p.status, encap_status_text(p.status)));
    return parse_list_identity(p.data);
}

// The first identity item wins. Unlike a SendRRData reply, the data begins directly with the item
// count.
std::optional<core::Json> parse_list_identity(const Bytes& data) {
    for (const auto& it : parse_cpf(data, 0))
        if (it.type == CPF_IDENTITY) return parse_identity(data.data() + it.off, it.len);
    return std::nullopt;
}

}  // namespace tollamere::gateway::enip
