// The connection tests of the gateway settings page: one read with unsaved settings against the
// loopback EtherNet/IP adapter (and the simulated gateway), and the network server's UDP port
// check (listening / free / busy) with this PC's addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/error.h"
#include "enip_adapter.h"
#include "gateway/addresses.h"
#include "gateway/sources.h"
#include "gateway_fixture.h"

namespace {

namespace gw = tollamere::gateway;
namespace enip = tollamere::gateway::enip;
using gw::testing::EnipAdapter;
using tmtest::FakeNs;
using tollamere::core::Json;
using tollamere::core::ValidationError;
using Bytes = std::vector<std::uint8_t>;

// Counts the sources the test builds and how often each is closed.
class Counted final : public gw::PollSource {
public:
    // Takes over the wrapped source and keeps a reference to the counter, so all sources of one
    // fixture add to the same count.
    Counted(std::unique_ptr<gw::PollSource> in, std::atomic<int>& closes)
        : in_(std::move(in)), closes_(closes) {}
    std::vector<std::uint8_t> read() override { return in_->read(); }
    Json identify() override { return in_->identify(); }
    void close() override {
        // Counts calls before passing them on: a close that throws is still counted, and two
        // closes of one source count as two.
        ++closes_;
        in_->close();
    }

private:
    std::unique_ptr<gw::PollSource> in_;
    std::atomic<int>& closes_;
};

// A UDP socket bound on loopback: port 0 lets the kernel pick.
struct Udp {
    // A failed bind marks the test as failed but doesn't stop it, because EXPECT works in a
    // constructor where ASSERT can't return.
    explicit Udp(int port = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // After a bind to port 0 the address still holds 0; getsockname fills in the port the
        // kernel picked.
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        // The parameter hides the member of the same name, hence this->.
        this->port = ntohs(sa.sin_port);
    }
    // Closing releases the port at once, since UDP has no waiting state after a close. The tests
    // that bind a port again rely on this.
    ~Udp() { ::close(fd); }
    int fd;
    int port;
};

// The number is copied out before u is destroyed, so the port is free again when the caller gets
// it. It is free at that moment, not reserved.
int free_udp_port() {
    Udp u;
    return u.port;
}

// Each test gets its own scratch folder, loopback adapter and counters; the service itself exists
// only after make().
class ConnTest : public ::testing::Test {
protected:
    void SetUp() override { dir = tmtest::scratch_dir(); }

    // Writes the running configuration first, so that the service finds it in the folder when it
    // is constructed. The service isn't started here: tests that need the poll loop or the network
    // server call start() themselves. A second call replaces the earlier service.
    gw::Gateway& make(const Json& running_doc = Json::object(), bool fake_sources = true) {
        tmtest::write_file(dir / "gateway.json", running_doc.dump());
        gw::GatewayDeps d;
        d.data_dir = dir;
        d.clock = &clock;
        d.record = [](std::string_view, const Json&, tollamere::registry::Value,
                      tollamere::registry::Value, std::optional<std::int64_t>,
                      std::optional<double>, bool, bool) { return true; };
        // Keeps a second owner of the fake server, so a test can look at it and change its status
        // while the service uses it. Until the service asks for a server, fake is null.
        d.make_ns = [this](const tollamere::lorawan::NetServerConfig&, tollamere::lorawan::DevicesFn,
                           tollamere::lorawan::OnUplinkFn) {
            fake = std::make_shared<FakeNs>();
            return fake;
        };
        if (fake_sources)
            d.make_source = [this](const std::string& source, const Json& doc)
                -> std::unique_ptr<gw::PollSource> {
                // Counts requests to the factory, including those that end in null below. A count
                // of 0 therefore proves that the factory was never asked.
                ++built;
                enip::Options o;
                o.port = adapter.port();
                // Read when a source is built, not when make() runs, so a test can change reply_s
                // between two calls of test() on the same service.
                o.reply_timeout_s = reply_s;
                auto s = gw::make_enip_source(source, doc, o);
                // The factory gives null for a source that isn't EtherNet/IP. It must be passed on
                // as null, because Counted calls through its pointer without a check.
                if (!s) return nullptr;
                return std::make_unique<Counted>(std::move(s), closes);
            };
        // The same loopback address that Udp binds, so a port held by a Udp really collides with
        // the port check.
        d.ns_bind_ip = "127.0.0.1";
        d.refresh_s = 3600;
        g = std::make_unique<gw::Gateway>(std::move(d));
        return *g;
    }

    static Json direct(int instance = 101, int size = 496) {
        return {{"enabled", true},
                {"source", "direct"},
                {"direct", {{"ip", "127.0.0.1"}, {"instance", instance}, {"size", size}}}};
    }
    static Json lorawan(int port) {
        return {{"enabled", true}, {"source", "lorawan"}, {"lorawan", {{"udp_port", port}}}};
    }

    // Turns the outcome into text that can be compared: the user's message, or "no error" when the
    // test passed. Other exception types aren't caught and fail the test case.
    std::string error_of(const Json& doc) {
        try {
            g->test(doc);
        } catch (const ValidationError& e) {
            return e.what();
        }
        return "no error";
    }

    std::filesystem::path dir;
    tollamere::core::FakeClock clock{1'700'000'100.0};
    EnipAdapter adapter;
    std::unique_ptr<gw::Gateway> g;
    std::shared_ptr<FakeNs> fake;
    std::atomic<int> built{0}, closes{0};
    // The sources' reply time-out: room for any answer; a case of a silent adapter shortens it.
    double reply_s = tmtest::WAIT_LIMIT_S;
};

TEST_F(ConnTest, DirectReadReportsBytesSampleAndIdentity) {
    // 496 bytes, 40 of them not zero, the first 16 being 0A 0B and fourteen zeros.
    Bytes data(496, 0);
    data[0] = 0x0A;
    data[1] = 0x0B;
    // Values 1 to 38 at offsets 100 to 137: none is zero, and with the two bytes above that makes
    // 40. They lie past the first 16 bytes, so "first" doesn't show them.
    for (int i = 0; i < 38; ++i) data[100 + i] = static_cast<std::uint8_t>(i + 1);
    adapter.set_assembly(101, data);
    make();
    Json r = g->test(direct());
    EXPECT_EQ(r["bytes"], 496);
    EXPECT_EQ(r["nonzero"], 40);
    // Sixteen bytes as lower-case hex give 32 digits: four for 0A 0B and 28 for the fourteen zero
    // bytes.
    EXPECT_EQ(r["first"], "0a0b" + std::string(28, '0'));
    EXPECT_TRUE(r["ms"].is_number_integer());
    // A loopback read can take less than a millisecond, so 0 is allowed.
    EXPECT_GE(r["ms"].get<std::int64_t>(), 0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The order is checked too, not just the set of keys: they must come out in the order they
    // were put in, which here isn't alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "ms", "nonzero", "first", "identity"}));
    // Only the six identity keys, in the device's order.
    std::vector<std::string> id_keys;
    for (const auto& [k, v] : r["identity"].items()) id_keys.push_back(k);
    EXPECT_EQ(id_keys, (std::vector<std::string>{"ip_address", "vendor", "product_code",
                                                 "revision", "serial", "product_name"}));
    EXPECT_EQ(r["identity"]["product_name"], "Loopback Test Adapter");
    // The test closes the source it built exactly once, after both the read and the identity
    // request.
    EXPECT_EQ(closes, 1);
    // The service itself was not touched.
    EXPECT_EQ(g->state().conn, "off");
    EXPECT_EQ(g->state().reads, 0);
}

TEST_F(ConnTest, ShortReadsAndSilentIdentity) {
    // Ten bytes where the settings say 496: the result reports what came, without padding. Four
    // are not zero (1, 2, 3 and FF), and "first" has 20 digits instead of 32.
    adapter.set_assembly(101, Bytes{1, 2, 3, 0, 0, 0, 0, 0, 0, 0xFF});
    adapter.set_identity(false);
    make();
    Json r = g->test(direct());
    EXPECT_EQ(r["bytes"], 10);
    EXPECT_EQ(r["first"], "010203000000000000ff");
    EXPECT_EQ(r["nonzero"], 4);
    // A device that doesn't identify itself doesn't fail the test, as the read was good; the
    // identity is just empty.
    EXPECT_EQ(r["identity"], Json::object());
}

TEST_F(ConnTest, FailedReadsBecomeTheUsersMessageAndCloseTheSource) {
    adapter.set_assembly(101, Bytes(10, 1));
    // The adapter knows a tag, but not the one the third case asks for, so that case fails on the
    // name alone.
    adapter.set_tag("HD67F25:I.Data", 0xC2, 1, Bytes(496, 1));
    make();
    struct Case {
        Json doc;
        EnipAdapter::Mode mode;
        std::string want;
    } cases[] = {
        {direct(102), EnipAdapter::Mode::Normal,
         "The gateway at 127.0.0.1 answered but has no input data at assembly instance 102. "
         "Use the input (T->O) instance number shown in SW67F25."},
        {direct(), EnipAdapter::Mode::Silent,
         "No answer from 127.0.0.1. Check the IP address, the network cable and that this PC "
         "is on the same subnet."},
        {{{"source", "plc"}, {"plc", {{"ip", "127.0.0.1"}, {"tag", "Missing"}}}},
         EnipAdapter::Mode::Normal,
         "The PLC at 127.0.0.1 doesn't have the tag Missing. Check the tag name in Studio 5000."},
    };
    int n = 0;
    for (const auto& c : cases) {
        adapter.set_mode(c.mode);
        // Only the silent case has to sit out the time-out, so only there is it short. The others
        // keep the long limit and don't fail on a slow machine.
        reply_s = c.mode == EnipAdapter::Mode::Silent ? 0.5 : tmtest::WAIT_LIMIT_S;
        EXPECT_EQ(error_of(c.doc), c.want);
        // n grows by one per case, so this also shows that no case closes its source twice or
        // leaves it to a later case.
        EXPECT_EQ(closes, ++n);  // closed before the error left the test
    }
    // A device that cannot be reached at all.
    std::uint16_t gone_port;
    {
        // The adapter lives just long enough to get a port. Once it is destroyed nothing listens
        // there, and a connection is refused instead of timing out.
        EnipAdapter gone;
        gone_port = gone.port();
    }
    gw::GatewayDeps d;
    d.data_dir = dir;
    d.record = [](auto&&...) { return true; };
    d.make_source = [gone_port](const std::string& s, const Json& doc) {
        enip::Options o;
        o.port = gone_port;
        return gw::make_enip_source(s, doc, o);
    };
    d.refresh_s = 3600;
    gw::Gateway other(std::move(d));
    try {
        other.test(direct());
        FAIL();
    } catch (const ValidationError& e) {
        // The text is compared in full. It names the standard port 44818 although the options sent
        // the connection to gone_port.
        EXPECT_EQ(std::string(e.what()),
                  "Can't reach 127.0.0.1 on port 44818 (EtherNet/IP). Check the IP address, "
                  "cable and subnet, and that the gateway is powered.");
    }
}

TEST_F(ConnTest, SimulatedGatewayWithoutAnySourceFactory) {
    // With false, make_source stays unset, so the service must supply the simulated source by
    // itself.
    make(Json::object(), false);
    Json r = g->test({{"source", "simulate"}});
    EXPECT_GE(r["bytes"].get<int>(), 72);
    EXPECT_EQ(r["nonzero"], 0);
    // The first 16 bytes as 32 hex digits, all zero, in line with the nonzero count of 0.
    EXPECT_EQ(r["first"], std::string(32, '0'));
    EXPECT_EQ(r["identity"]["product_name"], "HD67F25-B2-915MHz (simulated)");
    EXPECT_EQ(r["identity"]["vendor"], "ADFweb S.r.l. (simulated)");
    EXPECT_EQ(r["identity"]["ip_address"], "simulated");
}

TEST_F(ConnTest, LorawanSettingsGiveThePortCheckAndBuildNoSource) {
    make();
    const int port = free_udp_port();
    Json r = g->test(lorawan(port));
    EXPECT_EQ(built, 0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"lorawan", "listening", "port", "gateways", "ips"}));
    EXPECT_EQ(r["lorawan"], true);
    EXPECT_EQ(r["listening"], false);
    EXPECT_EQ(r["port"], port);
    EXPECT_EQ(r["gateways"], Json::array());
    EXPECT_TRUE(r["ips"].is_array());
    EXPECT_EQ(r["ips"], Json(gw::local_ips()));
    // The port was released: it can be bound again at once.
    Udp again(port);
    EXPECT_EQ(again.port, port);
}

TEST_F(ConnTest, PortCheckListeningFreeAndBusy) {
    const int running = free_udp_port();
    make(lorawan(running));
    g->start();
    // An ASSERT, because the next line uses fake and would crash on null.
    ASSERT_TRUE(fake && fake->started);
    // Set after the start, so the gateways in the answer below must come from the running server's
    // present status.
    fake->status_json["gateways"] = Json::array({{{"eui", "AA555A0000000001"}}});

    // Same port as the running server: its own, listening, with the gateways heard.
    Json r = g->test_ns(lorawan(running));
    EXPECT_EQ(r["listening"], true);
    EXPECT_EQ(r["port"], running);
    EXPECT_EQ(r["gateways"][0]["eui"], "AA555A0000000001");

    // Another port: bound, released, not listening.
    const int other = free_udp_port();
    r = g->test_ns(lorawan(other));
    EXPECT_EQ(r["listening"], false);
    EXPECT_EQ(r["gateways"], Json::array());

    // A port another program holds: refused, and that program keeps it.
    Udp holder;
    try {
        g->test_ns(lorawan(holder.port));
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(std::string(e.what()), "UDP port " + std::to_string(holder.port) +
                                             " is already in use on this PC. Close the other "
                                             "program or pick another port.");
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // The holder's socket still has its port after the refused check, so the check didn't take it
    // away.
    ASSERT_EQ(::getsockname(holder.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohs(sa.sin_port), holder.port);
    g->stop();

    // With the server stopped the running port is no longer "ours": a free port is free.
    r = g->test_ns(lorawan(running));
    EXPECT_EQ(r["listening"], false);
}

// The poll loop reads the same sources: a good read makes the service "connected", a failed one
// shows the user's message in its status.
TEST_F(ConnTest, PollLoopReadsTheAdapterAndShowsTheUsersMessage) {
    // Polls every 5 ms up to the time limit. The condition is tested once more at the end, so one
    // that became true just at the limit still counts.
    auto wait_for = [&](auto done) {
        const auto limit = std::chrono::steady_clock::now() + tmtest::WAIT_LIMIT;
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    adapter.set_assembly(101, Bytes(496, 7));
    make(direct());
    g->start();
    // At least 1, not exactly 1, because the loop may have read again before the test looks.
    EXPECT_TRUE(wait_for([&] { return g->state().reads >= 1; }));
    EXPECT_EQ(g->state().conn, "connected");
    g->stop();

    // The first service is stopped before it is replaced. The adapter still has only assembly 101,
    // so instance 103 gets an error reply.
    make(direct(103));
    g->start();
    // Wait for the state first: before the first failed read there is no message to compare.
    EXPECT_TRUE(wait_for([&] { return g->state().conn == "error"; }));
    EXPECT_EQ(g->state().error,
              "The gateway at 127.0.0.1 answered but has no input data at assembly instance 103. "
              "Use the input (T->O) instance number shown in SW67F25.");
    g->stop();
}

}  // namespace
