/*
 * Sends each line to the installed sink, or to standard output with a newline when none is set.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace tollamere::core {
namespace {
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}
LogSink g_sink = nullptr;  // guarded by log_mutex
void* g_sink_ctx = nullptr;
}  // namespace

void log_line(std::string_view line) {
    std::lock_guard lk(log_mutex());
    if (g_sink) {
        // The lock is still held here, so a sink must not call log_line or set_log_sink.
        g_sink(line, g_sink_ctx);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_log_sink(LogSink sink, void* ctx) {
    std::lock_guard lk(log_mutex());
    g_sink = sink;
    g_sink_ctx = ctx;
}

}  // namespace tollamere::core
