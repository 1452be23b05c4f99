// The register map: clamp, the description tables and the CSV download's text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/csv.h"
#include "modbus/regmap.h"

namespace {

namespace mb = tollamere::modbus;
namespace reg = tollamere::registry;
using mb::NOVAL;

TEST(Clamp, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        reg::Value v;
        double scale;
        std::int16_t want;
    };
    // The value is multiplied by the scale, rounded with halves to even (2.5 gives 2, 3.5 gives 4)
    // and held within -32767 to 32767. The low limit keeps -32768 out of reach of real values.
    // Infinities count as no value, but 1e300 times 1000 is still finite and so gives 32767. Text
    // is accepted as a decimal number with spaces around it, not as hex or "nan".
    const std::vector<Case> cases = {
        {reg::Value::null(), 1, NOVAL},
        {reg::Value::text("abc"), 1, NOVAL},
        {reg::Value::text("0x10"), 1, NOVAL},
        {reg::Value::text("nan"), 1, NOVAL},
        {reg::Value::real(std::nan("")), 1, NOVAL},
        {reg::Value::real(inf), 1, NOVAL},
        {reg::Value::real(-inf), 10, NOVAL},
        {reg::Value::real(72.44), 10, 724},
        {reg::Value::real(2.5), 1, 2},
        {reg::Value::real(3.5), 1, 4},
        {reg::Value::real(-2.5), 1, -2},
        {reg::Value::real(212.5), 1, 212},
        {reg::Value::text(" 12.5 "), 10, 125},
        {reg::Value::integer(40000), 1, 32767},
        {reg::Value::integer(-40000), 1, -32767},
        {reg::Value::real(-32767.6), 1, -32767},
        {reg::Value::real(1e300), 1000, 32767},
    };
    for (const auto& k : cases)
        EXPECT_EQ(mb::clamp(k.v, k.scale), k.want) << k.v.to_json().dump() << " x" << k.scale;
}

TEST(RegisterMap, AddressingAndTables) {
    EXPECT_EQ(mb::slot_base(1), 10);
    // Slot 250 starts at 10 + 249 * 20 = 4990 and ends at 5009, so TOP is one past the last
    // register.
    EXPECT_EQ(mb::slot_base(250) + mb::BLOCK - 1, 5009);
    EXPECT_EQ(mb::TOP, 5010);
    ASSERT_EQ(mb::LAYOUT.size(), 5u);
    const std::vector<std::string> kinds = {"temp", "corr_q", "corr_er", "corr_node", "gas"};
    for (std::size_t i = 0; i < mb::LAYOUT.size(); ++i) {
        EXPECT_EQ(reg::kind_text(mb::LAYOUT[i].first), kinds[i]);
        // A row's position fixes its register: index 0 is register 8. Code that picks rows by
        // index relies on this.
        for (std::size_t r = 0; r < 12; ++r)
            EXPECT_EQ(mb::LAYOUT[i].second[r].reg, static_cast<int>(8 + r));
    }
    for (std::size_t r = 0; r < mb::COMMON.size(); ++r)
        EXPECT_EQ(mb::COMMON[r].reg, static_cast<int>(r));
    // Bit 3 of the status register is reserved and not listed.
    EXPECT_EQ(mb::HEADER[3].desc,
              "bit 0 running \u00b7 1 gateway/network server receiving \u00b7 2 MQTT connected "
              "\u00b7 4 demo data");
    // The node's class register says what it holds while nothing is known yet.
    EXPECT_NE(std::string(mb::layout_of(reg::SensorKind::corr_node)[0].desc).find("-32768 not yet"),
              std::string::npos);
    const auto j = mb::layout_json();
    EXPECT_EQ(j["types"].size(), 5u);
    // Index 7 is register 8 + 7 = 15; unused registers are listed as spare instead of being left
    // out.
    EXPECT_EQ(j["types"]["corr_er"][7], (tollamere::core::Json::array({15, "Spare", ""})));
}

TEST(RegisterMapCsv, RowsForTheSlotsInSlotOrder) {
    // Knows just one of the three sensors, and its name holds a comma and quotes to exercise the
    // CSV quoting.
    const auto kind = [](const std::string& n) -> std::optional<reg::SensorKind> {
        if (n == "Node, \"east\"") return reg::SensorKind::corr_node;
        return std::nullopt;
    };
    const std::string text = mb::map_csv({{"B", 5}, {"Node, \"east\"", 1}, {"gone", 2}}, kind);
    const auto rows = tollamere::core::csv_parse(text);
    // One title row, ten header registers and twenty for each of three slots: 71 rows.
    ASSERT_EQ(rows.size(), 1u + 10 + 3 * 20);
    EXPECT_EQ(rows[0], (tollamere::core::CsvRow{"Register (4xxxx)", "Address (0-based)", "Slot",
                                                "Sensor", "Item", "Units / meaning"}));
    // The title row shifts everything by one, so row 3 is address 2, and the first column is 40001
    // plus the address.
    EXPECT_EQ(rows[3], (tollamere::core::CsvRow{
                           "40003", "2", "", "Header", "Heartbeat",
                           "adds 1 every second (0 - 32767, then 0) - use it as the PLC watchdog"}));
    EXPECT_EQ(rows[11], (tollamere::core::CsvRow{"40011", "10", "1", "Node, \"east\"",
                                                 "Status bits", std::string(mb::COMMON[0].desc)}));
    EXPECT_EQ(rows[11 + 8][4], "Class / level");          // the node's own rows
    EXPECT_EQ(rows[31 + 8][4], "Probe 1 temperature");    // unknown sensor: temperature rows
    // Slot 5 starts at address 10 + 4 * 20 = 90, which is 40091, and its last row is 109.
    EXPECT_EQ(rows[51][0], "40091");                      // slot 5 follows slot 2, no 3 or 4
    EXPECT_EQ(rows.back()[1], "109");
    // Quoting and line ends as the CSV rules say.
    EXPECT_NE(text.find("\r\n40011,10,1,\"Node, \"\"east\"\"\",Status bits,"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // An empty kind lookup is accepted, here with no slots and below with one. No slots leaves the
    // title and the ten header rows.
    EXPECT_EQ(tollamere::core::csv_parse(mb::map_csv({}, {})).size(), 11u);
    const auto last = tollamere::core::csv_parse(mb::map_csv({{"x", 250}}, {}));
    EXPECT_EQ(last.back()[0], "45010");
    EXPECT_EQ(last.back()[1], "5009");
}

}  // namespace
