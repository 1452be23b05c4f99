// The health report of the machine the program runs on, for commissioning a gateway box (a
// Raspberry Pi running the built-in network server): host, system, this run's boot id, clock,
// uptime, processor temperature, free space of the data folder's disk, memory and load. Read
// anew from the kernel's files on every call; a file that is missing or unreadable leaves its
// value null (or its keys out), so the report always answers. Called on request threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tollamere::gateway {

// Where the report reads from; tests point it at files of their own.
struct BoxSources {
    std::filesystem::path uptime = "/proc/uptime";
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path loadavg = "/proc/loadavg";
    std::filesystem::path thermal = "/sys/class/thermal/thermal_zone0/temp";
    std::filesystem::path data_dir;  // the disk figures are of the file system holding it
};

// The whole text of a kernel file with white space trimmed at both ends; none when it cannot
// be read.
std::optional<std::string> read_trimmed(const std::filesystem::path& p);

// "host", "platform", "boot_id", "time_utc", "uptime_s", "cpu_temp_c", then "disk_free_mb" and
// "disk_total_mb" (both or neither), "mem_free_mb" and "mem_total_mb" (both or neither), "load".
// A first field of /proc/uptime or /proc/loadavg that is not a number reads as null.
core::Json box_health(const BoxSources& src, double now, const std::string& boot);

}  // namespace tollamere::gateway
