// The whole MQTT road: messages published to a local mosquitto (QoS 0, loopback) until they reach
// the record function through MqttClient. Publishes at a fixed rate and counts what arrived:
// "lost" must stay 0 at the rates we claim.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "intake/mqtt.h"
#include "loopback.h"

extern char** environ;

namespace {

using tmtest::free_port;
using tmtest::port_open;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BODY =
    R"({"end_device_ids":{"device_id":"er-probe-0042","application_ids":{"application_id":"site"},)"
    R"("dev_eui":"70B3D57ED0061A2B"},"uplink_message":{"f_port":11,"f_cnt":18422,)"
    R"("frm_payload":"AQAAAATSADgDFQhmDhA=","rx_metadata":[{"gateway_ids":{"gateway_id":"gw-1"},)"
    R"("rssi":-97,"channel_rssi":-97,"snr":7.25,"channel_index":3},{"gateway_ids":)"
    R"({"gateway_id":"gw-2"},"rssi":-112,"snr":-4.5}],"settings":{"data_rate":{"lora":)"
    R"({"bandwidth":125000,"spreading_factor":9}},"frequency":"904500000"}}})";

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A plain, anonymous mosquitto on a free loopback port for the life of the program.
struct Broker {
    int port = free_port();
    pid_t pid = -1;
    fs::path dir = fs::temp_directory_path() / ("tm_bench_mqtt_" + std::to_string(getpid()));

    Broker() {
        fs::create_directories(dir);
        std::ofstream(dir / "mosquitto.conf")
            << "user " << getpwuid(geteuid())->pw_name << "\nallow_anonymous true\n"
            << "persistence false\nmax_queued_messages 0\nlistener " << port << " 127.0.0.1\n";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = (dir / "mosquitto.log").string(),
                    conf = (dir / "mosquitto.conf").string();
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
        if (posix_spawnp(&pid, "mosquitto", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("cannot start mosquitto");
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 500 && !port_open(port); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~Broker() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
};

// state.range(0): messages per second offered; 1000 messages a batch, paced.
void BM_MqttRoad(benchmark::State& state) {
    static Broker broker;
    tollamere::core::set_log_sink([](std::string_view, void*) {}, nullptr);

    std::mutex mu;
    std::condition_variable cv;
    std::atomic<long> arrived{0};
    std::atomic<std::int64_t> last_arrival_ns{0};  // steady clock
    bool subscribed = false;

    tollamere::core::Settings s;
    s.mqtt_host = "127.0.0.1";
    s.mqtt_port = broker.port;
    s.mqtt_tls = false;
    s.mqtt_user = "";
    s.mqtt_pass = "";
    s.mqtt_topic = "v3/+/devices/+/up";
    tollamere::core::Status status;
    tollamere::intake::MqttOptions opts;
    opts.on_subscribed = [&] {
        std::lock_guard lk(mu);
        subscribed = true;
        cv.notify_all();
    };
    tollamere::intake::MqttClient client(
        s, status,
        [&](std::string_view name, const tollamere::core::Json& fields, auto&&...) {
            if (name == "er-probe-0042" && fields.contains("kind")) {
                arrived.fetch_add(1);
                last_arrival_ns.store(std::chrono::steady_clock::now().time_since_epoch() /
                                      std::chrono::nanoseconds(1));
            }
            return true;
        },
        opts);
    client.start();
    {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 30s, [&] { return subscribed; })) {
            state.SkipWithError("client did not subscribe");
            return;
        }
    }

    // The publisher is mosquitto_pub in its own process, one message a line on its standard input.
    // A Paho publisher in this process would share Paho's single send and receive threads (and
    // its global lock) with the client under test, and measure mostly itself.
    const long rate = state.range(0);
    const long total = rate * 5;  // five seconds of traffic
    const std::string topic = "v3/site/devices/er-probe-0042/up";
    const std::string port = std::to_string(broker.port);
    long lost_total = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        const char* argv[] = {"mosquitto_pub", "-h", "127.0.0.1", "-p", port.c_str(), "-t",
                              topic.c_str(),   "-q", "0",         "-i", "bench-pub",  "-l",
                              nullptr};
        pid_t pub = -1;
        const int rc =
            posix_spawnp(&pub, "mosquitto_pub", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        if (rc != 0) {
            close(fds[1]);
            state.SkipWithError("cannot start mosquitto_pub");
            return;
        }
        const std::string line = BODY + "\n";
        std::string batch;
        for (int i = 0; i < 1000; ++i)
            batch += line;

        arrived.store(0);
        const double cpu0 = process_cpu_s();
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < total; i += 1000) {
            // A full pipe blocks here: the publisher itself is then the limit, seen in publish_s.
            for (std::size_t off = 0; off < batch.size();) {
                const ssize_t n = write(fds[1], batch.data() + off, batch.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_until(t0 +
                                          std::chrono::microseconds((i + 1000) * 1'000'000 / rate));
        }
        close(fds[1]);  // end of input: mosquitto_pub sends what it read and exits
        waitpid(pub, nullptr, 0);
        const double publish_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["publish_s"] = publish_s;
        // Wait for the stragglers: done when nothing more arrives for half a second.
        long last = -1;
        while (arrived.load() < total && arrived.load() != last) {
            last = arrived.load();
            std::this_thread::sleep_for(500ms);
        }
        // The road's time: first message offered to the last one recorded.
        const auto t1 =
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_arrival_ns.load()));
        const double secs = std::max(std::chrono::duration<double>(t1 - t0).count(), 1e-3);
        state.SetIterationTime(secs);
        lost_total += total - arrived.load();
        state.counters["arrived_per_s"] = static_cast<double>(arrived.load()) / secs;
        // CPU of this process (the client's threads; the broker and publisher run apart) per
        // message: the road's cost on the receiving side.
        state.counters["client_cpu_us_per_msg"] =
            (process_cpu_s() - cpu0) * 1e6 / static_cast<double>(std::max(arrived.load(), 1L));
    }
    state.counters["offered_per_s"] = static_cast<double>(rate);
    state.counters["lost"] = static_cast<double>(lost_total);
    client.stop();
    tollamere::core::set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_MqttRoad)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
