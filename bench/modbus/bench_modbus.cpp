// Modbus benchmarks: the register image of a full map (250 slots) once a second, and the TCP
// server's read throughput over 10 connections on loopback, measured in the same run beside a
// bare libmodbus server answering the same image (the reference for the ratio).
#include <benchmark/benchmark.h>
#include <modbus.h>  // libmodbus (its own folder is on the include path)
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alarms/context.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "loopback.h"
#include "modbus/image.h"
#include "modbus/modbus.h"
#include "modbus/regmap.h"
#include "registry/reading_store.h"

namespace {

namespace mb = tollamere::modbus;
namespace reg = tollamere::registry;
using tollamere::core::Json;

// The instant the benchmarks treat as the present. Site starts its clock 86,400 s earlier and
// moves it 144 times by 600 s, so a filled Site stands exactly at NOW, the time BM_BuildRegs250
// passes to stats and build_regs.
constexpr double NOW = 1'700'000'000.0;

const char* KINDS[] = {"temp", "corr_q", "corr_er", "corr_node", "gas"};

// Here k picks the shape of the reading in the order of KINDS, so a caller must index both with
// the same k; gas, number 4, falls to the default. The result holds no kind, which the caller
// adds. Only some values of the first two shapes move with i.
Json fields(int i, int k) {
    switch (k) {
        case 0:
            return {{"temp_f", 70 + i % 7}, {"probe_f", 40.5}, {"hum", 45}, {"battery_v", 3.1}};
        case 1:
            return {{"cu_rate", 120 + i % 50}, {"ag_rate", 80}, {"cu_A", 900}, {"ag_A", 700},
                    {"days", 30}, {"temp_f", 71}, {"rh", 40}, {"life", 80}, {"battery_v", 3.0}};
        case 2:
            return {{"rate_nm", 3.5}, {"loss_nm", 120}, {"life", 70}, {"temp_f", 72}};
        case 3:
            return {{"metal_code", 1}, {"isa", 2}, {"a30", 350}, {"rate_nm", 2}, {"loss_nm", 40},
                    {"life_used", 30}, {"temp_f", 70}, {"rh", 45}, {"cart_f", 71}, {"flags_raw", 3}};
        default:
            return {{"h2s", 0.4}, {"co", 3}, {"o2", 20.9}, {"lel", 0}, {"battery_v", 3.6}};
    }
}

// 250 sensors of all kinds, each with a day of readings every 10 minutes.
struct Site {
    // Members are destroyed in reverse order, so the store and the alarm context go before the ctx
    // and clock they were built from. Keep that order when adding members.
    tollamere::core::AppContext ctx;
    tollamere::core::FakeClock clock{NOW - 86400};
    std::unique_ptr<reg::ReadingStore> store;
    std::unique_ptr<tollamere::alarms::AlarmContext> actx;
    mb::SlotMap slots;
    Site() {
        ctx.settings.max_sensors = 1000;
        store = std::make_unique<reg::ReadingStore>(
            ctx,
            [](const Json& f) {
                reg::ReadingValues::Builder b;
                for (const auto& [k, v] : f.items())
                    if (k != "kind") b.set_json(k, v);
                // The kind becomes a field of Normalized instead of a value in the block, so each
                // recorded object must carry it as text.
                return reg::Normalized{reg::kind_from_text(f["kind"].get<std::string>()), b.build()};
            },
            clock);
        actx = std::make_unique<tollamere::alarms::AlarmContext>(ctx.settings);
        // Makes 144 rounds of 250 sensors, 36,000 records, with 50 sensors of each kind. Passing i
        // + t shifts the values from round to round: sensor 0 reports temp_f 70, then 71, up to
        // 76, then 70 again. The clock moves only after a whole round.
        for (int t = 0; t < 144; ++t) {
            for (int i = 0; i < 250; ++i) {
                Json f = fields(i + t, i % 5);
                f["kind"] = KINDS[i % 5];
                store->record("sensor " + std::to_string(i), f, reg::Value::integer(-90 + i % 20),
                              reg::Value::real(7.5), t, std::nullopt, false);
            }
            clock.advance(600);
        }
    }
};

// The whole once-a-second pass: names, slot assignment, statistics rows of 250 sensors under
// the table's lock, then the image.
void BM_SitePass250(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count; a
    // static Site is filled once, outside the timed loop. Its slots persist too, so later passes
    // find the names already assigned.
    static Site site;
    const auto build = mb::site_builder({site.store->table(), *site.actx, site.clock,
                                         site.ctx.status, {}, [] { return false; },
                                         [](const reg::SensorEntry& e) { return e.accepted; }});
    // A known name keeps its number and a new one gets the current size plus one: with three slots
    // taken, the next is 4. Once 250 are taken, further names get none. The lambda returns by
    // value, so copying the map is part of the measured pass.
    const mb::AssignFn assign = [&](const std::vector<std::string>& names) {
        for (const auto& n : names)
            if (!mb::slot_of(site.slots, n) && site.slots.size() < 250)
                site.slots.emplace_back(n, static_cast<int>(site.slots.size()) + 1);
        return site.slots;
    };
    int beat = 0;
    for (auto _ : state) {
        // The mask keeps the beat within 0 to 32767, so it fits a signed 16-bit register: after
        // 32767 comes 0, not a negative number.
        auto img = build(assign, ++beat & 32767);
        benchmark::DoNotOptimize(img.data());
    }
}
BENCHMARK(BM_SitePass250)->Unit(benchmark::kMicrosecond);

// build_regs alone over 250 ready statistics rows.
void BM_BuildRegs250(benchmark::State& state) {
    static Site site;
    std::unordered_map<std::string, mb::SlotData> rows;
    mb::SlotMap slots;
    {
        // The walk over the table needs its lock. The enclosing block releases it before the timed
        // loop, which works on the copied rows alone.
        std::lock_guard lk(site.store->table().lock);
        int n = 0;
        // Slots are numbered from 1 in walk order, and rows are keyed by the same names, so each
        // slot has its row.
        site.store->table().for_each([&](const reg::SensorEntry& e) {
            rows.emplace(e.name, mb::SlotData{tollamere::alarms::stats(e, NOW, *site.actx), e.accepted});
            slots.emplace_back(e.name, ++n);
        });
    }
    for (auto _ : state) {
        auto img = mb::build_regs(slots, 1, NOW, rows, {});
        benchmark::DoNotOptimize(img.data());
    }
}
BENCHMARK(BM_BuildRegs250)->Unit(benchmark::kMicrosecond);

constexpr int CLIENTS = 10;
constexpr int READS_PER_CLIENT = 2000;

// 10 libmodbus clients, each reading 10 registers READS_PER_CLIENT times at spread addresses.
void run_clients(benchmark::State& state, int port) {
    std::vector<modbus_t*> ctxs;
    for (int i = 0; i < CLIENTS; ++i) {
        modbus_t* c = modbus_new_tcp("127.0.0.1", port);
        if (modbus_connect(c) != 0) {
            state.SkipWithError("cannot connect");
            return;
        }
        ctxs.push_back(c);
    }
    std::atomic<long> failed{0};
    for (auto _ : state) {
        // The connections are opened before the timed loop, but starting and joining the threads
        // is inside it. Each thread uses its own context, because a modbus_t carries one request
        // and its reply at a time.
        std::vector<std::thread> ts;
        for (int k = 0; k < CLIENTS; ++k)
            ts.emplace_back([&, k] {
                uint16_t regs[10];
                // Start addresses stay below 5000, so a read of ten ends at 5008 at the latest and
                // the image must reach that far. Client 1 begins at 499, then 516, 533 and so on.
                for (int i = 0; i < READS_PER_CLIENT; ++i)
                    if (modbus_read_registers(ctxs[k], (k * 499 + i * 17) % 5000, 10, regs) != 10)
                        ++failed;
            });
        for (auto& t : ts)
            t.join();
    }
    for (auto* c : ctxs) {
        modbus_close(c);
        modbus_free(c);
    }
    // One short or failed read marks the whole run as an error, so no throughput is reported for
    // reads that were not answered in full.
    if (failed) state.SkipWithError("reads failed");
    state.SetItemsProcessed(state.iterations() * CLIENTS * READS_PER_CLIENT);
}

// The values wrap as signed 16-bit numbers: address 4681 holds 32767, and 4682, if the image
// reaches it, holds -32762. Both servers answer from this pattern.
mb::Image full_image() {
    mb::Image img(mb::TOP);
    for (int a = 0; a < mb::TOP; ++a)
        img[static_cast<std::size_t>(a)] = static_cast<std::int16_t>(a * 7);
    return img;
}

void BM_ServerReads10Connections(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "tm_bench_modbus";
    std::filesystem::create_directories(dir);
    mb::ModbusOptions opt;
    opt.settings_path = dir / "modbus.json";
    opt.host = "127.0.0.1";
    // With no refresh thread asked for, the single refresh_once below fills the image before the
    // server is enabled, which keeps rebuilding out of the measured reads.
    opt.refresh_thread = false;
    mb::Modbus server(opt, [](const mb::AssignFn&, int) { return full_image(); });
    server.refresh_once();
    mb::ModbusSettings c;
    c.enabled = true;
    c.port = tmtest::free_port();
    server.apply(c);
    run_clients(state, server.bound_port());
}
// The work runs in other threads while this one waits in join, so the rate must come from wall
// time; the CPU time of the main thread would say little.
BENCHMARK(BM_ServerReads10Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: libmodbus's own server, one select() loop over every connection, answering
// from a mapping that holds the same image in its holding and input registers.
void BM_BareLibmodbusReads10Connections(benchmark::State& state) {
    const int port = tmtest::free_port();
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, mb::TOP, mb::TOP);
    const auto img = full_image();
    for (int a = 0; a < mb::TOP; ++a)
        map->tab_registers[a] = map->tab_input_registers[a] = static_cast<uint16_t>(img[a]);
    // Listening starts before the server thread and the clients do, so early connects wait in the
    // backlog instead of being refused.
    const int listen_fd = modbus_tcp_listen(ctx, CLIENTS);
    std::atomic<bool> stop{false};
    std::thread srv([&] {
        fd_set all;
        FD_ZERO(&all);
        FD_SET(listen_fd, &all);
        int maxfd = listen_fd;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop) {
            // select overwrites the set it is given, so it gets a copy. The timeout is also set
            // anew each turn, since Linux changes it, and it bounds how long a set stop flag goes
            // unseen to about 100 ms.
            fd_set rd = all;
            timeval tv{0, 100000};
            if (select(maxfd + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
            // An accept may raise maxfd during this loop, but the new socket is not in rd and is
            // served only after the next select.
            for (int fd = 0; fd <= maxfd; ++fd) {
                if (!FD_ISSET(fd, &rd)) continue;
                if (fd == listen_fd) {
                    const int c = accept(listen_fd, nullptr, nullptr);
                    if (c >= 0) {
                        FD_SET(c, &all);
                        maxfd = std::max(maxfd, c);
                    }
                    continue;
                }
                // One context serves all connections, so it must be pointed at the ready socket
                // before both the receive and the reply.
                modbus_set_socket(ctx, fd);
                const int rc = modbus_receive(ctx, query);
                // A positive result is the query's length. Zero is a query to ignore, and the
                // connection stays open; -1 covers errors and a client that closed.
                if (rc > 0) {
                    modbus_reply(ctx, query, rc, map);
                } else if (rc == -1) {
                    close(fd);
                    FD_CLR(fd, &all);
                }
            }
        }
        for (int fd = 0; fd <= maxfd; ++fd)
            if (FD_ISSET(fd, &all)) close(fd);
    });
    run_clients(state, port);
    // The thread uses both map and ctx, so it has to be joined before either is freed.
    stop = true;
    srv.join();
    modbus_mapping_free(map);
    modbus_free(ctx);
}
BENCHMARK(BM_BareLibmodbusReads10Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
