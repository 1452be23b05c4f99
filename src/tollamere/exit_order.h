// The program's one orderly way out, as data: the services that must stop or flush at exit, each
// a named step, in the order they must run, and the net under all of them. The composition root
// lists the steps (see shutdown in main.cpp); tests run an order of their own.
//
//   ExitOrder order;
//   order.add("gateway service", [&] { gw.stop(); });   // first: takes in what it accepted
//   order.add("history writer", [&] { hist.shutdown(order.left_s()); });  // last: writes it all
//   order.run(log);
//
// Why this order: the intake sources stop first, and their stop hands every uplink they have
// accepted to the reading store (live table, daily log, journal, history queue); the servers
// that only answer follow; the history writer is last, so it writes what the others handed it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollamere::app {

// Measured costs the exit net is made of, with room for a machine five times slower (a gateway
// box). bench/lorawan/load_run.py --rate 60000 --seconds 2 --stop (release build, 8-core PC under
// other load): 21,608 accepted uplinks waiting at SIGTERM were taken in by the gateway service's
// stop in 1.7 s, 79 us each (decoded, journaled, placed in the live table, appended to the daily
// log, queued for the history), while the history writer kept up beside it ...
inline constexpr double kUplinkTakeInS = 5 * 80e-6;
// ... and one reading written to the history database (batched transactions), well under that.
inline constexpr double kReadingWriteS = 5 * 10e-6;
// The steps that do not scale with the work (Modbus, reports, web server, the windows).
inline constexpr double kFixedStopS = 2.0;

// How long an orderly stop may take before the net ends the process anyway: `uplink_bound`
// accepted uplinks taken in and written at the costs above, plus `stuck_waits_s` (the waits in
// which a stop gives up on a stuck thread), plus the fixed steps.
double exit_net_s(std::size_t uplink_bound, double stuck_waits_s);

// The costs above are a fast PC's; a slower machine (a small box, a sanitizer build, a PC busy
// with something else) takes longer for the same work. So past its net an exit goes on while the
// work still falls: every window, what is left to take in and write (accepted uplinks, readings
// for the history) must have become less, or the exit is cut. A stuck thread moves nothing, so
// a stuck exit still ends one window after its net.
inline constexpr double kExitWorkWindowS = 5.0;

// Waits while `left()` falls: returns once it is 0 (true) or a whole `window_s` passed without it
// falling (false).
bool wait_while_work_falls(const std::function<std::size_t()>& left, double window_s);

class ExitOrder {
public:
    using Step = std::function<void()>;
    using LogFn = std::function<void(std::string_view)>;

    // `net_s`: the time the whole run may take (see exit_net_s); left_s() counts down from it.
    explicit ExitOrder(double net_s = 0) : net_s_(net_s) {}

    // Adds a step after those added before.
    void add(std::string name, Step step) { steps_.emplace_back(std::move(name), std::move(step)); }
    std::vector<std::string> names() const;

    // Runs every step in order on the calling thread. A step that throws is logged ("shutdown:"
    // and its text) and the next one runs; a step that took a second or more is logged with its
    // time, so a slow exit says where its time went.
    void run(const LogFn& log);

    // Seconds left of the net since run() began (the whole net before; never below 0).
    double left_s() const;
    double net_s() const { return net_s_; }

private:
    double net_s_;
    std::chrono::steady_clock::time_point began_{};
    bool running_ = false;
    std::vector<std::pair<std::string, Step>> steps_;
};

}  // namespace tollamere::app
