// A real mosquitto on a loopback port without TLS or logins, started and stopped by the test,
// and mosquitto_pub to send through it. Used by the end-to-end and the kill tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "loopback.h"
#include "test_util.h"

// POSIX leaves this declaration to the program; start passes it on so that mosquitto gets the
// test's environment.
extern char** environ;

namespace tmtest {

// Construction only picks the port and writes the configuration; start must run before
// publish_lines. After stop, start can be called again on the same port, so clients can reconnect.
class PlainBroker {
public:
    explicit PlainBroker(const std::filesystem::path& dir) : dir_(dir), port_(free_port()) {
        std::filesystem::create_directories(dir_);
        // Without persistence a restarted broker has forgotten retained messages and sessions.
        write_file(dir_ / "mosquitto.conf", "allow_anonymous true\npersistence false\nlistener " +
                                                std::to_string(port_) + " 127.0.0.1\n");
    }
    ~PlainBroker() { stop(); }
    PlainBroker(const PlainBroker&) = delete;
    PlainBroker& operator=(const PlainBroker&) = delete;

    void start() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = (dir_ / "mosquitto.log").string();
        // Appending keeps the log of earlier starts.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Must follow the open, since stderr copies what stdout is by then.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const std::string conf = (dir_ / "mosquitto.conf").string();
        const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
        ASSERT_EQ(posix_spawnp(&pid_, "mosquitto", &fa, nullptr, const_cast<char**>(argv), environ),
                  0);
        posix_spawn_file_actions_destroy(&fa);
        const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (!port_open(port_)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << read_file(log);
            // waitpid gives 0 while the broker runs; anything else means it ended early, and its
            // log is shown.
            ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << read_file(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void stop() {
        // Makes a second stop harmless, and keeps kill from getting -1, which would signal every
        // process it may.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Waits until the broker is gone, so its port is released before a new start.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Publishes each line of `bodies` (one message a line) to `topic`, QoS 1.
    void publish_lines(const std::string& topic, const std::string& bodies) {
        // A new file for each call, so earlier input stays for inspection.
        const auto f = dir_ / ("pub-" + std::to_string(++n_) + ".txt");
        write_file(f, bodies);
        run_capture("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -q 1 -t '" +
                    topic + "' -l < '" + f.string() + "'");
    }

    int port() const { return port_; }

private:
    std::filesystem::path dir_;
    int port_;
    pid_t pid_ = -1;
    int n_ = 0;
};

}  // namespace tmtest
