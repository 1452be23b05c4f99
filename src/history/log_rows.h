// Reading the daily CSV logs back, for the one-time import into the database and for the live
// series that the charts draw from the logs beside memory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/csv.h"

namespace tollamere::history {

// Streams one daily log: its first non-blank row goes to `on_header`, every later non-blank row
// to `on_row`, a megabyte at a time. Returns "" when the whole file was read, otherwise why not
// ("cannot open the file", "read error"); rows handed over before a read error stay handed over.
std::string read_log_rows(const std::filesystem::path& path,
                          const std::function<void(const core::CsvRow&)>& on_header,
                          const std::function<void(const core::CsvRow&)>& on_row);

// A value cell as a number: empty, "None", unreadable or non-finite give none.
std::optional<double> log_number(const std::string& cell);

}  // namespace tollamere::history
