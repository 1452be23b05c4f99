// The command line and the addresses built from it. Options are whole arguments, only the
// first occurrence of each counts, and anything else is ignored:
//   --open <fragment>   open the dashboard at "/#" + fragment (taken as is, even "--demo")
//   --no-browser        do not open the dashboard; a second start then asks nothing of the first
//   --demo [N]          demo site of N sensors (N: digits only, else 60)
//   --log               the log goes to the log file even with a console (read by quiet_console)
//   --help, --version   print the options or the version and end, starting nothing
// Pure functions; used by main.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tollamere::app {

inline constexpr long long DEFAULT_DEMO_SENSORS = 60;

struct CommandLine {
    std::optional<std::string> open_fragment;  // the argument after the first --open
    bool no_browser = false;
    bool demo = false;
    // The sensor count after the first --demo; nullopt when none is given or it is not all
    // digits. A count too long for the type is the largest value (more than any capacity).
    std::optional<long long> demo_count;
    bool log = false;
    bool help = false;     // --help anywhere: print help_text() and end
    bool version = false;  // --version anywhere: print version_text() and end
};

// What --help prints: how to start the program and its options (the README's table), ending
// in a line break.
std::string help_text();
// What --version prints: "Tollamere <version>" and a line break.
std::string version_text();

// `args` without the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "http://localhost:<port>", then "/#" + the --open fragment when there is one.
std::string dashboard_url(int port, const CommandLine& cl);

// The demo site's sensor count: the given count or 60, never more than `max_sensors`.
long long demo_sensors(const CommandLine& cl, long long max_sensors);

}  // namespace tollamere::app
