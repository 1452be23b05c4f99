// Reading a whole file into memory: the one reader for settings.ini, the JSON state files and
// the dashboard's files. Only regular files are read (a FIFO or device at the path would
// otherwise block or never end).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tollamere::core {

struct FileRead {
    std::string text;
    bool missing = false;  // no file at the path
    std::string error;     // the system's reason when the file exists but could not be read
    bool ok() const { return !missing && error.empty(); }
};

// The whole content of `path`. On failure errno is left at the system's reason (EINVAL for a
// path that is no regular file).
FileRead read_file(const std::filesystem::path& path);

// The whole content of `path`, or nullopt when it is missing or cannot be read (errno as above).
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace tollamere::core
