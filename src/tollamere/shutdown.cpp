// The exit order: which service stops when, and why in that order, in one place (see
// exit_order.h for the rule). Every step is bounded; the exit net under all of them is sized to
// the work the gateway's accepted uplinks can make, and names what it cut if it must.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/state_file.h"
#include "core/time_text.h"
#include "desktop/console.h"
#include "lorawan/net_server.h"
#include "tollamere/exit_order.h"
#include "tollamere/site.h"

namespace tollamere::app {

void finish(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

void wait_for_exit() {
    for (;;)
        ::pause();
}

namespace {

// How long the exit may take at most: the gateway's accepted uplinks (the hand-over queue and
// the batch in hand) taken in and written, a stuck receive or intake thread given up on, and the
// steps that do not scale.
// TM_EXIT_NET_S sets another net (seconds): the tests use a short one to stand for a machine
// far slower than the one the net was sized on.
double exit_net() {
    if (const char* e = std::getenv("TM_EXIT_NET_S")) {
        char* end = nullptr;
        const double v = std::strtod(e, &end);
        if (end != e && *end == '\0' && v > 0 && v < 3600) return v;
    }
    const double stuck = 2 * lorawan::NetServer::Options{}.stop_wait_s;
    return exit_net_s(2 * lorawan::kMaxHandover, stuck);
}

// What the exit still has to take in and write.
std::size_t work_left(const Running& r) {
    const auto* g = r.gw.load();
    const auto* h = r.hist.load();
    return (g ? g->uplinks_pending() : 0) + (h ? h->queued() : 0);
}

// Under every step together: an exit request or a stop signal ends the process within `net_s`,
// or later only while accepted uplinks and readings are still being written (see
// kExitWorkWindowS), and the log names what that cut.
void start_exit_net(const Running& r, double net_s) {
    std::thread([&r, net_s] {
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(net_s));
        if (work_left(r) > 0) {
            core::logf("shutdown: {:.1f} s passed with {} uplinks and readings still to write; "
                       "going on while they are written",
                       net_s, work_left(r));
            // The window here is longer than the history writer's own, so a writer that stalls
            // ends its step itself (and says what it left) before the net cuts. Once all is
            // taken in, the steps that do not scale (and the writer's last batch) get their time.
            if (wait_while_work_falls([&r] { return work_left(r); }, kExitWorkWindowS + 2))
                std::this_thread::sleep_for(
                    std::chrono::duration<double>(kFixedStopS + kExitWorkWindowS));
        }
        const auto* g = r.gw.load();
        const auto* h = r.hist.load();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        // Also to the console the program was started from: on a full disk the log file may
        // not take it.
        desktop::log_and_tell(fmt::format(
            "shutdown: not finished after {:.1f} s; ending now: {} accepted uplinks not taken "
            "in, {} readings not written to the history",
            took.count(), g ? g->uplinks_pending() : 0, h ? h->queued() : 0));
        finish(0);
    }).detach();
}

// What the stores could not write by the end of the stop, each as the store counted it.
struct Lost {
    std::size_t journal = 0, daily_log = 0, history = 0;
    std::size_t counters = 0;  // accepted uplinks whose frame counters reached no file
};

}  // namespace

void shutdown(Site& s) {
    Running& r = s.running;
    if (r.stopping.exchange(true)) wait_for_exit();
    core::logf("{} Exit Tollamere requested",
               core::local_time_text(core::SystemClock::instance().now()));
    ExitOrder order(exit_net());
    start_exit_net(r, order.net_s());
    // What the stop still has to take in and write, so a slow exit can be told from a stuck one.
    if (const auto* g = r.gw.load(); g && g->uplinks_pending() > 0)
        core::logf("shutdown: {} accepted uplinks to take in before the gateway service stops",
                   g->uplinks_pending());
    // The gateway service first: its network server hands every uplink it accepted to the
    // reading store, then saves its signal history and sessions.
    Lost lost;
    order.add("gateway service", [&r, &lost] {
        if (auto* g = r.gw.load()) {
            g->stop();
            lost.counters = g->counters_not_saved();
        }
    });
    // What the journal and the daily log hold while their disk was full gets one more try
    // once every uplink is in; what the disk still refuses is counted in the log (and lost).
    order.add("held journal and daily-log lines", [&r, &lost] {
        if (auto* j = r.journal.load()) lost.journal = j->write_held_now();
        if (auto* st = r.store.load()) lost.daily_log = st->daily_log().write_held_now();
    });
    order.add("Modbus server", [&r] {
        if (auto* m = r.mb.load()) m->stop();
    });
    order.add("report scheduler", [&r] {
        if (auto* p = r.reports.load()) p->request_stop();
    });
    order.add("web server", [&r] {
        if (auto* w = r.web.load()) w->stop();
    });
    // The documents the disk refused (each service's last save among them) get one more try
    // once the services that save them have stopped; a file that still refuses keeps the
    // document it held before, and the log and the console name it.
    order.add("state files not yet saved", [] {
        const std::vector<std::string> left = core::write_failed_saves();
        if (left.empty()) return;
        std::string names;
        for (const auto& n : left)
            names += (names.empty() ? "" : ", ") + n;
        desktop::log_and_tell(fmt::format(
            "shutdown: not saved at this stop (the disk refused them): {}; each keeps its last "
            "saved document",
            names));
    });
    // Last: readings already received must not be lost at exit. The writer gets what is left of
    // the net (less the pause below), and more while it still writes (a slower machine); once it
    // stalls for a window it stops and says how many it left.
    // A writer that cannot write (a full disk) makes one last attempt instead: waiting for a
    // disk that was full a moment ago only spends the net.
    order.add("history writer", [&r, &order, &lost] {
        if (auto* h = r.hist.load()) {
            // In short waits, so that a disk that fills meanwhile ends the wait too.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration<double>(std::max(0.5, order.left_s() - 0.8));
            bool done = false;
            while (!h->failing() && !(done = h->flush(0.5)) &&
                   std::chrono::steady_clock::now() < until) {
            }
            if (!done && !h->failing())
                wait_while_work_falls([h] { return h->failing() ? 0 : h->queued(); },
                                      kExitWorkWindowS);
            lost.history = h->shutdown(
                h->failing() ? std::max(0.5, std::min(5.0, order.left_s() - 0.8)) : 0.5);
            core::log_line("shutdown: history writer stopped");
        }
    });
    order.run([](std::string_view line) { core::log_line(line); });
    // Each store has said what it lost in the log; the console hears it too, since the log
    // file may be on the disk that could not take it.
    if (lost.journal + lost.daily_log + lost.history + lost.counters > 0)
        desktop::log_and_tell(fmt::format(
            "shutdown: lost at this stop (not written): {} uplink journal records, {} daily-log "
            "rows, {} history readings; the frame counters of {} accepted uplinks",
            lost.journal, lost.daily_log, lost.history, lost.counters));
    if (auto* d = r.desk.load()) {
        d->close_windows();
        d->stop_tray();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finish(0);
}

}  // namespace tollamere::app
