// Site-wide settings read once at start from "settings.ini" in the data folder.
// After load_settings returns, the values are read by every thread without a lock; only the
// dashboard view changes at run time (set_view, kept in AppContext) and demo mode replaces
// `limits` before any reader starts.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ini.h"
#include "core/json_text.h"

namespace tollamere::core {

inline constexpr int DAY = 86400;

// ISA-71.04 severity class names and ER level names; class and level settings hold an index.
inline constexpr std::array<std::string_view, 4> CLASSES = {"G1", "G2", "G3", "GX"};
inline constexpr std::array<std::string_view, 4> ER_LEVELS = {"Low", "Moderate", "High", "Severe"};

// A limit or setpoint that may be absent ("none" in the file, null in JSON).
using OptNum = std::optional<double>;

struct LimitEntry {
    std::string pattern;  // the key exactly as written
    OptNum low_f;
    OptNum high_f;
};

struct GasPair {
    std::string gas;  // h2s, cl2, clo2, nh3, co, o2, lel
    OptNum a1;
    OptNum a2;
    // The pair is written as whole numbers (the built-in 10, 15 of h2s), so its texts show no
    // decimals; the file's values are fractions (5 reads as 5.0) like the built-in 0.5, 1.0.
    bool whole = false;
    // [A1, A2] as the API and the reports show it: whole numbers when the pair is written so,
    // null for a missing value.
    Json json() const;
};

struct ExposureLimit {
    std::string_view gas;
    OptNum twa;   // 8-hour time-weighted average limit, ppm
    OptNum stel;  // 15-minute short-term exposure limit, ppm
};

// Exposure limits are fixed beside the settings, not read from the file.
const std::vector<ExposureLimit>& gas_exposure();

struct Settings {
    // [mqtt]
    std::string mqtt_host = "nam1.cloud.thethings.network";
    int mqtt_port = 8883;
    bool mqtt_tls = true;
    std::string mqtt_user = "your-app-id@ttn";
    std::string mqtt_pass = "NNSXS.PASTE-YOUR-API-KEY-HERE";
    std::string mqtt_topic = "v3/+/devices/+/up";
    // Whether settings.ini has an [mqtt] section at all; false only when a read file lacks it.
    bool mqtt_section = true;
    // Why settings.ini exists but could not be read ("Permission denied"); "" when it was read
    // or is missing. The values are then the defaults, whatever the file says.
    std::string file_error;
    // [app]
    int web_port = 8080;
    bool show_fahrenheit = true;
    int max_sensors = 1000;
    double offline_after_missed = 3;  // never null: "none" is refused for this key
    OptNum high_alarm_f = 95.0;
    OptNum low_alarm_f = 35.0;
    std::string log_dir = "logs";
    std::string admin_pin;
    std::string view = "window";  // "window" or "browser"
    bool keep_awake = true;
    // The maker's web domain the weather requests name in their User-Agent.
    std::string maker_domain = "kettleby-diraderuro.example";
    // [limits]
    std::vector<LimitEntry> limits;
    // [corrosion]
    int corr_alarm_class = 2;  // index into CLASSES (G3)
    int corr_warn_class = 1;   // G2
    std::vector<double> er_thresholds = {10, 40, 80};
    int er_alarm_level = 2;  // index into ER_LEVELS (High)
    // [gas], in this order
    std::vector<GasPair> gas_setpoints = {
        {"h2s", 10, 15, true}, {"cl2", 0.5, 1.0},   {"clo2", 0.1, 0.3},  {"nh3", 25, 35, true},
        {"co", 35, 200, true}, {"o2", 19.5, 23.5}, {"lel", 10, 20, true},
    };

    // The (A1, A2) pair of a gas, or nullptr for a gas that has none.
    const GasPair* setpoints_for(std::string_view gas) const;
};

// SettingsError (a settings file that cannot be used) is declared with the INI reader.

// Reads "settings.ini" from `data_dir` over the defaults. A missing file gives the defaults; a file
// that exists but cannot be opened reads as empty, with the reason in `file_error`. Throws SettingsError for an invalid file.
// Lines about values that were refused but defaulted go through log_line.
Settings load_settings(const std::filesystem::path& data_dir);

// Reads settings from INI text (what load_settings does after reading the file).
Settings parse_settings(std::string_view ini_text);

// The view word for `v`: "browser" when v is exactly "browser", else "window".
std::string view_word(std::string_view v);

// Rewrites the open_in line of data_dir/"settings.ini" for `view` (already a view word), through a
// temporary file and an atomic rename, under a process-wide lock. Throws std::runtime_error when
// the file cannot be read or written.
void write_view_setting(const std::filesystem::path& data_dir, std::string_view view);

// The text transformation of write_view_setting (line breaks normalised to LF).
std::string rewrite_open_in(std::string_view ini_text, std::string_view view);

}  // namespace tollamere::core
