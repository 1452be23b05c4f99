// The whole MQTT road: messages published to a local mosquitto (QoS 0, loopback) until they reach
// the record function through MqttClient. Publishes at a fixed rate and counts what arrived:
// "lost" must stay 0 at the rates we claim.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BODY =
    R"({"end_device_ids":{"device_id":"er-probe-0042","application_ids":{"application_id":"site"},)"
    R"("dev_eui":"70B3D57ED0061A2B"},"uplink_message":{"f_port":11,"f_cnt":18422,)"
    R"("frm_payload":"AQAAAATSADgDFQhmDhA=","rx_metadata":[{"gateway_ids":{"gateway_id":"gw-1"},)"
    R"("rssi":-97,"channel_rssi":-97,"snr":7.25,"channel_index":3},{"gateway_ids":)"
    R"({"gateway_id":"gw-2"},"rssi":-112,"snr":-4.5}],"settings":{"data_rate":{"lora":)"
    R"({"bandwidth":125000,"spreading_factor":9}},"frequency":"904500000"}}})";

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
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
            if (name == "er-probe-0042" && fields.contains("kind")) arrived.fetch_add(1);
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

    // The publisher queues in Paho until its send thread catches up; a full queue waits a moment.
    mqtt::async_client pub("tcp://127.0.0.1:" + std::to_string(broker.port), "bench-pub",
                           mqtt::create_options(MQTTVERSION_3_1_1, 100000),
                           static_cast<mqtt::iclient_persistence*>(nullptr));
    mqtt::connect_options co;
    co.set_clean_session(true);
    co.set_max_inflight(65535);
    pub.connect(co)->wait();

    const long rate = state.range(0);
    const long total = rate * 5;  // five seconds of traffic
    const std::string topic = "v3/site/devices/er-probe-0042/up";
    long lost_total = 0;
    for (auto _ : state) {
        arrived.store(0);
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < total; ++i) {
            for (;;) {
                try {
                    pub.publish(topic, BODY.data(), BODY.size(), 0, false);
                    break;
                } catch (const mqtt::exception&) {
                    std::this_thread::sleep_for(100us);
                }
            }
            if (i % 1000 == 999)
                std::this_thread::sleep_until(
                    t0 + std::chrono::microseconds((i + 1) * 1'000'000 / rate));
        }
        const double publish_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["publish_s"] = publish_s;
        // Wait for the stragglers: done when nothing more arrives for half a second.
        long last = -1;
        while (arrived.load() < total && arrived.load() != last) {
            last = arrived.load();
            std::this_thread::sleep_for(500ms);
        }
        auto t1 = std::chrono::steady_clock::now();
        double secs = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(secs);
        lost_total += total - arrived.load();
        state.counters["arrived_per_s"] = static_cast<double>(arrived.load()) / secs;
    }
    state.counters["offered_per_s"] = static_cast<double>(rate);
    state.counters["lost"] = static_cast<double>(lost_total);
    pub.disconnect()->wait();
    client.stop();
    tollamere::core::set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_MqttRoad)
    ->Arg(20000)
    ->Arg(40000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
