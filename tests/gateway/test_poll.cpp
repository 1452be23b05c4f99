// The gateway service's poll loop with scripted fake sources: the whole road from a read to the
// reading store and the journal, the status a read leaves, the back-off after failures, what a
// stopped run may no longer touch, the simulated gateway as the default source, and the
// start-byte finder over a captured image.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "gateway/gateway.h"
#include "gateway/split.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "test_util.h"

namespace {

namespace gw = tollamere::gateway;
namespace in = tollamere::intake;
using tollamere::core::Json;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string hex) {
    std::erase(hex, ' ');
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
void put(Bytes& img, std::size_t at, const std::string& hex) {
    const auto b = bytes(hex);
    std::copy(b.begin(), b.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
}

const char* P1 = "0ce4 00d6 000000 ff88 7fff";  // 3.300 V, 21.4 °C, -12.0 °C
const char* P2 = "0ce4 00e0 000000 ff88 7fff";  // 22.4 °C
const char* REPLY = "0ce4 0000 f61e 7c f623 0000";
// A reading none of whose bytes looks like the reply's mode byte, so no overlapping start
// decodes as an alarm-settings reply: 21.4 °C, 5.0 °C.
const char* F1 = "0ce4 00d6 000000 0032 0000";

struct Recorded {
    std::string name;
    Json fields;
    bool rssi_null, snr_null;
    std::optional<std::int64_t> fcnt;
};
struct Journaled {
    Json rec;
    std::string status, note;
    Json fields;
};

class PollTest : public ::testing::Test {
protected:
    // What one fake source is told to do: each read takes the next item (data, or an error to
    // throw) and blocks while there is none.
    struct Script {
        std::deque<std::variant<Bytes, std::string>> items;
        bool in_read = false, released = false;
        int reads = 0, closes = 0;
    };

    class FakeSource final : public gw::PollSource {
    public:
        FakeSource(PollTest& t, std::size_t i) : t_(t), i_(i) {}
        Bytes read() override {
            std::unique_lock lk(t_.mu);
            Script& s = t_.scripts[i_];
            s.in_read = true;
            t_.cv.notify_all();
            t_.cv.wait(lk, [&] { return !s.items.empty() || s.released; });
            s.in_read = false;
            ++s.reads;
            if (s.items.empty()) throw std::runtime_error("released");
            auto item = std::move(s.items.front());
            s.items.pop_front();
            if (auto* e = std::get_if<std::string>(&item)) throw std::runtime_error(*e);
            return std::get<Bytes>(std::move(item));
        }
        void close() override {
            std::lock_guard lk(t_.mu);
            ++t_.scripts[i_].closes;
            t_.cv.notify_all();
        }

    private:
        PollTest& t_;
        std::size_t i_;
    };

    void SetUp() override { dir = tmtest::scratch_dir(); }

    void TearDown() override {
        {
            std::lock_guard lk(mu);
            for (auto& s : scripts) s.released = true;
            cv.notify_all();
        }
        g.reset();
    }

    // A service over `doc`; with `fake` every poll source is a scripted FakeSource (script i for
    // the i-th source built), else the program's own sources. `pace_s` is the real wait.
    gw::Gateway& make(const Json& doc, bool fake = true, double pace_s = 0,
                      std::optional<Bytes> first = std::nullopt) {
        tmtest::write_file(dir / "gateway.json", doc.dump());
        gw::GatewayDeps d;
        d.data_dir = dir;
        d.clock = &clock;
        d.kd = in::decode_kd;
        d.lht = in::decode_lht65_raw;
        d.record = [this](std::string_view n, const Json& f, tollamere::registry::Value rssi,
                          tollamere::registry::Value snr, std::optional<std::int64_t> fcnt,
                          std::optional<double>, bool, bool) {
            std::lock_guard lk(mu);
            records.push_back({std::string(n), f, rssi.is_null(), snr.is_null(), fcnt});
            cv.notify_all();
            return true;
        };
        d.journal = [this](const Json& rec, std::string_view st, std::string_view note,
                           const Json& f) {
            std::lock_guard lk(mu);
            journal.push_back({rec, std::string(st), std::string(note), f});
            return true;
        };
        d.log = [](std::string_view) {};
        if (fake)
            d.make_source = [this, first](const std::string&, const Json&) {
                std::lock_guard lk(mu);
                scripts.emplace_back();
                if (first) scripts.back().items.push_back(*first);
                return std::make_unique<FakeSource>(*this, scripts.size() - 1);
            };
        d.pace = [this, pace_s](double wanted) {
            std::lock_guard lk(mu);
            paces.push_back(wanted);
            cv.notify_all();
            return pace_s;
        };
        d.refresh_s = 3600;
        g = std::make_unique<gw::Gateway>(std::move(d));
        g->start();
        return *g;
    }

    void feed(std::size_t script, std::variant<Bytes, std::string> item) {
        std::lock_guard lk(mu);
        scripts.at(script).items.push_back(std::move(item));
        cv.notify_all();
    }

    // Waits (tmtest::WAIT_LIMIT at most) until `pred` holds over the fixture's records; never calls
    // into the service while holding the fixture's lock.
    template <class Pred>
    bool until(Pred pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, tmtest::WAIT_LIMIT, pred);
    }
    bool cycles(std::size_t n) {
        return until([&] { return paces.size() >= n; });
    }

    std::filesystem::path dir;
    tollamere::core::FakeClock clock{1'700'000'000.0};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Script> scripts;
    std::vector<Recorded> records;
    std::vector<Journaled> journal;
    std::vector<double> paces;
    std::unique_ptr<gw::Gateway> g;
};

Json poll_doc(Json sensors, Json extra = Json::object()) {
    Json d = {{"enabled", true}, {"source", "direct"}, {"poll_s", 5}, {"sensors", std::move(sensors)}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
}

TEST_F(PollTest, ReadToRecordStatusAndChangedBytes) {
    make(poll_doc({{{"name", "Freezer"}, {"model", "d22lb"}, {"start", 10}, {"counter", 0},
                    {"dev_index", 1}}},
                  {{"diag_pos", 40}}));
    Bytes img(48, 0);
    img[1] = 5;
    put(img, 10, P1);
    img[40] = 0x01;
    feed(0, img);
    ASSERT_TRUE(cycles(1));
    EXPECT_EQ(paces[0], 5);  // the configured poll period
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].name, "Freezer");
        EXPECT_EQ(records[0].fcnt, 5);
        EXPECT_TRUE(records[0].rssi_null && records[0].snr_null);
        EXPECT_DOUBLE_EQ(records[0].fields["temp_c"].get<double>(), 21.4);
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].rec, Json::parse(R"({"sensor":"Freezer","model":"d22lb",
                                                  "raw":"0ce400d6000000ff887fff","fcnt":5})"));
        EXPECT_EQ(journal[0].status, "ok");
        EXPECT_EQ(journal[0].note, "");
        EXPECT_EQ(journal[0].fields["probes_c"], Json::parse("[21.4, -12.0]"));
    }
    auto st = g->state();
    EXPECT_EQ(st.conn, "connected");
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(st.reads, 1);
    EXPECT_EQ(st.uplinks, 1);
    EXPECT_EQ(st.last_read, clock.now());
    EXPECT_EQ(st.bytes, gw::hex_of(img));
    EXPECT_EQ(st.changed, Json::array());  // the first read of a run compares with nothing
    auto d = g->diag("Freezer");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->raw, "0ce400d6000000ff887fff");
    EXPECT_EQ(d->note, "");  // a counter: the held data counts as a new uplink, no note
    EXPECT_EQ(d->uplinks, 1);
    EXPECT_EQ(d->heard, std::optional<bool>(true));
    EXPECT_EQ(d->changed, clock.now());

    // The same data again: one more read, nothing new, no change listed.
    clock.advance(5);
    feed(0, img);
    ASSERT_TRUE(cycles(2));
    st = g->state();
    EXPECT_EQ(st.reads, 2);
    EXPECT_EQ(st.changed, Json::array());
    EXPECT_EQ(st.last_read, clock.now());

    // Counter 6 and two more bytes: exactly those three positions, and a second reading.
    clock.advance(5);
    Bytes longer = img;
    longer[1] = 6;
    longer.push_back(0);
    longer.push_back(7);
    feed(0, longer);
    ASSERT_TRUE(cycles(3));
    st = g->state();
    EXPECT_EQ(st.changed, Json::array({clock.now(), Json::array({1, 48, 49})}));
    EXPECT_EQ(st.uplinks, 2);
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].fcnt, 6);
    }

    // Shorter again, equal elsewhere: no change is stored.
    const Json before = st.changed;
    clock.advance(5);
    feed(0, Bytes(longer.begin(), longer.end() - 1));
    ASSERT_TRUE(cycles(4));
    EXPECT_EQ(g->state().changed, before);
    EXPECT_EQ(g->state().reads, 4);
}

TEST_F(PollTest, HeldBytesAreStoredOnceAtFirstSightAndAgainAfterASettingsChange) {
    const Json doc = poll_doc({{{"name", "Lab"}, {"model", "d22lb"}, {"start", 0}}});
    make(doc);
    Bytes img(32, 0);
    put(img, 0, P1);
    feed(0, img);
    ASSERT_TRUE(cycles(1));
    EXPECT_EQ(g->diag("Lab")->note, gw::HELD_NOTE);
    feed(0, img);
    feed(0, img);
    ASSERT_TRUE(cycles(3));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(records.size(), 1u);  // stored once, not again while the bytes stay
    }
    EXPECT_EQ(g->diag("Lab")->note, gw::HELD_NOTE);
    put(img, 0, P2);
    feed(0, img);
    ASSERT_TRUE(until([&] { return records.size() == 2; }));
    ASSERT_TRUE(cycles(4));
    EXPECT_EQ(g->diag("Lab")->note, "");

    // A settings change starts a new run: the bytes the gateway holds are met anew.
    g->apply(doc);
    ASSERT_TRUE(until([&] { return scripts.size() == 2; }));
    feed(1, img);
    ASSERT_TRUE(until([&] { return records.size() == 3; }));
    ASSERT_TRUE(cycles(5));
    EXPECT_EQ(g->diag("Lab")->note, gw::HELD_NOTE);
    EXPECT_EQ(g->diag("Lab")->uplinks, 1);
}

TEST_F(PollTest, FailuresBackOffCloseTheSourceAndShowTheText) {
    make(poll_doc(Json::array()));
    feed(0, std::string("bad frame"));
    ASSERT_TRUE(cycles(1));
    auto st = g->state();
    EXPECT_EQ(st.conn, "error");
    EXPECT_EQ(st.error, "bad frame");
    EXPECT_EQ(st.reads, 0);
    for (int i = 0; i < 5; ++i) feed(0, std::string(500, 'x'));
    feed(0, Bytes(8, 1));
    ASSERT_TRUE(cycles(7));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(paces, (std::vector<double>{2, 4, 8, 16, 30, 30, 5}));
        EXPECT_EQ(scripts[0].closes, 6);  // closed after every failed read, so it reconnects
    }
    st = g->state();
    EXPECT_EQ(st.conn, "connected");
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(st.reads, 1);
    // After a good read the back-off starts at 2 s again.
    feed(0, std::string(500, 'y'));
    ASSERT_TRUE(cycles(8));
    EXPECT_EQ(paces.back(), 2);
    EXPECT_EQ(g->state().error, std::string(300, 'y'));
}

TEST_F(PollTest, AStoppedRunChangesNothingSharedAndClosesOnlyItsOwnSource) {
    const Json doc = poll_doc({{{"name", "Lab"}, {"model", "d22lb"}, {"start", 0}}});
    make(doc);
    ASSERT_TRUE(until([&] { return scripts.size() == 1 && scripts[0].in_read; }));
    // The settings change while the first run is inside a read.
    g->apply(doc);
    ASSERT_TRUE(until([&] { return scripts.size() == 2 && scripts[1].in_read; }));
    Bytes img(32, 0);
    put(img, 0, P1);
    feed(1, img);
    ASSERT_TRUE(until([&] { return records.size() == 1; }));
    ASSERT_TRUE(cycles(1));
    const auto state_before = g->state().to_json();
    const auto diag_before = g->diag("Lab")->to_json();

    // The old read now brings a new uplink: it is dropped, and the old thread ends by closing
    // its own source, never the new run's.
    Bytes late = img;
    put(late, 0, P2);
    feed(0, late);
    ASSERT_TRUE(until([&] { return scripts[0].closes == 1; }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(records.size(), 1u);
        EXPECT_EQ(journal.size(), 1u);
        EXPECT_EQ(scripts[1].closes, 0);
        EXPECT_EQ(scripts[0].reads, 1);  // no read after its stop
    }
    EXPECT_EQ(g->state().to_json(), state_before);
    EXPECT_EQ(g->diag("Lab")->to_json(), diag_before);

    // A plain stop: the running thread ends and closes its source; a late read changes nothing.
    ASSERT_TRUE(until([&] { return scripts[1].in_read; }));
    g->stop();
    feed(1, late);
    ASSERT_TRUE(until([&] { return scripts[1].closes == 1; }));
    EXPECT_EQ(g->state().to_json(), state_before);
    std::lock_guard lk(mu);
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(PollTest, StopEndsAWaitAtOnce) {
    make(poll_doc(Json::array()), true, 3600);  // every wait asks for an hour
    feed(0, Bytes(4, 0));
    ASSERT_TRUE(cycles(1));
    g->stop();
    ASSERT_TRUE(until([&] { return scripts[0].closes == 1; }));
    std::lock_guard lk(mu);
    EXPECT_EQ(scripts[0].reads, 1);
}

TEST_F(PollTest, ConcurrentAppliesLeaveExactlyOneRunningPollThread) {
    // Every source answers its first read and then waits an hour: a run only ends when stopped.
    const Json doc = poll_doc({{{"name", "Lab"}, {"model", "d22lb"}, {"start", 0}}});
    make(doc, true, 3600, bytes(P1));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([this, &doc, t] {
            for (int i = 0; i < 5; ++i) {
                Json d = doc;
                d["poll_s"] = 1 + t;
                g->apply(d);
                (void)g->public_status();
            }
        });
    for (auto& th : ts) th.join();
    // Every run but the last has closed its source; the last one still runs.
    ASSERT_TRUE(until([&] {
        int open = 0;
        for (const auto& s : scripts) open += s.closes == 0;
        return scripts.size() == 21 && open == 1 && scripts.back().closes == 0;
    }));
    g->stop();
    ASSERT_TRUE(until([&] { return scripts.back().closes == 1; }));
}

TEST_F(PollTest, ADisabledServiceOrUnbuildableSourceStartsNoThread) {
    make({{"enabled", false}, {"source", "direct"}});
    EXPECT_EQ(g->state().conn, "off");
    // A hand-edited file naming a model the catalogue lacks fails the configuration check: the
    // service stays off and the status says why instead of the start failing.
    g.reset();
    make({{"enabled", true}, {"source", "simulate"}, {"sensors", {{{"name", "x"}, {"model", "nope"}}}}},
         false);
    const auto st = g->state();
    EXPECT_EQ(st.conn, "off");
    EXPECT_NE(st.error.find("x: choose the sensor model"), std::string::npos) << st.error;
    std::lock_guard lk(mu);
    EXPECT_TRUE(paces.empty());
}

TEST_F(PollTest, SimulatedGatewayEndToEnd) {
    // The program's own factory builds the simulated gateway on the service's clock.
    make({{"enabled", true},
          {"source", "simulate"},
          {"sensors", {{{"name", "Freezer 1"}, {"model", "d22lb"}, {"start", 0}, {"counter", 20}}}}},
         false, 0.002);
    clock.advance(5);  // the first uplink (the alarm settings) is due
    std::size_t n = 0;
    ASSERT_TRUE(until([&] { return (n = paces.size()) > 0; }));
    // Two whole cycles after the advance: at least one read saw the new time.
    ASSERT_TRUE(until([&] { return paces.size() >= n + 2; }));
    clock.advance(91);  // the next one: a reading
    ASSERT_TRUE(until([&] { return records.size() == 1; }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(records[0].name, "Freezer 1");
        EXPECT_EQ(records[0].fcnt, 2);
        EXPECT_NEAR(records[0].fields["temp_c"].get<double>(), -12.0, 2.0);
    }
    const auto d = g->diag("Freezer 1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->setpoints, Json::parse(R"([{"min":-25,"max":-5},{"min":-10,"max":35}])"));
    const Json saved = Json::parse(tmtest::read_file(dir / "gateway_setpoints.json"));
    EXPECT_EQ(saved["Freezer 1"]["probes"], d->setpoints);
    g->stop();
}

TEST_F(PollTest, FindOverACapturedImage) {
    make(poll_doc(Json::array()));
    EXPECT_EQ(g->find("d22lb"), Json::array());  // no read yet
    EXPECT_THROW(g->find("nope"), tollamere::core::ValidationError);

    Bytes dragino(160, 0);
    put(dragino, 37, F1);
    put(dragino, 100, REPLY);
    feed(0, dragino);
    ASSERT_TRUE(cycles(1));
    EXPECT_EQ(g->find("d22lb"),
              Json::parse(R"([{"start":37,"preview":"21.4 °C / 5.0 °C · 3.30 V"},
                              {"start":100,"preview":"alarm-settings reply"}])"));
    // The LHT65N reads no alarm-settings reply.
    for (const auto& c : g->find("lht65n")) EXPECT_NE(c["start"], 100);

    Bytes img(260, 0);
    put(img, 200, "01 01 01 05 00000fa0 00c8 08ca 0898 58 b4 07");  // vm_gj4
    put(img, 230, "04 00 0dac 01 000c 00");  // gas with format byte 4: skipped undecoded
    put(img, 240, "01 10 0dac 01 000c 00");  // gas with flag byte 16: skipped undecoded
    put(img, 250, "01 00 0dac 01 000c 00");  // gas
    feed(0, img);
    ASSERT_TRUE(cycles(2));
    const Json node = g->find("vm_gj4");
    ASSERT_EQ(node.size(), 1u);
    EXPECT_EQ(node[0]["start"], 200);
    EXPECT_EQ(g->find("fumarel"), Json::parse(R"([{"start":250,"preview":"h2s 1.2"}])"));
}

TEST_F(PollTest, FindKeepsTheTwelveLowestStartsAndTriesEveryFittingStart) {
    make(poll_doc(Json::array()));
    Bytes img(20 * 11, 0);
    for (int i = 0; i < 20; ++i) put(img, static_cast<std::size_t>(i) * 11, F1);
    feed(0, img);
    ASSERT_TRUE(cycles(1));
    const Json found = g->find("d22lb");
    ASSERT_EQ(found.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(found[i]["start"], i * 11);

    // Data exactly one payload long: start 0 only; shorter: nothing.
    feed(0, bytes(F1));
    ASSERT_TRUE(cycles(2));
    EXPECT_EQ(g->find("d22lb").size(), 1u);
    feed(0, Bytes(10, 0x0c));
    ASSERT_TRUE(cycles(3));
    EXPECT_EQ(g->find("d22lb"), Json::array());
}

}  // namespace
