// Stopping by signal: a gateway box is stopped by its service manager (SIGTERM), a console run
// by Ctrl-C (SIGINT). Both are blocked in every thread and taken by one waiting thread, so the
// stop action runs as ordinary code (it may lock, log and join) rather than in a handler.
// The composition root calls block_stop_signals before it starts any thread.
#pragma once

#include <functional>

namespace tollamere::desktop {

// Blocks SIGTERM and SIGINT in the calling thread (threads started later inherit the mask) and
// ignores SIGPIPE, so a client that goes away never ends the process.
void block_stop_signals();

// Starts the thread that waits for SIGTERM or SIGINT and calls `on_stop` with the signal's
// number for each one that arrives.
void on_stop_signal(std::function<void(int)> on_stop);

}  // namespace tollamere::desktop
