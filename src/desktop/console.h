// Where the program's log goes. A program started by a service manager, from a desktop launcher
// or with its output piped has nobody reading its console, so its lines go to "tollamere.log" in
// the data folder's "logs" folder instead. The composition root calls quiet_console first thing
// at start-up, before the settings are read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tollamere::desktop {

// Whether the output goes to the log file: when standard output or standard error is missing or
// not a terminal, or when one argument is exactly "--log" (case counts, no attached value).
bool should_redirect(bool stdout_is_terminal, bool stderr_is_terminal,
                     const std::vector<std::string>& args);

// The log file: data/"logs"/"tollamere.log".
std::filesystem::path log_file_path(const std::filesystem::path& data);

// When should_redirect holds for this process, creates data/"logs" and makes "tollamere.log"
// there (opened for appending, created when missing) both the standard output and the standard
// error, line-buffered. Nothing is written to the file here. Throws std::system_error when the
// folder cannot be made or the file cannot be opened; output then stays where it was.
// Returns whether the output was redirected. The standard error it had before is kept open for
// log_and_tell. From then on the log's lines look, at most once a second, whether the file is
// still at its path, and make it again there when it was removed or moved away.
bool quiet_console(const std::filesystem::path& data, const std::vector<std::string>& args);

// Logs `line` and, when quiet_console sent the output to the log file, writes it to the standard
// error the program was started with as well (unless that is the log file itself): for a start
// that ends at once, whose person or script would otherwise see nothing. Never throws.
void log_and_tell(std::string_view line);

}  // namespace tollamere::desktop
