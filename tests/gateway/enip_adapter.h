// A small EtherNet/IP adapter on loopback for the client's tests: it registers sessions, answers
// List Identity, Get_Attribute_Single on assembly instances, and Logix Read Tag / Read Tag
// Fragmented (plain or inside Unconnected Send) on its tags, splitting tag replies that exceed
// its packet size into a partial reply and fragments. It can also answer CIP error statuses,
// stay silent, answer with lengths that do not add up, or drop the connection. Everything
// exchanged is kept as a transcript that write_pcap turns into a capture file for tshark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tollamere::gateway::testing {

using Bytes = std::vector<std::uint8_t>;

class EnipAdapter {
public:
    enum class Mode {
        Normal,
        Silent,          // accepts connections, never answers
        SilentRequests,  // registers sessions, never answers a request
        BadItemLength,   // a reply item claims more bytes than the packet holds
        BadItemCount,    // a reply claims 65535 items
        ShortCip,        // a CIP reply shorter than its own header
        BadContext,      // a reply whose sender context is not the request's
        Hangup,          // closes the connection on the first request
        LongHeader,      // a reply header claims 65535 bytes, fewer follow
    };
    struct Frame {
        int conn;
        bool from_client;
        Bytes bytes;
    };

    EnipAdapter();  // listens on 127.0.0.1, a port the kernel picks
    ~EnipAdapter();
    EnipAdapter(const EnipAdapter&) = delete;
    EnipAdapter& operator=(const EnipAdapter&) = delete;

    std::uint16_t port() const { return port_; }

    void set_mode(Mode m);
    void set_assembly(std::uint32_t instance, Bytes data);
    // A tag under its dotted name ("HD67F25:I.Data"), of a Logix type (0xC2 SINT, 0xC3 INT,
    // 0xC4 DINT, 0xCA REAL, ...) with that many bytes per element, holding these raw bytes.
    void set_tag(const std::string& name, std::uint16_t type, std::size_t elem_size, Bytes raw);
    // Tag data bytes per reply; more gives a partial reply (status 0x06) and fragments.
    void set_max_reply(std::size_t bytes);
    // Answers every assembly and tag request with this status (nullopt: normal answers).
    void set_error(std::optional<std::uint8_t> status, std::vector<std::uint16_t> ext = {});
    // Whether List Identity gets an identity item.
    void set_identity(bool on);

    std::vector<Frame> transcript() const;
    void clear_transcript();
    int connections() const;
    // Waits until every connection the adapter accepted has been closed by the client and read
    // to its end (so the transcript holds its last request); false when the limit passed.
    bool wait_all_closed(std::chrono::milliseconds limit) const;
    int sessions() const;
    std::vector<int> slots() const;  // the backplane slot of each routed request
    int requests() const;            // SendRRData requests answered or not

    // The transcript as a pcap of IPv4/TCP packets (client ports 50000 + connection number,
    // the adapter on 44818), with handshakes, so tshark reassembles and dissects the streams.
    void write_pcap(const std::filesystem::path& file) const;

private:
    struct Conn {
        int fd;
        int id;
        Bytes in;
        std::uint32_t session = 0;
    };
    void loop();
    bool handle(Conn& c);  // false: drop the connection
    Bytes cip(const Bytes& req, bool routed);
    void send(Conn& c, const Bytes& b);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable closed_cv_;
    int open_ = 0;
    Mode mode_ = Mode::Normal;
    std::map<std::uint32_t, Bytes> assemblies_;
    struct Tag {
        std::uint16_t type;
        std::size_t elem;
        Bytes raw;
    };
    std::map<std::string, Tag> tags_;
    std::size_t max_reply_ = 480;
    std::optional<std::uint8_t> error_;
    std::vector<std::uint16_t> error_ext_;
    bool identity_ = true;
    std::vector<Frame> transcript_;
    int connections_ = 0;
    int sessions_ = 0;
    int requests_ = 0;
    std::vector<int> slots_;
};

}  // namespace tollamere::gateway::testing
