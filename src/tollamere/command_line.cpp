/*
 * Arguments are read in one pass into a plain record, and the other functions derive the web
 * address and the sensor count from it. Parsing reports no errors: what it does not recognise
 * leaves the record unchanged, and limits such as the sensor maximum are applied only later.
 */
#include "tollamere/command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/app_context.h"

namespace tollamere::app {

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    bool open_seen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--open" && !open_seen) {
            open_seen = true;
            // The fragment is copied but not skipped, so the next pass still reads it as an
            // option: "--open --demo" sets the fragment to "--demo" and also turns the demo on.
            if (i + 1 < args.size()) cl.open_fragment = args[i + 1];
        } else if (a == "--no-browser") {
            cl.no_browser = true;
        } else if (a == "--log") {
            cl.log = true;
        } else if (a == "--help") {
            cl.help = true;
        } else if (a == "--version") {
            cl.version = true;
        } else if (a == "--demo" && !cl.demo) {
            cl.demo = true;
            if (i + 1 < args.size()) {
                const std::string& n = args[i + 1];
                // The digit test keeps out a minus sign, which from_chars would accept, and the
                // empty check is needed because all_of is true for an empty string.
                const bool digits = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
                    return c >= '0' && c <= '9';
                });
                if (digits) {
                    long long v = 0;
                    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
                    // On overflow from_chars leaves `v` at 0, so the largest value is put in its
                    // place; demo_sensors then brings it down to the maximum.
                    cl.demo_count = ec == std::errc::result_out_of_range
                                        ? std::numeric_limits<long long>::max()
                                        : v;
                }
            }
        }
    }
    return cl;
}

namespace {

std::string version_name() {
    return std::string(core::APP_NAME) + " " + std::string(core::VERSION);
}

}  // namespace

std::string help_text() {
    return version_name() +
           " - watches a site of LoRaWAN sensors and serves its dashboard.\n"
           "\n"
           "usage: tollamere [--demo [N]] [--open FRAGMENT] [--no-browser] [--log]\n"
           "\n"
           "  --demo [N]        simulate a site of N sensors (default 60, at most max_sensors)\n"
           "                    instead of live intake; the demo keeps its own files\n"
           "  --open FRAGMENT   open the dashboard at /#FRAGMENT\n"
           "  --no-browser      do not open the dashboard at start; a second start then\n"
           "                    only says that one is running\n"
           "  --log             write the program's output to logs/tollamere.log even when\n"
           "                    it runs in a terminal\n"
           "  --help            print this and end\n"
           "  --version         print the version and end\n"
           "\n"
           "The data folder is TOLLAMERE_DATA, else the folder in datadir.txt beside the\n"
           "program, else the program's own folder; settings.ini there sets the web port.\n";
}

std::string version_text() {
    return version_name() + "\n";
}

std::string dashboard_url(int port, const CommandLine& cl) {
    std::string url = "http://localhost:" + std::to_string(port);
    if (cl.open_fragment) url += "/#" + *cl.open_fragment;
    return url;
}

// With a maximum of 200, a count of 500 gives 200 and no count gives 60.
long long demo_sensors(const CommandLine& cl, long long max_sensors) {
    return std::min(cl.demo_count.value_or(DEFAULT_DEMO_SENSORS), max_sensors);
}

}  // namespace tollamere::app
