/*
 * Blocks the stop signals and passes them to a callback through sigwait; both halves share
 * stop_set, so what is blocked and what is awaited stay the same.
 */
#include "desktop/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

namespace tollamere::desktop {

namespace {
sigset_t stop_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    return s;
}
}  // namespace

void block_stop_signals() {
    const sigset_t s = stop_set();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void on_stop_signal(std::function<void(int)> on_stop) {
    // The thread never ends, so whatever on_stop captures must outlive it.
    std::thread([on_stop = std::move(on_stop)] {
        const sigset_t s = stop_set();
        for (;;) {
            int sig = 0;
            if (sigwait(&s, &sig) == 0) on_stop(sig);
        }
    }).detach();
}

}  // namespace tollamere::desktop
