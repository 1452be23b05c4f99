// The program's log: one plain-English line per event on standard output (which the desktop
// layer may have redirected to "tollamere.log"). Every component prints through log_line so
// lines from many threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tollamere::core {

// Writes `line` and a line break to standard output and flushes it, under one process-wide lock.
void log_line(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture what would be printed: while a sink is set, lines go to it instead.
using LogSink = void (*)(std::string_view line, void* ctx);
void set_log_sink(LogSink sink, void* ctx);

}  // namespace tollamere::core
