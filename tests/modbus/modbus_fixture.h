// A Modbus service on a loopback port serving a known image, for the server and peer tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "loopback.h"
#include "modbus/modbus.h"
#include "modbus/regmap.h"
#include "test_util.h"

namespace tmtest {

// The value the test image holds at address a (all 5010 registers). Addresses 20 and 21 hold
// -32768 and -1, whose wire forms are 0x8000 and 0xFFFF.
inline std::int16_t image_value(int a) {
    if (a == 20) return -32768;
    if (a == 21) return -1;
    return static_cast<std::int16_t>((a * 37) % 30000 - 12000);
}

inline tollamere::modbus::Image test_image(int size = tollamere::modbus::TOP) {
    tollamere::modbus::Image img(static_cast<std::size_t>(size));
    for (int a = 0; a < size; ++a)
        img[static_cast<std::size_t>(a)] = image_value(a);
    return img;
}

// Waits up to `seconds` for `cond`, checking every few milliseconds; the condition is the event.
inline bool eventually(const std::function<bool()>& cond, double seconds = WAIT_LIMIT_S) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

struct ModbusServer {
    std::filesystem::path dir = scratch_dir();
    int image_size = tollamere::modbus::TOP;
    std::unique_ptr<tollamere::modbus::Modbus> mb;
    int port = 0;
    // Set before start(): changes the options (caps, bounds) the service is built with.
    std::function<void(tollamere::modbus::ModbusOptions&)> tune;

    // Starts the service enabled on a free loopback port, with `image_size` registers published.
    void start(double idle_timeout_s = 120, int unit_id = 0, std::string allow = {}) {
        tollamere::modbus::ModbusOptions opt;
        opt.settings_path = dir / "modbus.json";
        opt.host = "127.0.0.1";
        opt.idle_timeout_s = idle_timeout_s;
        opt.refresh_thread = false;
        if (tune) tune(opt);
        mb = std::make_unique<tollamere::modbus::Modbus>(
            opt, [this](const tollamere::modbus::AssignFn&, int) { return test_image(image_size); });
        mb->refresh_once();
        tollamere::modbus::ModbusSettings c;
        c.enabled = true;
        c.port = free_port();
        c.unit_id = unit_id;
        c.allow = std::move(allow);
        mb->apply(c);
        ASSERT_TRUE(mb->running()) << mb->error();
        port = mb->bound_port();
    }
};

}  // namespace tmtest
