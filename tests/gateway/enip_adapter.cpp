/*
 * Plays an EtherNet/IP device on a loopback TCP port, so that a client can be tested against
 * correct and deliberately broken answers. One thread runs loop(), which owns the sockets and
 * input buffers and cuts the byte stream into frames; handle() answers the encapsulation command
 * and passes a CIP request on to cip(), whose reply is wrapped and sent. Tests steer it from their
 * own thread through the setters, and mu_ guards the state both sides touch. Frames of both
 * directions go into transcript_, from which write_pcap() builds a capture with invented TCP/IP
 * headers.
 */
#include "enip_adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tollamere::gateway::testing {

namespace {

// Encapsulation and CIP fields are little-endian, so put16 and put32 serve those. The "be"
// variants are for network order: the socket address in the identity item and the IP and TCP
// headers of the capture.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16be(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32be(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The readers check no bounds; callers compare the buffer's size with the field's offset first.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    // The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Builds a CIP reply: the request's service with the top bit set, a reserved zero, the general
// status, the number of additional status words, those words, then the data. The count is one byte
// and counts words, not bytes.
Bytes cip_reply(std::uint8_t service, std::uint8_t status, const std::vector<std::uint16_t>& ext,
                const Bytes& data) {
    Bytes r = {static_cast<std::uint8_t>(service | 0x80), 0, status,
               static_cast<std::uint8_t>(ext.size())};
    for (auto w : ext) put16(r, w);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// A symbolic tag path: the dotted name and the element index (0 when none).
struct TagPath {
    std::string name;
    std::uint32_t index = 0;
    // Stays false when parsing stops early, so name and index may then be half filled and must not
    // be used.
    bool ok = false;
};
// Walks the path segment by segment. 91 04 "Tank" 91 03 "Lvl" 00 gives "Tank.Lvl" with index 0; a
// following 28 05 sets the index to 5. With several index segments the last one wins. An unknown
// or cut-off segment ends the walk with ok false.
TagPath parse_tag_path(const std::uint8_t* p, std::size_t n) {
    TagPath t;
    std::size_t i = 0;
    while (i < n) {
        if (p[i] == 0x91) {
            if (i + 2 > n) return t;
            std::size_t len = p[i + 1];
            if (i + 2 + len > n) return t;
            if (!t.name.empty()) t.name += '.';
            t.name.append(reinterpret_cast<const char*>(p + i + 2), len);
            // A name of odd length is followed by a pad byte that its length byte does not count:
            // "Lvl" takes 2 + 3 + 1 = 6 bytes. Without the skip the pad would be read as the next
            // segment type.
            i += 2 + len + (len % 2);
        } else if (p[i] == 0x28 && i + 2 <= n) {
            t.index = p[i + 1];
            i += 2;
        } else if (p[i] == 0x29 && i + 4 <= n) {
            // The 16-bit and 32-bit index forms have a pad byte after the segment type, so the
            // value starts at offset 2, not 1.
            t.index = get16(p + i + 2);
            i += 4;
        } else if (p[i] == 0x2A && i + 6 <= n) {
            t.index = get32(p + i + 2);
            i += 6;
        } else {
            return t;
        }
    }
    // A path made of index segments alone names no tag and is refused.
    t.ok = !t.name.empty();
    return t;
}

}  // namespace

EnipAdapter::EnipAdapter() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and tests can run
    // side by side; getsockname() then tells which port it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("adapter: cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("adapter: no pipe");
    // The thread starts last, since loop() uses the listening socket and the wake pipe from its
    // first poll.
    thread_ = std::thread([this] { loop(); });
}

// A byte in the pipe gets loop() out of its endless poll. The join has to come before the closes,
// or the thread could still be polling descriptors that are already closed.
EnipAdapter::~EnipAdapter() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// handle() copies the mode once per frame, so a change takes effect from the next frame on and
// cannot split the handling of one.
void EnipAdapter::set_mode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
}
void EnipAdapter::set_assembly(std::uint32_t instance, Bytes data) {
    std::lock_guard lk(mu_);
    assemblies_[instance] = std::move(data);
}
// elem is the size of one element in bytes and must not be 0, because cip() divides by it; raw
// holds the elements one after another.
void EnipAdapter::set_tag(const std::string& name, std::uint16_t type, std::size_t elem, Bytes raw) {
    std::lock_guard lk(mu_);
    tags_[name] = Tag{type, elem, std::move(raw)};
}
// Limits the tag data in one reply, not counting the type word and the headers. A limit smaller
// than one element still lets one element through.
void EnipAdapter::set_max_reply(std::size_t bytes) {
    std::lock_guard lk(mu_);
    max_reply_ = bytes;
}
// A set status replaces the result of assembly and tag reads whose path parses; nullopt brings
// normal answers back, and ext then has no effect.
void EnipAdapter::set_error(std::optional<std::uint8_t> status, std::vector<std::uint16_t> ext) {
    std::lock_guard lk(mu_);
    error_ = status;
    error_ext_ = std::move(ext);
}
void EnipAdapter::set_identity(bool on) {
    std::lock_guard lk(mu_);
    identity_ = on;
}
std::vector<EnipAdapter::Frame> EnipAdapter::transcript() const {
    std::lock_guard lk(mu_);
    return transcript_;
}
void EnipAdapter::clear_transcript() {
    std::lock_guard lk(mu_);
    transcript_.clear();
}
int EnipAdapter::connections() const {
    std::lock_guard lk(mu_);
    return connections_;
}
// Returns false when the limit passes first. With nothing open it returns true at once, which is
// also the case before the first connection has been accepted, so a test should know that its
// client did connect.
bool EnipAdapter::wait_all_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return closed_cv_.wait_for(lk, limit, [this] { return open_ == 0; });
}
int EnipAdapter::sessions() const {
    std::lock_guard lk(mu_);
    return sessions_;
}
std::vector<int> EnipAdapter::slots() const {
    std::lock_guard lk(mu_);
    return slots_;
}
int EnipAdapter::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

// The caller must not hold mu_, which is taken here. The frame is recorded before it is sent, so a
// client that has received a reply can already find it in the transcript. The lock is released
// before the socket call, which may block.
void EnipAdapter::send(Conn& c, const Bytes& b) {
    {
        std::lock_guard lk(mu_);
        transcript_.push_back({c.id, false, b});
    }
    std::size_t off = 0;
    while (off < b.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
        // closed peer into an error instead of a SIGPIPE that would end the test process; the
        // connection itself is dropped later in loop().
        ssize_t n = ::send(c.fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void EnipAdapter::loop() {
    std::vector<Conn> conns;
    int next_id = 0;
    for (;;) {
        // The poll list is rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and
        // slot i from 2 on belongs to conns[i - 2].
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Appending is harmless to the index mapping: the new connection has no slot in
                // this round's list and is polled from the next round on.
                conns.push_back(Conn{fd, ++next_id, {}, 0});
                std::lock_guard lk(mu_);
                ++connections_;
                ++open_;
            }
        }
        // Connections to close are collected and removed after the scan, since erasing one inside
        // it would shift the indexes of those behind it.
        std::vector<int> drop;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Conn& c = conns[i - 2];
            std::uint8_t buf[4096];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            // 0 means the peer closed and a negative value is an error; both end the connection.
            if (n <= 0) {
                drop.push_back(c.fd);
                continue;
            }
            c.in.insert(c.in.end(), buf, buf + n);
            // TCP keeps no frame borders: one recv may bring half a frame or several. A frame is
            // 24 header bytes plus the length at offset 2, so a length of 4 needs 28 bytes; a
            // shorter rest stays in c.in for the next recv.
            while (c.in.size() >= 24 && c.in.size() >= 24u + get16(c.in.data() + 2)) {
                if (!handle(c)) {
                    drop.push_back(c.fd);
                    break;
                }
            }
        }
        for (int fd : drop) {
            ::close(fd);
            std::erase_if(conns, [fd](const Conn& c) { return c.fd == fd; });
            std::lock_guard lk(mu_);
            // Counted down after the close, so a waiter in wait_all_closed() wakes when the
            // descriptor is really gone.
            --open_;
            closed_cv_.notify_all();
        }
    }
    for (auto& c : conns) ::close(c.fd);
}

// Takes one whole frame off the input buffer and answers it; loop() has checked that it is
// complete. Returning false makes loop() close the connection, while true keeps it open, even when
// nothing was answered.
bool EnipAdapter::handle(Conn& c) {
    const std::size_t len = 24u + get16(c.in.data() + 2);
    Bytes pkt(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(len));
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(len));
    Mode mode;
    bool identity;
    {
        std::lock_guard lk(mu_);
        transcript_.push_back({c.id, true, pkt});
        mode = mode_;
        identity = identity_;
    }
    // The frame is already in the transcript, so a test can still see what an unanswered client
    // sent. UnRegisterSession is ignored too in this mode.
    if (mode == Mode::Silent) return true;
    const std::uint16_t cmd = get16(pkt.data());
    auto reply = [&](const Bytes& data, std::uint32_t session) {
        // The request's header is reused, so command and sender context come back as the client
        // sent them; length and session are then overwritten. LongHeader announces 65535 bytes but
        // sends the real body, and BadContext flips the first context byte.
        Bytes h(pkt.begin(), pkt.begin() + 24);
        h[2] = static_cast<std::uint8_t>(data.size());
        h[3] = static_cast<std::uint8_t>(data.size() >> 8);
        if (mode == Mode::LongHeader && cmd == 0x006F) h[2] = h[3] = 0xFF;
        std::memcpy(h.data() + 4, &session, 4);  // little-endian host
        if (mode == Mode::BadContext) h[12] ^= 0xFF;
        h.insert(h.end(), data.begin(), data.end());
        send(c, h);
    };
    switch (cmd) {
        case 0x0065: {  // RegisterSession
            {
                std::lock_guard lk(mu_);
                // Handles start at 0x1001 and count up over all connections, so two connections
                // never share one by chance.
                c.session = 0x1000u + static_cast<std::uint32_t>(++sessions_);
            }
            Bytes d(pkt.begin() + 24, pkt.end());
            reply(d, c.session);
            return true;
        }
        case 0x0066:  // UnRegisterSession: no reply, the connection ends
            return false;
        case 0x0063: {  // ListIdentity
            Bytes d;
            if (!identity) {
                put16(d, 0);
                reply(d, 0);
                return true;
            }
            Bytes item;
            put16(item, 1);            // encapsulation version
            put16be(item, AF_INET);    // socket address, big-endian
            put16be(item, 44818);
            put32be(item, 0x7F000001);
            for (int i = 0; i < 8; ++i) item.push_back(0);
            put16(item, 1);       // vendor
            put16(item, 12);      // device type: communications adapter
            put16(item, 0x0055);  // product code
            item.push_back(2);    // revision 2.11
            item.push_back(11);
            put16(item, 0x0030);  // status
            put32(item, 0x00C0FFEE);
            const std::string name = "Loopback Test Adapter";
            item.push_back(static_cast<std::uint8_t>(name.size()));
            item.insert(item.end(), name.begin(), name.end());
            item.push_back(3);  // state
            put16(d, 1);
            put16(d, 0x000C);
            // The length has to be taken once the item is complete, as the name varies. With the
            // 21-character name the item is 55 bytes, the body 6 + 55 = 61 and the frame 85.
            put16(d, static_cast<std::uint16_t>(item.size()));
            d.insert(d.end(), item.begin(), item.end());
            reply(d, 0);
            return true;
        }
        case 0x006F: {  // SendRRData
            {
                std::lock_guard lk(mu_);
                // Counted before the failure modes act, so requests() includes those that get a
                // hang-up or silence.
                ++requests_;
            }
            if (mode == Mode::Hangup) return false;
            if (mode == Mode::SilentRequests) return true;
            // A request under a handle other than this connection's gets a bare header with status
            // 0x64 and no body. It goes straight to send(), so the modes that alter reply() do not
            // touch it.
            if (get32(pkt.data() + 4) != c.session) {
                Bytes h(pkt.begin(), pkt.begin() + 24);
                h[2] = h[3] = 0;
                h[8] = 0x64;  // invalid session handle
                send(c, h);
                return true;
            }
            // interface handle, time-out, then the items: null address + unconnected data.
            std::size_t off = 24 + 6;
            if (pkt.size() < off + 2) return false;
            std::uint16_t count = get16(pkt.data() + off);
            off += 2;
            Bytes req;
            for (std::uint16_t i = 0; i < count && off + 4 <= pkt.size(); ++i) {
                std::uint16_t type = get16(pkt.data() + off), n = get16(pkt.data() + off + 2);
                // An item that claims more bytes than the frame holds ends the connection instead
                // of being read past the end.
                if (off + 4 + n > pkt.size()) return false;
                if (type == 0x00B2) req.assign(pkt.begin() + static_cast<std::ptrdiff_t>(off + 4),
                                               pkt.begin() + static_cast<std::ptrdiff_t>(off + 4 + n));
                off += 4 + n;
            }
            Bytes r = req.empty() ? cip_reply(0, 0x08, {}, {}) : cip(req, false);
            // Leaves just the service and reserved bytes, so the client finds no status to read.
            if (mode == Mode::ShortCip) r.resize(2);
            Bytes d;
            put32(d, 0);
            put16(d, 0);
            if (mode == Mode::BadItemCount) {
                put16(d, 0xFFFF);
            } else {
                put16(d, 2);
            }
            put16(d, 0x0000);
            put16(d, 0);
            put16(d, 0x00B2);
            // Only the item's own length is wrong here; the encapsulation length still matches the
            // bytes sent.
            put16(d, mode == Mode::BadItemLength ? static_cast<std::uint16_t>(r.size() + 4000)
                                                 : static_cast<std::uint16_t>(r.size()));
            d.insert(d.end(), r.begin(), r.end());
            reply(d, c.session);
            return true;
        }
        default: {
            Bytes h(pkt.begin(), pkt.begin() + 24);
            h[2] = h[3] = 0;
            h[8] = 0x01;  // invalid or unsupported command
            send(c, h);
            return true;
        }
    }
}

// Answers one CIP request. routed is true for a request taken out of an Unconnected Send, which
// stops a second unwrapping. Bad input yields an error reply, not a closed connection.
Bytes EnipAdapter::cip(const Bytes& req, bool routed) {
    if (req.size() < 2) return cip_reply(0, 0x04, {}, {});
    const std::uint8_t service = req[0];
    // The path length is given in 16-bit words: 3 means 6 bytes.
    const std::size_t path_len = 2u * req[1];
    if (req.size() < 2 + path_len) return cip_reply(service, 0x04, {}, {});
    const std::uint8_t* path = req.data() + 2;
    const Bytes data(req.begin() + static_cast<std::ptrdiff_t>(2 + path_len), req.end());

    // Unconnected Send to the Connection Manager: unwrap, note the slot, answer the inner request.
    if (!routed && service == 0x52 && path_len == 4 && path[0] == 0x20 && path[1] == 0x06) {
        if (data.size() < 4) return cip_reply(service, 0x13, {}, {});
        std::size_t n = get16(data.data() + 2);
        // An inner request of odd length is padded to even, so the route path follows at 4 + n +
        // 1. For n = 7 it is at 12: the word count, a reserved byte, then port and slot.
        std::size_t rp = 4 + n + (n % 2);
        if (data.size() < rp + 2) return cip_reply(service, 0x13, {}, {});
        std::size_t words = data[rp];
        if (data.size() < rp + 2 + 2 * words || words < 1 || data[rp + 2] != 0x01)
            return cip_reply(service, 0x04, {}, {});
        {
            std::lock_guard lk(mu_);
            slots_.push_back(data[rp + 3]);
        }
        Bytes inner(data.begin() + 4, data.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        // The inner call takes mu_ itself, so this branch must return before the lock below.
        return cip(inner, true);
    }

    // Held to the end of the call, because the assembly and tag found below are used by reference
    // while a setter could replace them.
    std::lock_guard lk(mu_);
    if (service == 0x0E) {
        // 20 04 24 ii 30 03, or 20 04 25 00 iiii 30 03
        std::uint32_t inst = 0;
        std::size_t i = 0;
        if (path_len < 6 || path[0] != 0x20 || path[1] != 0x04) return cip_reply(service, 0x05, {}, {});
        i = 2;
        if (path[i] == 0x24) {
            inst = path[i + 1];
            i += 2;
        } else if (path[i] == 0x25 && path_len >= 8) {
            // The 16-bit form has a pad byte before the value: 20 04 25 00 2C 01 30 03 asks for
            // instance 300.
            inst = get16(path + i + 2);
            i += 4;
        } else {
            return cip_reply(service, 0x04, {}, {});
        }
        if (i + 2 > path_len || path[i] != 0x30 || path[i + 1] != 0x03)
            return cip_reply(service, 0x14, {}, {});
        if (error_) return cip_reply(service, *error_, error_ext_, {});
        auto it = assemblies_.find(inst);
        if (it == assemblies_.end()) return cip_reply(service, 0x05, {0x0000}, {});
        return cip_reply(service, 0, {}, it->second);
    }
    if (service == 0x4C || service == 0x52) {
        TagPath tp = parse_tag_path(path, path_len);
        if (!tp.ok) return cip_reply(service, 0x04, {0x0000}, {});
        if (error_) return cip_reply(service, *error_, error_ext_, {});
        auto it = tags_.find(tp.name);
        if (it == tags_.end()) return cip_reply(service, 0x05, {0x0000}, {});
        const Tag& t = it->second;
        // Both reads start with a 16-bit element count; the fragmented read 0x52 adds a 32-bit
        // byte offset, relative to the first element asked for.
        std::size_t need = service == 0x4C ? 2 : 6;
        if (data.size() < need) return cip_reply(service, 0x13, {}, {});
        std::size_t count = get16(data.data());
        std::size_t offset = service == 0x52 ? get32(data.data() + 2) : 0;
        std::size_t first = tp.index * t.elem, total = count * t.elem;
        if (first + total > t.raw.size()) return cip_reply(service, 0xFF, {0x2105}, {});
        if (offset > total) return cip_reply(service, 0xFF, {0x2104}, {});
        // Whole elements per reply.
        std::size_t chunk = std::max<std::size_t>(t.elem, max_reply_ / t.elem * t.elem);
        // With 4-byte elements, a count of 10 and a limit of 18, chunk is 16: offsets 0 and 16
        // give 16 bytes with status 0x06 (more to come), and offset 32 gives the last 8 with
        // status 0. An offset equal to total gives the type word alone.
        std::size_t n = std::min(chunk, total - offset);
        Bytes out;
        put16(out, t.type);
        out.insert(out.end(), t.raw.begin() + static_cast<std::ptrdiff_t>(first + offset),
                   t.raw.begin() + static_cast<std::ptrdiff_t>(first + offset + n));
        return cip_reply(service, offset + n < total ? 0x06 : 0x00, {}, out);
    }
    return cip_reply(service, 0x08, {}, {});
}

// ---- capture file

namespace {

// The Internet checksum: big-endian words summed, an odd last byte taken as a high byte, carries
// folded back in, then inverted. Folding may need two rounds: 0x2FFFF becomes 0x10001, then 2.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Builds an IPv4 packet around one TCP segment. The two sides get different loopback addresses, so
// a reader of the capture can tell the directions apart.
Bytes tcp_packet(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                 std::uint8_t flags, const Bytes& payload, bool to_server) {
    const std::uint32_t src = to_server ? 0x7F000002 : 0x7F000001;
    const std::uint32_t dst = to_server ? 0x7F000001 : 0x7F000002;
    Bytes tcp;
    put16be(tcp, sport);
    put16be(tcp, dport);
    put32be(tcp, seq);
    put32be(tcp, ack);
    tcp.push_back(0x50);  // 20-byte header
    tcp.push_back(flags);
    put16be(tcp, 65535);
    put16be(tcp, 0);  // checksum, below
    put16be(tcp, 0);
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    // The TCP checksum also covers a pseudo-header of addresses, protocol and TCP length, which is
    // summed here but not written out. The checksum field must still be 0 at this point.
    Bytes pseudo;
    put32be(pseudo, src);
    put32be(pseudo, dst);
    pseudo.push_back(0);
    pseudo.push_back(6);
    put16be(pseudo, static_cast<std::uint16_t>(tcp.size()));
    pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
    std::uint16_t cs = checksum(pseudo.data(), pseudo.size());
    tcp[16] = static_cast<std::uint8_t>(cs >> 8);
    tcp[17] = static_cast<std::uint8_t>(cs);

    Bytes ip = {0x45, 0};
    put16be(ip, static_cast<std::uint16_t>(20 + tcp.size()));
    put16be(ip, 0);
    put16be(ip, 0x4000);  // don't fragment
    ip.push_back(64);
    ip.push_back(6);
    put16be(ip, 0);
    put32be(ip, src);
    put32be(ip, dst);
    // Taken before the TCP bytes are appended, since the IP checksum covers the 20 header bytes
    // alone.
    std::uint16_t ics = checksum(ip.data(), 20);
    ip[10] = static_cast<std::uint8_t>(ics >> 8);
    ip[11] = static_cast<std::uint8_t>(ics);
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    return ip;
}

}  // namespace

// Works on a copy of the transcript, so the adapter can go on running while the file is written.
void EnipAdapter::write_pcap(const std::filesystem::path& file) const {
    auto frames = transcript();
    std::ofstream out(file, std::ios::binary);
    Bytes g;
    put32(g, 0xA1B2C3D4);
    put16(g, 2);
    put16(g, 4);
    put32(g, 0);
    put32(g, 0);
    put32(g, 65535);
    put32(g, 101);  // raw IP
    out.write(reinterpret_cast<const char*>(g.data()), static_cast<std::streamsize>(g.size()));
    std::uint32_t usec = 0;
    auto emit = [&](const Bytes& pkt) {
        Bytes h;
        // Times are invented, one millisecond a packet: the 1000th packet falls on the next full
        // second with 0 microseconds.
        usec += 1000;
        put32(h, 1'700'000'000u + usec / 1'000'000);
        put32(h, usec % 1'000'000);
        put32(h, static_cast<std::uint32_t>(pkt.size()));
        put32(h, static_cast<std::uint32_t>(pkt.size()));
        out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
        out.write(reinterpret_cast<const char*>(pkt.data()), static_cast<std::streamsize>(pkt.size()));
    };
    struct Stream {
        std::uint32_t cseq, sseq;
    };
    std::map<int, Stream> streams;
    for (const auto& f : frames) {
        auto cport = static_cast<std::uint16_t>(50000 + f.conn);
        auto it = streams.find(f.conn);
        if (it == streams.end()) {
            // The first frame of a connection is preceded by a made-up handshake, so that
            // analysers can follow the stream. SYN and SYN-ACK each use up one sequence number:
            // connection 1 sends its SYN at 1000 and its first data at 1001.
            Stream s{1000u * static_cast<std::uint32_t>(f.conn), 900000u};
            emit(tcp_packet(cport, 44818, s.cseq, 0, 0x02, {}, true));
            emit(tcp_packet(44818, cport, s.sseq, s.cseq + 1, 0x12, {}, false));
            ++s.cseq;
            ++s.sseq;
            emit(tcp_packet(cport, 44818, s.cseq, s.sseq, 0x10, {}, true));
            it = streams.emplace(f.conn, s).first;
        }
        Stream& s = it->second;
        if (f.from_client) {
            emit(tcp_packet(cport, 44818, s.cseq, s.sseq, 0x18, f.bytes, true));
            // The sequence number moves on by the payload: after 28 bytes from 1001 the next
            // client frame starts at 1029, which is also what the server's next frame
            // acknowledges.
            s.cseq += static_cast<std::uint32_t>(f.bytes.size());
        } else {
            emit(tcp_packet(44818, cport, s.sseq, s.cseq, 0x18, f.bytes, false));
            s.sseq += static_cast<std::uint32_t>(f.bytes.size());
        }
    }
}

}  // namespace tollamere::gateway::testing
