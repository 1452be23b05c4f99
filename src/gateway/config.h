// The gateway configuration as the gateway service reads it: "gateway.json" in the data folder,
// laid over the defaults. The whole document is kept as it was (keys this program does not know
// included) so a save writes back what it read; beside it, the typed view the hot paths use (the
// sensors with their names, models and keys, the network server's settings). Checking and editing
// a posted configuration is the configuration check's job; this reader only has to never fail.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "gateway/clean.h"
#include "lorawan/net_server.h"

namespace tollamere::gateway {

inline constexpr std::string_view CONFIG_FILE = "gateway.json";

// One configured sensor (a member of "sensors"); fields of the wrong type read as absent.
struct SensorConf {
    std::string name;
    bool enabled = true;  // missing counts as true
    std::string model;
    std::string activation = "otaa";
    core::Json keys = core::Json::object();  // text values only
    std::string dev_eui_upper;               // keys.dev_eui in upper case, "" when none
    core::Json sp = core::Json::array();     // entered setpoints, [] when none
    bool use_sensor_limits = false;
    std::string location;
    std::optional<std::int64_t> start, dev_index;
    std::optional<double> interval_s, interval_set, backup_req;
};

struct Config {
    core::Json doc;  // the whole document, defaults filled in
    bool enabled = false;
    std::string source = "simulate";
    lorawan::NetServerConfig lorawan;
    std::vector<SensorConf> sensors;
    // The device list the network server works from: every enabled sensor, in configured order,
    // built once per configuration so each frame costs nothing to look it up.
    lorawan::DeviceList devices;
    // Set when "gateway.json" failed the configuration check at start: the sentence that says
    // why. Such a configuration keeps the file's document (nothing is written back) but the
    // service stays off until the user saves checked settings.
    std::string refused;
    // With `refused`: the file could not be read at all (it is left as it is, and saves over
    // it are refused until a restart).
    bool unread = false;

    // The first sensor of that name (disabled ones count), or nullptr.
    const SensorConf* sensor(std::string_view name) const;
};
using ConfigPtr = std::shared_ptr<const Config>;

// The default configuration document.
core::Json default_config();
// The defaults with `doc`'s members laid over them (the "direct", "plc" and "lorawan" sections
// member by member). A `doc` that is no object gives the defaults.
core::Json merged_with_defaults(const core::Json& doc);
// The typed view of a document (merged first). Never throws.
ConfigPtr parse_config(const core::Json& doc);
// A gateway.json larger than this is set aside unread: the site's largest real configuration
// (1,000 sensors with their keys) is well under 1 MB.
inline constexpr std::size_t MAX_CONFIG_BYTES = 16u << 20;

// "gateway.json" in `data_dir` over the defaults; a missing file gives the defaults. A file that
// cannot be used (unreadable, not JSON, not a record, over MAX_CONFIG_BYTES) is set aside by the
// state-file reader and gives the defaults switched off, with `refused` saying why and under
// which name the file was kept. A document that fails the configuration check (a hand-edited
// file; more sensors than `max_sensors` too) comes back switched off with `refused` set; the
// file stays as it is. Never throws.
ConfigPtr load_config(const std::filesystem::path& data_dir,
                      std::size_t max_sensors = DEFAULT_MAX_SENSORS);
// Writes the document through a temporary file; throws when the save fails.
void save_config(const std::filesystem::path& data_dir, const core::Json& doc);

// A copy of the document for a viewer without the edit right: in every sensor's "keys", a key
// of 16 or 32 hexadecimal digits shows only its last four characters after asterisks, any other
// non-empty secret is masked whole.
core::Json masked(const core::Json& doc);

// The display name of a source key; "" for a key this program does not know.
std::string_view source_name(std::string_view source);

}  // namespace tollamere::gateway
