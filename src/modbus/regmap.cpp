/*
 * Describes the register table for people and turns readings into register values. The constant
 * tables give each row an offset, a name and a meaning; layout_json() hands them out as JSON, and
 * map_csv() adds each slot's base address to list concrete registers. On the value side,
 * number_of() extracts a number from a reading and clamp() scales, rounds and limits it to 16
 * bits, with NOVAL for whatever has no usable number. The tables are text only, so a changed row
 * must be matched by the code that fills that register.
 */
#include "modbus/regmap.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/csv.h"

namespace tollamere::modbus {

using registry::SensorKind;

// Offsets count from address 0, the start of the whole table, so row 2 is address 2 and appears in
// the CSV as register 40003.
const std::array<MapRow, 10> HEADER = {{
    {0, "Map version", "1"},
    {1, "Sensor slots in use", "highest slot number"},
    {2, "Heartbeat", "adds 1 every second (0 - 32767, then 0) - use it as the PLC watchdog"},
    {3, "Tollamere status bits",
     "bit 0 running \u00b7 1 gateway/network server receiving \u00b7 2 MQTT connected \u00b7 "
     "4 demo data"},
    {4, "Sensors in alarm", "count"},
    {5, "Sensors offline", "count"},
    {6, "Seconds since any sensor reported", "0 - 32767"},
    {7, "Sensors in warning", "count"},
    {8, "Spare", ""},
    {9, "Spare", ""},
}};

// The first eight registers of every slot, whatever the sensor type; offsets are relative to the
// slot's base. Status bits add up, so a sensor that has data and is online, with no other bit set,
// reads 1 + 2 = 3.
const std::array<MapRow, 8> COMMON = {{
    {0, "Status bits",
     "bit 0 has data \u00b7 1 online \u00b7 2 high alarm \u00b7 3 low alarm \u00b7 4 warning "
     "\u00b7 5 alarm in the sensor \u00b7 6 heard by gateway \u00b7 7 sensor setpoints known "
     "\u00b7 8 battery low"},
    {1, "Sensor type",
     "0 empty \u00b7 1 temperature \u00b7 2 Patinor-Q \u00b7 3 Patinor-ER \u00b7 4 Fumarel "
     "\u00b7 5 Patinor Wireless VM-GJ4"},
    {2, "State",
     "0 normal \u00b7 1 warning \u00b7 2 high alarm \u00b7 3 low alarm \u00b7 4 offline \u00b7 "
     "5 no data yet"},
    {3, "Minutes since last report", "0 - 32767"},
    {4, "Update counter", "adds 1 for every new reading (0 - 32767, then 0)"},
    {5, "Battery", "mV"},
    {6, "Signal RSSI", "dBm (-32768 when read through the HD67F25)"},
    {7, "Signal SNR", "dB \u00d7 10"},
}};

namespace {
// Shared by the three class rows of the corr_q layout, so their code lists cannot drift apart.
constexpr std::string_view CLASS_CODES = "0 G1 \u00b7 1 G2 \u00b7 2 G3 \u00b7 3 GX";
}

// Offsets 8 to 19 continue where COMMON stops, giving 20 described registers per slot. Each kind
// must supply exactly 12 rows, hence the Spare entries, which keep the blocks the same length. The
// temp entry has to stay first, because layout_of() falls back to it.
const std::array<std::pair<SensorKind, std::array<MapRow, 12>>, 5> LAYOUT = {{
    {SensorKind::temp,
     {{
         {8, "Probe 1 temperature", "\u00b0F \u00d7 10"},
         {9, "Probe 2 temperature", "\u00b0F \u00d7 10"},
         {10, "Probe 3 temperature", "\u00b0F \u00d7 10"},
         {11, "Probe 1 temperature", "\u00b0C \u00d7 10"},
         {12, "Probe 2 temperature", "\u00b0C \u00d7 10"},
         {13, "Probe 3 temperature", "\u00b0C \u00d7 10"},
         {14, "Humidity", "% RH \u00d7 10"},
         {15, "Probe 1 low limit", "\u00b0F \u00d7 10"},
         {16, "Probe 1 high limit", "\u00b0F \u00d7 10"},
         {17, "Probe 2 low limit", "\u00b0F \u00d7 10"},
         {18, "Probe 2 high limit", "\u00b0F \u00d7 10"},
         {19, "Spare", ""},
     }}},
    {SensorKind::corr_q,
     {{
         {8, "ISA-71.04 class", CLASS_CODES},
         {9, "Copper rate", "\u00c5 / 30 days"},
         {10, "Silver rate", "\u00c5 / 30 days"},
         {11, "Copper film", "\u00c5 total"},
         {12, "Silver film", "\u00c5 total"},
         {13, "Days on crystal", "days"},
         {14, "Temperature", "\u00b0F \u00d7 10"},
         {15, "Humidity", "% RH"},
         {16, "Crystal life left", "%"},
         {17, "Copper class", CLASS_CODES},
         {18, "Silver class", CLASS_CODES},
         {19, "Replace crystal", "1 = yes"},
     }}},
    {SensorKind::corr_er,
     {{
         {8, "Corrosion level", "0 Low \u00b7 1 Moderate \u00b7 2 High \u00b7 3 Severe"},
         {9, "Corrosion rate", "nm / 30 days \u00d7 10"},
         {10, "Metal loss", "nm (32767 max)"},
         {11, "Probe life left", "% \u00d7 10"},
         {12, "Temperature", "\u00b0F \u00d7 10"},
         {13, "Probe fault", "1 = fault"},
         {14, "Replace probe", "1 = yes"},
         {15, "Spare", ""},
         {16, "Spare", ""},
         {17, "Spare", ""},
         {18, "Spare", ""},
         {19, "Spare", ""},
     }}},
    {SensorKind::corr_node,
     {{
         // The register holds NOVAL while the class or level is not known yet.
         {8, "Class / level",
          "copper & silver: 0 G1 \u00b7 1 G2 \u00b7 2 G3 \u00b7 3 GX (ISA-71.04) \u00b7 zinc & "
          "steel: 0 Low \u00b7 1 Moderate \u00b7 2 High \u00b7 3 Severe \u00b7 -32768 not yet "
          "(needs 24 h)"},
         {9, "Cartridge",
          "0 none \u00b7 1 Cu 35 \u00b5m \u00b7 2 Cu 12 \u00b5m \u00b7 3 Ag 12.5 \u00b5m \u00b7 4 "
          "Zn 25 \u00b5m \u00b7 5 steel 25 \u00b5m \u00b7 6 Cu crystal (QCM) \u00b7 7 Ag crystal "
          "(QCM) \u00b7 15 unknown"},
         {10, "Reactivity", "\u00c5 / 30 days (equivalent film)"},
         {11, "Metal loss rate", "nm / 30 days \u00d7 10"},
         {12, "Metal lost since install", "nm (32767 max)"},
         {13, "Cartridge life used", "%"},
         {14, "Room temperature", "\u00b0F \u00d7 10"},
         {15, "Room humidity", "% RH \u00d7 10"},
         {16, "Cartridge temperature", "\u00b0F \u00d7 10"},
         {17, "Node status flags",
          "bit 0 cartridge present \u00b7 1 rate valid \u00b7 2 temp fit locked \u00b7 3 ADC "
          "fault \u00b7 4 room sensor fault \u00b7 5 battery low \u00b7 6 new baseline \u00b7 7 "
          "restarted"},
         {18, "Replace cartridge", "1 = yes (85 % or more used)"},
         {19, "Measurement", "0 none \u00b7 1 ISA class (Cu/Ag) \u00b7 2 ER level (Zn/steel)"},
     }}},
    {SensorKind::gas,
     {{
         {8, "Gas alarm level", "0 normal \u00b7 1 A1 warning \u00b7 2 A2 alarm"},
         {9, "H\u2082S", "ppm \u00d7 10"},
         {10, "Cl\u2082", "ppm \u00d7 100"},
         {11, "ClO\u2082", "ppm \u00d7 100"},
         {12, "NH\u2083", "ppm \u00d7 10"},
         {13, "CO", "ppm"},
         {14, "O\u2082", "% vol \u00d7 10"},
         {15, "LEL", "% LEL \u00d7 10"},
         {16, "Sensor fault", "1 = fault"},
         {17, "Calibration due", "1 = yes"},
         {18, "Spare", ""},
         {19, "Spare", ""},
     }}},
}};

// The loop binds by reference, so the result refers to the constant table itself and stays valid
// after the return. A kind without an entry gets the first layout instead of an error.
const std::array<MapRow, 12>& layout_of(SensorKind k) {
    for (const auto& [kind, rows] : LAYOUT)
        if (kind == k) return rows;
    return LAYOUT[0].second;
}

namespace {
// A template because the three tables are arrays of different lengths. A row becomes a
// three-element array, for example [13, "CO", "ppm"].
template <typename Rows>
core::Json rows_json(const Rows& rows) {
    core::Json out = core::Json::array();
    for (const MapRow& r : rows)
        out.push_back(core::Json::array({r.reg, std::string(r.name), std::string(r.desc)}));
    return out;
}
}  // namespace

// Types are keyed by the text from kind_text(), so a reader can look up a sensor's rows by its
// kind; header and common rows stand apart because they do not depend on it.
core::Json layout_json() {
    core::Json types = core::Json::object();
    for (const auto& [kind, rows] : LAYOUT)
        types[std::string(registry::kind_text(kind))] = rows_json(rows);
    return core::Json{{"header", rows_json(HEADER)}, {"common", rows_json(COMMON)},
                      {"types", std::move(types)}};
}

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, so halves do not drift upwards as a
// group.
double round_half_even(double x) {
    // nearbyint rounds in the current mode; the program never leaves round-to-nearest (even).
    return std::nearbyint(x);
}

// Scaling comes before rounding, so the decimals the register can carry survive: 72.46 at scale 10
// is 724.6 and is stored as 725. Values out of range stick at the limit instead of wrapping: 4000
// at scale 10 would be 40000 and is stored as 32767.
std::int16_t clamp(std::optional<double> v, double scale) {
    if (!v) return NOVAL;
    const double x = round_half_even(*v * scale);
    // Must come before the comparisons: NaN fails both of them and would reach the cast, where
    // converting it to an integer is undefined.
    if (!std::isfinite(x)) return NOVAL;
    if (x > 32767) return 32767;
    // Stopping at -32767 leaves -32768 unused by real readings, so it keeps its meaning of no
    // value yet in the layout text.
    if (x < -32767) return -32767;
    return static_cast<std::int16_t>(x);
}

// Accepts a numeric value or text that is wholly a decimal number; every other value type gives
// nullopt, which clamp() turns into NOVAL.
std::optional<double> number_of(const registry::Value& v) {
    if (v.is_number()) return v.number();
    if (v.type() != registry::ValueType::text) return std::nullopt;
    // A decimal number with blanks around it; anything else is no number.
    std::string s(v.as_text());
    // Trims both ends, so " 21.5\r\n" is read as 21.5, while text of blanks alone counts as no
    // number. A blank inside the text is rejected by the character check below.
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = s.find_last_not_of(" \t\r\n");
    s = s.substr(first, last - first + 1);
    // strtod also reads hex and "inf"/"nan"; a decimal number has neither.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
              c == 'e' || c == 'E'))
            return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod() stops at the first character it cannot use, so the whole text must have been
    // consumed: "1.2.3" and a lone "-" fail here. An exponent too large, as in "1e999", passes as
    // infinity and becomes NOVAL in clamp().
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
}

// A missing key and a value that is no number give the same nullopt; callers cannot tell them
// apart.
std::optional<double> number_of(const registry::ReadingValues& vals, std::string_view key) {
    const auto v = vals.find(key);
    return v ? number_of(*v) : std::nullopt;
}

std::int16_t clamp(const registry::Value& v, double scale) {
    return clamp(number_of(v), scale);
}

std::int16_t clamp(const registry::ReadingValues& vals, std::string_view key, double scale) {
    return clamp(number_of(vals, key), scale);
}

// Lists the header once, then 20 rows for each assigned slot. The kind callback may be empty or
// may not know a name; such a slot is still listed, with the temperature layout.
std::string map_csv(const std::vector<std::pair<std::string, int>>& slots,
                    const std::function<std::optional<SensorKind>(const std::string&)>& kind) {
    std::string out = core::csv_row({"Register (4xxxx)", "Address (0-based)", "Slot", "Sensor",
                                     "Item", "Units / meaning"});
    // Register numbers start at 40001 while addresses start at 0, so address 6 is register 40007.
    for (const MapRow& r : HEADER)
        out += core::csv_row({std::to_string(40001 + r.reg), std::to_string(r.reg), "", "Header",
                              std::string(r.name), std::string(r.desc)});
    // Sorts a copy, since the caller's list is const and follows assignment order, not slot order.
    // The stable sort keeps entries with an equal slot number in their given order.
    auto ordered = slots;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& entry : ordered) {
        const auto& name = entry.first;
        const auto& slot = entry.second;
        const int base = slot_base(slot);
        const auto k = kind ? kind(name) : std::nullopt;
        // Adds the slot's base to the row offset: with a base of 30, offset 8 is address 38 and
        // register 40039. Only the sensor name goes through spreadsheet_text(); the other cells
        // are numbers or fixed table text.
        auto row = [&](const MapRow& r) {
            out += core::csv_row({std::to_string(40001 + base + r.reg), std::to_string(base + r.reg),
                                  std::to_string(slot), core::spreadsheet_text(name),
                                  std::string(r.name),
                                  std::string(r.desc)});
        };
        for (const MapRow& r : COMMON)
            row(r);
        for (const MapRow& r : layout_of(k.value_or(SensorKind::temp)))
            row(r);
    }
    return out;
}

}  // namespace tollamere::modbus
