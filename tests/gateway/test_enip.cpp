// The EtherNet/IP client and the two EtherNet/IP sources against the loopback adapter: reads of
// an input assembly and of a Logix tag (whole and in fragments), CIP error replies, silent and
// broken peers; every exchange is dissected by tshark, which must find nothing malformed.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "enip_adapter.h"
#include "gateway/enip.h"
#include "gateway/sources.h"
#include "test_util.h"

namespace {

namespace gw = tollamere::gateway;
namespace enip = tollamere::gateway::enip;
using gw::testing::EnipAdapter;
using tollamere::core::Json;
using Bytes = std::vector<std::uint8_t>;

// Two members joined by a dot: "HD67F25:I" and "Data". The colon belongs to the first name and
// doesn't separate anything.
constexpr const char* TAG = "HD67F25:I.Data";

// Points the client at the adapter's own port. The long default limits keep a slow machine from
// failing good exchanges; tests with a silent peer shorten or lengthen reply_s only.
enip::Options opts(const EnipAdapter& a, double reply_s = tmtest::WAIT_LIMIT_S) {
    enip::Options o;
    o.port = a.port();
    o.connect_timeout_s = tmtest::WAIT_LIMIT_S;
    o.reply_timeout_s = reply_s;
    return o;
}

// The parameters are Json rather than int so that a case can pass null, which leaves the size out
// of the settings altogether.
Json direct_doc(Json instance = 101, Json size = 496) {
    Json d = {{"ip", "127.0.0.1"}, {"instance", instance}};
    if (!size.is_null()) d["size"] = size;
    return {{"source", "direct"}, {"direct", d}};
}

// Null for element or slot leaves the key out, so the source must fall back on its own default.
Json plc_doc(std::string tag = TAG, int count = 496, Json element = "SINT", Json slot = 0) {
    Json p = {{"ip", "127.0.0.1"}, {"tag", tag}, {"count", count}};
    if (!element.is_null()) p["element"] = element;
    if (!slot.is_null()) p["slot"] = slot;
    return {{"source", "plc"}, {"plc", p}};
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // Byte i is 7i + 3 modulo 256: 3, 10, 17 and so on, with 255 at i = 36 and 6 at i = 37. As 7
    // is odd, no value repeats within 256 bytes, so shifted or swapped data shows up.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// Dissects the adapter's transcript with tshark; returns the verbose text after checking that
// nothing in it is malformed or an expert error.
std::string dissect(const EnipAdapter& a) {
    const auto dir = tmtest::scratch_dir();
    const auto pcap = dir / "exchange.pcap";
    a.write_pcap(pcap);
    // -V prints every field, which the callers search; -n turns off name lookups; -d has port
    // 44818 decoded as EtherNet/IP.
    const std::string out = tmtest::run_capture("tshark -n -r '" + pcap.string() +
                                                "' -V -d tcp.port==44818,enip 2>/dev/null");
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Warning"), std::string::npos) << out;
    return out;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    // Continues one character after each hit, so overlapping hits would count as well.
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// ---- pure parts

TEST(EnipTagRequest, ParsesTheRequestForms) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
        // One index list per member, in the order of the names. An empty list means that the
        // member has no subscript.
        std::vector<std::vector<std::uint32_t>> index;
        int count;
    } cases[] = {
        {"HD67F25:I.Data[0]{496}", {"HD67F25:I", "Data"}, {{}, {0}}, 496},
        {"GW_In[10]{8}", {"GW_In"}, {{10}}, 8},
        {"Program:Main.Arr[1,2]{4}", {"Program:Main", "Arr"}, {{}, {1, 2}}, 4},
        {"Scalar", {"Scalar"}, {{}}, 1},
        {"Big[70000]{2}", {"Big"}, {{70000}}, 2},
    };
    for (const auto& c : cases) {
        auto r = enip::parse_tag_request(c.text);
        ASSERT_EQ(r.members.size(), c.names.size()) << c.text;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(r.members[i].name, c.names[i]) << c.text;
            EXPECT_EQ(r.members[i].index, c.index[i]) << c.text;
        }
        // Without braces the count is 1, as in the "Scalar" case.
        EXPECT_EQ(r.count, c.count) << c.text;
    }
    // Each text breaks one rule: a missing name, a count of 0 or one beyond 16 bits, an open or
    // non-numeric subscript, an empty member, text after the count or subscript, a space, or a
    // fourth index where Logix arrays have at most three. 70000 is refused as a count only; as an
    // index it is accepted above.
    for (const char* bad : {"", "{4}", "Tag{0}", "Tag{70000}", "Tag[", "Tag[x]{2}", "a..b",
                            "Tag{2}{3}", "Ta g", "Tag[1]x{2}", "Tag[1,2,3,4]"})
        EXPECT_THROW(enip::parse_tag_request(bad), std::invalid_argument) << bad;
}

TEST(EnipTagRequest, PathUsesSymbolicAndMemberSegments) {
    // "Data" even length, "HD67F25:I" odd (padded); index 0 as an 8-bit member, 300 as 16-bit.
    auto p = enip::tag_path(enip::parse_tag_request("HD67F25:I.Data[300]{2}"));
    // Each name is 0x91, its length and its characters. The length stays 9 for the padded name,
    // since the zero byte isn't part of it. In the last segment 0x29 and a pad byte precede the
    // index in little-endian order: 0x2C + 0x01 * 256 = 44 + 256 = 300.
    Bytes want = {0x91, 9, 'H', 'D', '6', '7', 'F', '2', '5', ':', 'I', 0,
                  0x91, 4, 'D', 'a', 't', 'a', 0x29, 0, 0x2C, 0x01};
    EXPECT_EQ(p, want);
}

TEST(EnipSources, ToBytesEncodesEachElementType) {
    struct Case {
        std::vector<double> vals;
        const char* element;
        Bytes want;
    } cases[] = {
        {{-1, 0, 127}, "SINT", {0xFF, 0x00, 0x7F}},
        {{258, -2}, "INT", {0x02, 0x01, 0xFE, 0xFF}},
        {{1}, "DINT", {1, 0, 0, 0}},
        {{258}, "DINT", {0x02, 0x01, 0, 0}},
        {{-2147483648.0, 2147483647.0}, "DINT", {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}},
        {{-1.9, 1.9}, "SINT", {0xFF, 0x01}},  // cut toward zero
        {{}, "SINT", {}},
    };
    // Values are written little-endian in two's complement: 258 is 0x0102 and becomes 02 01, and
    // -2 as an INT becomes FE FF. The DINT case with both limits shows that the ends of the range
    // are still accepted.
    for (const auto& c : cases) EXPECT_EQ(gw::to_bytes(c.vals, c.element), c.want) << c.element;
    // The three range checks lie one step outside the type: 128 for SINT, -32769 for INT and
    // 2147483648 for DINT. Such values throw and are not wrapped.
    EXPECT_THROW(gw::to_bytes({128}, "SINT"), std::invalid_argument);
    EXPECT_THROW(gw::to_bytes({-32769}, "INT"), std::invalid_argument);
    EXPECT_THROW(gw::to_bytes({2147483648.0}, "DINT"), std::invalid_argument);
    // The element type is checked even when there are no values to encode.
    EXPECT_THROW(gw::to_bytes({}, "REAL"), std::invalid_argument);
    EXPECT_THROW(gw::to_bytes({1}, "REAL"), std::invalid_argument);
}

// friendly looks for known phrases in the raw error text and fills the address and name from the
// settings of the chosen source. A text without a match is passed through, cut to 300 characters.
TEST(EnipSources, FriendlyPicksTheRuleInOrder) {
    // Both blocks are filled in with different addresses, so a message built from the wrong block
    // would show the wrong address.
    const Json direct = {{"source", "direct"},
                         {"direct", {{"ip", "192.168.0.5"}, {"instance", 101}}},
                         {"plc", {{"ip", "192.168.1.10"}, {"tag", "HD67F25:I.Data"}}}};
    Json plc = direct;
    plc["source"] = "plc";
    Json sim = direct;
    // A source without an address of its own: its messages have an empty address, while the tag
    // still comes from the plc block.
    sim["source"] = "simulate";
    const std::string no_answer_direct =
        "No answer from 192.168.0.5. Check the IP address, the network cable and that this PC "
        "is on the same subnet.";
    const std::string reach_plc =
        "Can't reach 192.168.1.10 on port 44818 (EtherNet/IP). Check the IP address, cable and "
        "subnet, and that the gateway is powered.";
    const std::string owned =
        "The device refused the read while another connection owns it. Read through the "
        "CompactLogix tag instead.";
    struct Case {
        std::string text;
        const Json* doc;
        std::string want;
    } cases[] = {
        {"gateway answered with an error: CIP error 0x05: " + enip::general_status_text(5), &direct,
         "The gateway at 192.168.0.5 answered but has no input data at assembly instance 101. "
         "Use the input (T->O) instance number shown in SW67F25."},
        {"tag read failed (HD67F25:I.Data[0]{496}): CIP error 0x04: " +
             enip::general_status_text(4),
         &plc,
         "The PLC at 192.168.1.10 doesn't have the tag HD67F25:I.Data. Check the tag name in "
         "Studio 5000."},
        {"tag read failed (HD67F25:I.Data[0]{496}): Path destination unknown", &plc,
         "The PLC at 192.168.1.10 doesn't have the tag HD67F25:I.Data. Check the tag name in "
         "Studio 5000."},
        {"instance undefined", &sim,
         "The PLC at  doesn't have the tag HD67F25:I.Data. Check the tag name in Studio 5000."},
        {"waiting for the reply TIMED OUT", &direct, no_answer_direct},
        {"socket Timeout", &sim,
         "No answer from . Check the IP address, the network cable and that this PC is on the "
         "same subnet."},
        {"failed to open connection to 192.168.1.10:44818: Connection refused", &plc, reach_plc},
        {"Network is UNREACHABLE", &plc, reach_plc},
        {"No route to host", &plc, reach_plc},
        {"no route to host", &plc, "no route to host"},  // "No route" is exact
        {"CIP error 0x0C: Object state conflict", &direct, owned},
        {"CIP error 0x0F: Privilege violation", &plc, owned},
        {"something else", &direct, "something else"},
        {std::string(500, 'x'), &direct, std::string(300, 'x')},
    };
    // The cases cover upper and lower case: "TIMED OUT", "Timeout" and "UNREACHABLE" are all
    // recognised, and "No route" alone depends on its case.
    for (const auto& c : cases) EXPECT_EQ(gw::friendly(c.text, *c.doc), c.want) << c.text;
    // The cut never splits a character.
    std::string umlauts;
    for (int i = 0; i < 400; ++i) umlauts += "\xC3\xA4";
    // Each of these characters takes two bytes in UTF-8, so a cut at 300 characters leaves 600
    // bytes.
    EXPECT_EQ(gw::friendly(umlauts, direct).size(), 600u);
}

TEST(EnipSources, PlcRequestAndRouteFollowTheSettings) {
    struct Case {
        Json doc;
        const char* request;
        const char* route;
    } cases[] = {
        {plc_doc(), "HD67F25:I.Data[0]{496}", "127.0.0.1/0"},
        {plc_doc("GW_In[10]", 8, "SINT", 3), "GW_In[10]{8}", "127.0.0.1/3"},
        {plc_doc("GW_In[0]{20}", 496), "GW_In[0]{20}", "127.0.0.1/0"},
        {plc_doc(TAG, 496, nullptr, nullptr), "HD67F25:I.Data[0]{496}", "127.0.0.1/0"},
    };
    for (const auto& c : cases) {
        // The request is the tag text completed from the settings: "[0]" is added if there is no
        // subscript and "{count}" if there are no braces. "GW_In[10]" with count 8 becomes
        // "GW_In[10]{8}", while "GW_In[0]{20}" keeps its 20 against a setting of 496. The route is
        // the address and the slot, with slot 0 as the default.
        gw::PlcTag t(c.doc);
        EXPECT_EQ(t.request(), c.request);
        EXPECT_EQ(t.route(), c.route);
    }
}

// ---- the direct source against the adapter

TEST(EnipDirect, ReadsTheAssemblyAndKeepsTheConnection) {
    EnipAdapter a;
    Bytes data(496, 0);
    data[0] = 0x0A;
    data[1] = 0x0B;
    // A value in the last byte proves that the read reaches the end of the 496 bytes.
    data[495] = 0x55;
    a.set_assembly(101, data);
    gw::Direct d(direct_doc(), opts(a));
    EXPECT_FALSE(d.connected());  // construction contacts nothing
    EXPECT_EQ(a.connections(), 0);
    EXPECT_EQ(d.read(), data);
    EXPECT_EQ(d.read(), data);
    EXPECT_EQ(a.connections(), 1);  // one connection, one session for both reads
    EXPECT_EQ(a.sessions(), 1);
    auto id = d.identify();
    EXPECT_EQ(id["product_name"], "Loopback Test Adapter");
    EXPECT_EQ(id["vendor"], "Rockwell Automation/Allen-Bradley");
    EXPECT_EQ(id["ip_address"], "127.0.0.1");
    EXPECT_EQ(id["product_code"], 0x55);
    // The minor revision is padded to three digits.
    EXPECT_EQ(id["revision"], "2.011");
    EXPECT_EQ(id["serial"], "00c0ffee");
    d.close();
    d.close();  // twice: no error
    EXPECT_FALSE(d.connected());
    // The adapter reads the last request on its own thread: wait for it before dissecting.
    EXPECT_TRUE(a.wait_all_closed(tmtest::WAIT_LIMIT));

    const std::string out = dissect(a);
    EXPECT_NE(out.find("Register Session"), std::string::npos);
    EXPECT_NE(out.find("List Identity"), std::string::npos);
    EXPECT_NE(out.find("Unregister Session"), std::string::npos);
    // Two reads make two requests. The identity comes through List Identity and adds none.
    EXPECT_EQ(count_of(out, "Service: Get Attribute Single (Request)"), 2u) << out;
    EXPECT_NE(out.find("Class: Assembly (0x04)"), std::string::npos) << out;
    // 0x65 is 101, the instance from the settings.
    EXPECT_NE(out.find("Instance: 0x65"), std::string::npos) << out;
}

// The size is an upper limit. 300 bytes with size 496 stay 300, 500 are cut to 496, and a size of
// 0 or no size at all means no limit. An empty assembly is a good read of no bytes.
TEST(EnipDirect, SizeCutsButNeverPads) {
    struct Case {
        std::size_t have;
        Json size;
        std::size_t want;
    } cases[] = {{300, 496, 300}, {500, 496, 496}, {500, 0, 500}, {500, nullptr, 500}, {0, 496, 0}};
    for (const auto& c : cases) {
        EnipAdapter a;
        a.set_assembly(150, pattern(c.have));
        gw::Direct d(direct_doc(150, c.size), opts(a));
        Bytes got = d.read();
        EXPECT_EQ(got.size(), c.want) << c.have;
        // The result must be the start of the pattern, so the cut is taken from the end.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern(c.have).begin()));
    }
}

TEST(EnipDirect, LargeInstanceNumbersUseTheWideSegment) {
    EnipAdapter a;
    // 1000 doesn't fit into the 8-bit instance segment that serves for numbers up to 255, so the
    // path needs the 16-bit form.
    a.set_assembly(1000, pattern(20));
    gw::Direct d(direct_doc(1000, 0), opts(a));
    EXPECT_EQ(d.read(), pattern(20));
    dissect(a);
}

TEST(EnipDirect, AnErrorReplyClosesAndTheNextReadReconnects) {
    EnipAdapter a;
    a.set_assembly(101, pattern(10));
    // The adapter has instance 101 only, so asking for 102 brings a CIP error over a working
    // connection.
    const Json doc = direct_doc(102);
    gw::Direct d(doc, opts(a));
    try {
        d.read();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        // rfind with position 0 matches only at the start of the text, so this checks the prefix.
        EXPECT_EQ(m.rfind("gateway answered with an error: ", 0), 0u) << m;
        EXPECT_NE(m.find("Path destination"), std::string::npos) << m;
        EXPECT_EQ(gw::friendly(m, doc),
                  "The gateway at 127.0.0.1 answered but has no input data at assembly instance "
                  "102. Use the input (T->O) instance number shown in SW67F25.");
    }
    // The source drops its connection on an error reply, although the peer is still there. The
    // next read then starts with a new session.
    EXPECT_FALSE(d.connected());
    EXPECT_THROW(d.read(), std::runtime_error);
    // One connection for each of the two failed reads.
    EXPECT_EQ(a.connections(), 2);
    dissect(a);
}

TEST(EnipDirect, CipStatusesReachTheUserAsTheirRule) {
    struct Case {
        std::uint8_t status;
        std::vector<std::uint16_t> ext;
        std::string text;  // in the raised error
        std::string user;  // the start of friendly's message
    } cases[] = {
        {0x0C, {}, "Object state conflict", "The device refused the read"},
        {0x0F, {}, "Privilege violation", "The device refused the read"},
        {0x05, {0x0000}, "Path destination unknown", "The gateway at 127.0.0.1 answered"},
        {0x04, {0x0000}, "Path segment error", "The gateway at 127.0.0.1 answered"},
        {0x08, {}, "Service not supported", "gateway answered with an error: CIP error 0x08"},
        {0x01, {0x0204}, "unconnected send timed out", "No answer from 127.0.0.1"},
    };
    for (const auto& c : cases) {
        EnipAdapter a;
        a.set_assembly(101, pattern(10));
        // The adapter answers with this status although the assembly exists, so the outcome
        // depends on the status alone.
        a.set_error(c.status, c.ext);
        gw::Direct d(direct_doc(), opts(a));
        try {
            d.read();
            // ADD_FAILURE rather than FAIL, so the remaining statuses are still tried.
            ADD_FAILURE() << "no error for " << int(c.status);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // Feeds the real error text to friendly, so the client's wording and the phrases
            // friendly searches for must stay in step. Changing one without the other fails here.
            // Status 0x08 has no rule and comes through unchanged.
            EXPECT_EQ(gw::friendly(e.what(), direct_doc()).rfind(c.user, 0), 0u)
                << gw::friendly(e.what(), direct_doc());
        }
        dissect(a);
    }
}

// ---- the tag source against the adapter

Bytes sint_values(std::size_t n) {
    Bytes b(n);
    // Counts down from 0xFF and wraps after 256 bytes. Read as SINT the values start -1, -2, -3,
    // so the sign has to survive the way through the source.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0xFF - i);
    return b;
}

TEST(EnipPlcTag, ReadsTheDefaultTagWholeAndInFragments) {
    // The largest number of data bytes per reply: the whole tag in one, in 2, in 5, and one byte
    // at a time in 496.
    for (std::size_t max_reply : {1000u, 480u, 100u, 1u}) {
        EnipAdapter a;
        a.set_max_reply(max_reply);
        // The tag holds four elements more than are asked for, so the read must stop at the count
        // and not at the end of the tag.
        a.set_tag(TAG, 0xC2, 1, sint_values(500));
        gw::PlcTag t(plc_doc(TAG, 496, "SINT", 2), opts(a));
        Bytes got = t.read();
        Bytes want = sint_values(496);
        EXPECT_EQ(got, want) << max_reply;
        EXPECT_EQ(got[0], 0xFF);  // the PLC's -1
        // Division rounded up: for 480 it is (496 + 479) / 480 = 2, and for 100 it is 595 / 100 =
        // 5.
        const std::size_t rounds = (496 + max_reply - 1) / max_reply;
        EXPECT_EQ(a.requests(), static_cast<int>(rounds)) << max_reply;
        // Each fragment, not just the first request, must carry the slot in its route.
        for (int s : a.slots()) EXPECT_EQ(s, 2);
        if (max_reply >= 100) {  // the dissector's text for a few hundred packets is enough
            // tshark has no names for the Logix services, but it takes the Unconnected Send,
            // its route and the embedded request's symbolic path apart.
            const std::string out = dissect(a);
            EXPECT_EQ(count_of(out, "Service: Unconnected Send (Request)"), rounds) << out;
            EXPECT_EQ(count_of(out, "Route Path: Port: Backplane, Address: 2"), rounds) << out;
            // The line break ends the match, so a longer symbol starting with the same text isn't
            // counted.
            EXPECT_EQ(count_of(out, "ANSI Symbol: HD67F25:I\n"), rounds) << out;
            // Only the first request is a plain Read Tag. Later rounds use the fragmented read,
            // which carries a byte offset.
            EXPECT_EQ(count_of(out, "Service: Unknown Service (0x4c) (Request)"), 1u) << out;  // Read Tag first
            // A reply with more data to come has the status "Partial transfer". It asks the source
            // to go on and must not be taken for an error.
            if (rounds > 1) {
                EXPECT_NE(out.find("General Status: Partial transfer"), std::string::npos) << out;
            }
        }
    }
}

TEST(EnipPlcTag, ElementTypesAndOffsets) {
    struct Case {
        Json doc;
        // The type code the adapter reports with the data: 0xC2 is SINT, 0xC3 INT and 0xC4 DINT.
        // The source decodes by this type and encodes by the configured one, so the two may
        // differ.
        std::uint16_t type;
        std::size_t elem;
        Bytes raw;
        Bytes want;
    } cases[] = {
        // INT 1 and -2
        {plc_doc("Ints", 2, "INT"), 0xC3, 2, {1, 0, 0xFE, 0xFF}, {1, 0, 0xFE, 0xFF}},
        // DINT 258
        {plc_doc("Dints", 1, "DINT"), 0xC4, 4, {2, 1, 0, 0}, {2, 1, 0, 0}},
        // from element 2 on, 3 elements
        {plc_doc("GW_In[2]", 3), 0xC2, 1, {9, 8, 7, 6, 5, 4}, {7, 6, 5}},
        // the count inside the tag text wins over the setting
        {plc_doc("GW_In[0]{2}", 496), 0xC2, 1, {9, 8, 7, 6, 5, 4}, {9, 8}},
        // a DINT tag read as SINT: values that fit become one byte each
        {plc_doc("Wide", 2, "SINT"), 0xC4, 4, {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {5, 0xFF}},
    };
    for (const auto& c : cases) {
        EnipAdapter a;
        // The adapter wants the bare name: "GW_In[2]" becomes "GW_In". If there is no bracket,
        // find_first_of gives npos and substr keeps the whole text.
        const std::string name = c.doc["plc"]["tag"].get<std::string>().substr(
            0, c.doc["plc"]["tag"].get<std::string>().find_first_of("[{"));
        a.set_tag(name, c.type, c.elem, c.raw);
        gw::PlcTag t(c.doc, opts(a));
        EXPECT_EQ(t.read(), c.want) << c.doc.dump();
        dissect(a);
    }
    // A value that does not fit the configured element type fails the read.
    EnipAdapter a;
    // Little-endian 256, which is beyond the SINT range of -128 to 127.
    a.set_tag("Wide", 0xC4, 4, {0, 1, 0, 0});
    gw::PlcTag t(plc_doc("Wide", 1, "SINT"), opts(a));
    // This is the std::invalid_argument of to_bytes, not an enip::Error: the exchange itself was
    // good.
    EXPECT_THROW(t.read(), std::invalid_argument);
}

TEST(EnipPlcTag, AMissingTagNamesTheRequestAndReconnectsAfter) {
    EnipAdapter a;
    a.set_tag(TAG, 0xC2, 1, sint_values(496));
    const Json doc = plc_doc("Nope", 496);
    gw::PlcTag t(doc, opts(a));
    try {
        t.read();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        // The error quotes the completed request with subscript and count, while the user's
        // message below names just the tag from the settings.
        EXPECT_EQ(m.rfind("tag read failed (Nope[0]{496}): ", 0), 0u) << m;
        EXPECT_EQ(gw::friendly(m, doc),
                  "The PLC at 127.0.0.1 doesn't have the tag Nope. Check the tag name in Studio "
                  "5000.");
    }
    EXPECT_FALSE(t.connected());
    EXPECT_THROW(t.read(), std::runtime_error);
    // The failed read closed the connection, so the second attempt opened another.
    EXPECT_EQ(a.connections(), 2);
    // Two good reads in a row share one connection.
    gw::PlcTag good(plc_doc(), opts(a));
    good.read();
    good.read();
    EXPECT_EQ(a.connections(), 3);
    dissect(a);
}

// ---- peers that misbehave

TEST(EnipHostile, BrokenRepliesFailCleanly) {
    struct Case {
        EnipAdapter::Mode mode;
        std::string text;
    } cases[] = {
        {EnipAdapter::Mode::Silent, "timed out"},
        {EnipAdapter::Mode::SilentRequests, "timed out"},
        {EnipAdapter::Mode::BadItemLength, "malformed reply"},
        {EnipAdapter::Mode::BadItemCount, "malformed reply"},
        {EnipAdapter::Mode::ShortCip, "malformed reply"},
        {EnipAdapter::Mode::BadContext, "malformed reply"},
        {EnipAdapter::Mode::Hangup, "connection closed"},
        {EnipAdapter::Mode::LongHeader, "timed out"},
    };
    // Every mode is tried with both sources, as each builds its own requests on the same client.
    for (const auto& c : cases) {
        for (const char* source : {"direct", "plc"}) {
            EnipAdapter a;
            // Both the assembly and the tag exist, so only the adapter's mode can make the read
            // fail.
            a.set_assembly(101, pattern(496));
            a.set_tag(TAG, 0xC2, 1, sint_values(496));
            a.set_mode(c.mode);
            const Json doc = std::string(source) == "direct" ? direct_doc() : plc_doc();
            // A short reply time-out, since several of the modes end only when it runs out.
            auto src = gw::make_enip_source(source, doc, opts(a, 0.3));
            ASSERT_TRUE(src);
            try {
                src->read();
                ADD_FAILURE() << "no error in mode " << int(c.mode);
            } catch (const enip::Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos)
                    << int(c.mode) << ": " << e.what();
                // A time-out must also be worded so that friendly recognises it and shows the user
                // advice on the network.
                if (c.text == "timed out") {
                    EXPECT_EQ(gw::friendly(e.what(), doc).rfind("No answer from 127.0.0.1.", 0), 0u);
                }
            }
            // Closing after a failed read must work, whatever state the failure left.
            src->close();
        }
    }
}

// An empty CIP request has no service to match the reply against: it is refused before it goes
// out, and the session stays usable.
TEST(EnipHostile, AnEmptyRequestIsRefusedAndTheSessionGoesOn) {
    EnipAdapter a;
    a.set_assembly(101, pattern(8));
    enip::Client c("127.0.0.1", opts(a));
    c.open();
    EXPECT_THROW(c.request({}), enip::Error);
    // Class 4 is the Assembly object and attribute 3 its data. The good answer shows that the
    // refused request left nothing behind that would upset the next exchange.
    auto r = c.get_attribute_single(4, 101, 3);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.data, pattern(8));
    c.close();
}

TEST(EnipHostile, ARefusedConnectionIsCantReach) {
    std::uint16_t port;
    {
        EnipAdapter gone;
        // The adapter is gone after this block, so nothing listens on the port and the connection
        // is refused.
        port = gone.port();
    }
    enip::Options o;
    o.port = port;
    gw::Direct d(direct_doc(), o);
    try {
        d.read();
        FAIL() << "no error";
    } catch (const enip::Error& e) {
        EXPECT_EQ(gw::friendly(e.what(), direct_doc()).rfind("Can't reach 127.0.0.1 on port 44818", 0), 0u)
            << e.what();
    }
    // identify needs a connection as well and fails in the same way. It throws, while a device
    // that answers without an identity gives an empty object.
    EXPECT_THROW(d.identify(), enip::Error);
    // No connection was ever made; close must accept that.
    d.close();
}

TEST(EnipHostile, NoIdentityItemGivesAnEmptyIdentity) {
    EnipAdapter a;
    a.set_identity(false);
    gw::Direct d(direct_doc(), opts(a));
    EXPECT_EQ(d.identify(), Json::object());
}

TEST(EnipHostile, IdentityItemsAreBoundsChecked) {
    // The fixed part ends with the name's length at offset 32, so 33 bytes are the shortest item
    // that can be complete.
    Bytes body(33, 0);
    body[32] = 10;  // a name of 10 characters in no bytes
    EXPECT_THROW(enip::parse_identity(body.data(), body.size()), enip::Error);
    // Cut within the fixed fields, before the name's length.
    EXPECT_THROW(enip::parse_identity(body.data(), 20), enip::Error);
    // With length 0 the same 33 bytes are complete. The state byte after the name is optional, and
    // its key is left out when it is missing.
    body[32] = 0;
    auto id = enip::parse_identity(body.data(), body.size());
    EXPECT_EQ(id["product_name"], "");
    EXPECT_FALSE(id.contains("state"));
    // Every cut of a whole item either parses or is refused; none reads past its end (ASan).
    Bytes full(33, 1);
    // The layout is 33 bytes, a name of 5 and one state byte, 39 in all. The last name byte is a
    // control character.
    full[32] = 5;
    for (char c : std::string("Name\x01")) full.push_back(static_cast<std::uint8_t>(c));
    full.push_back(3);
    // From nothing to the whole item. Below 38 bytes the name is incomplete and the item is
    // refused; 38 lacks just the state and 39 has everything.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        // Each cut is copied into a vector of exactly n bytes, so that reading even one byte too
        // far leaves the allocation and is noticed.
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        try {
            auto got = enip::parse_identity(cut.data(), cut.size());
            EXPECT_GE(n, 38u);
            EXPECT_EQ(got["product_name"], "Name?");  // a control character is not kept
        } catch (const enip::Error&) {
            EXPECT_LT(n, 38u);
        }
    }
}

TEST(EnipHostile, CloseFromAnotherThreadEndsAWaitingRead) {
    // A silent peer and a long time-out: only the close can end this read early.
    EnipAdapter a;
    a.set_mode(EnipAdapter::Mode::SilentRequests);
    a.set_assembly(101, pattern(10));
    gw::Direct d(direct_doc(), opts(a, 600));
    // The read blocks on a second thread and hands back its error text through the future.
    auto f = std::async(std::launch::async, [&] {
        try {
            d.read();
            return std::string("no error");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // Wait for the request to be on its way, then close from here.
    while (a.requests() == 0 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::yield();
    d.close();
    const std::string m = f.get();
    // The message must speak of the connection. A time-out can't be the cause, as it would take
    // 600 seconds.
    EXPECT_NE(m.find("connection"), std::string::npos) << m;
    EXPECT_FALSE(d.connected());
}

TEST(EnipClient, PathsAndHostsAreChecked) {
    // The host must be a numeric address; names aren't looked up.
    EXPECT_THROW(enip::Client("not-an-ip"), enip::Error);
    // The part after the slash is the slot: 300 doesn't fit into one byte and "x" isn't a number.
    EXPECT_THROW(enip::Client("10.0.0.1/300"), enip::Error);
    EXPECT_THROW(enip::Client("10.0.0.1/x"), enip::Error);
    enip::Client c("10.0.0.1/4");
    EXPECT_EQ(c.host(), "10.0.0.1");
    EXPECT_EQ(c.slot(), 4);
    // Constructing a client checks the path but contacts nothing; open() does that.
    EXPECT_FALSE(c.is_open());
    c.close();
    // An invalid address in the settings reads as "Can't reach".
    gw::Direct d(Json{{"source", "direct"}, {"direct", {{"ip", "999.1.1.1"}, {"instance", 101}}}});
    try {
        d.read();
        FAIL();
    } catch (const enip::Error& e) {
        EXPECT_EQ(gw::friendly(e.what(), Json{{"source", "direct"}, {"direct", {{"ip", "999.1.1.1"}}}})
                      .rfind("Can't reach 999.1.1.1", 0),
                  0u);
    }
}

TEST(EnipClient, FactoryBuildsOnlyTheEtherNetIpSources) {
    // Building a source contacts nothing, so no adapter is needed here.
    EXPECT_NE(gw::make_enip_source("direct", direct_doc()), nullptr);
    EXPECT_NE(gw::make_enip_source("plc", plc_doc()), nullptr);
    // Null means "not mine" and is no error; the name of the source decides, even with complete
    // direct settings.
    EXPECT_EQ(gw::make_enip_source("simulate", direct_doc()), nullptr);
    EXPECT_EQ(gw::make_enip_source("lorawan", direct_doc()), nullptr);
    // The list of sources and the lookup by key must agree on every display name.
    for (const auto& s : gw::SOURCES) EXPECT_EQ(gw::source_name(s.key), s.name);
}

}  // namespace
