// The daily CSV log: file names, the row format (checked against Python's csv module and str()),
// the header rule, and appends from many threads.
#include "registry/csv_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "core/app_context.h"
#include "core/csv.h"
#include "core/json_text.h"
#include "core/time_text.h"
#include "test_util.h"

namespace reg = tollamere::registry;
using reg::ReadingValues;
using reg::Value;
using tollamere::core::Json;

namespace {

// 2023-11-14 16:13:20 in America/Chicago (the tests' zone).
constexpr double T0 = 1'700'000'000.0;

// Each test gets its own scratch folder, so no log file exists until the test makes one, and the
// header rule can be checked from a clean start.
class CsvLogTest : public ::testing::Test {
protected:
    void SetUp() override { ctx.data = tmtest::scratch_dir(); }
    tollamere::core::AppContext ctx;
};

// Holds the arguments of one write_log call, so that the same reading can go both to the log and
// to the Python script that builds the expected file.
struct Written {
    double ts;
    std::string name;
    reg::SensorKind kind;
    ReadingValues vals;
    Value rssi, snr;
    std::optional<std::int64_t> fcnt;
};

Json value_json(const Value& v) {
    return v.to_json();
}

}  // namespace

TEST_F(CsvLogTest, PathIsTheLocalDayOfTheReading) {
    EXPECT_EQ(reg::log_path(ctx, T0), ctx.data / "logs" / "tollamere_2023-11-14.csv");
    // 23:59:59.7 local time belongs to that day.
    auto late = *tollamere::core::parse_local_time("2023-11-14 23:59:59") + 0.7;
    // The fraction is cut, not rounded: rounding 59.7 seconds up would file this reading under the
    // next day. Adding 0.3 reaches midnight, where the next file starts.
    EXPECT_EQ(reg::log_path(ctx, late).filename(), "tollamere_2023-11-14.csv");
    EXPECT_EQ(reg::log_path(ctx, late + 0.3).filename(), "tollamere_2023-11-15.csv");
    // A configured log folder is used as it is, with no "logs" below it.
    ctx.settings.log_dir = "/var/somewhere/else";
    EXPECT_EQ(reg::log_path(ctx, T0), "/var/somewhere/else/tollamere_2023-11-14.csv");
}

// Rows built by write_log must be byte for byte what Python's csv.writer makes of the same
// reading with str() of each value and the local time text.
TEST_F(CsvLogTest, RowsMatchPythonCsvAndStr) {
    // Each reading is written by write_log and also dumped to spec.json, from which the script
    // builds the files. The readings cover what tends to differ between the two: quoting, number
    // texts, empty cells and local time.
    std::vector<Written> rows;
    {
        ReadingValues::Builder b;
        // A value set to null and a value never set must both end up as an empty cell.
        b.set_real("temp_f", 71.6).set_real("hum", 45.0).set_null("battery_v").set_null("probe_f");
        b.set_null("probe3_f").flags_here();
        rows.push_back({T0, "plain", reg::SensorKind::temp, b.build(), Value::integer(-97),
                        Value::real(7.25), 12});
    }
    {
        ReadingValues::Builder b;
        // The real 0.0 must be written as "0.0" and the integer 0 as "0", so the type of each
        // value matters, not just its amount.
        b.set_real("h2s", 0.0).set_int("co", 0).set_real("o2", 20.9).set_real("battery_v", 3.05);
        b.add_flag("cal_due").add_flag("fault");
        // The comma and quotes force a quoted field with doubled quotes. The 0.9 seconds must
        // vanish from the time text, and negative zero keeps its sign as "-0.0".
        rows.push_back({T0 + 0.9, "gas, \"north\" \u00E9", reg::SensorKind::gas, b.build(),
                        Value::real(-101.5), Value::real(-0.0), std::nullopt});
    }
    {
        ReadingValues::Builder b;
        // Python writes these reals as 1e-05 and 1e+16, and the sum two lines down as
        // 0.30000000000000004; the log has to switch to exponents at the same points and keep
        // every digit.
        b.set_int("cu_A", 120).set_real("cu_rate", 1e-05).set_real("life", 1e16);
        b.set_real("temp_f", -7.5).set_real("rh", 0.1 + 0.2).flags_here().add_flag("stored");
        // One second short of a day later, this lands in the file for 2023-11-15. The line break
        // in the name must be quoted, so the row spans two lines of text.
        rows.push_back({T0 + 86399, "line\nbreak", reg::SensorKind::corr_q, b.build(),
                        Value::null(), Value::null(), std::nullopt});
    }
    {
        ReadingValues::Builder b;
        b.set_real("temp_f", 68.0).set_real("days", 123456789.123);
        // The frame count is 2 to the power 32, one more than 32 unsigned bits can hold.
        rows.push_back({T0 + 2, "n", reg::SensorKind::corr_node, b.build(), Value::null(),
                        Value::integer(9), 4294967296LL});
    }
    Json spec = Json::array();
    for (const auto& r : rows) {
        reg::write_log(ctx, r.ts, r.name, r.kind, r.vals, r.rssi, r.snr, r.fcnt);
        // Integers and reals must stay distinct through the JSON, or str() in the script would
        // give "0" where the log has "0.0".
        Json vals = r.vals.to_json();
        spec.push_back({{"ts", r.ts},
                        {"name", r.name},
                        {"kind", reg::kind_text(r.kind)},
                        {"vals", vals},
                        {"rssi", value_json(r.rssi)},
                        {"snr", value_json(r.snr)},
                        {"fcnt", r.fcnt ? Json(*r.fcnt) : Json(nullptr)}});
    }
    auto dir = ctx.data;
    tmtest::write_file(dir / "spec.json", tollamere::core::dump_api(spec));
    // For each day the script prints the date on one line and the whole file as hex on the next.
    // Hex keeps the CSV line ends and the break inside a name from being altered or taken for the
    // end of a line.
    tmtest::write_file(dir / "oracle.py", R"(
import csv, io, json, sys, datetime
COLS = ["temp_f","hum","probe_f","probe3_f","cu_A","ag_A","cu_rate","ag_rate","days","rh",
        "life","loss_nm","rate_nm","h2s","cl2","nh3","co","o2","lel","clo2","battery_v"]
spec = json.load(open(sys.argv[1], encoding="utf-8"))
files = {}
for r in spec:
    day = datetime.datetime.fromtimestamp(r["ts"]).strftime("%Y-%m-%d")
    buf = files.setdefault(day, io.StringIO())
    w = csv.writer(buf)
    if buf.tell() == 0:
        w.writerow(["timestamp","sensor","kind"] + COLS + ["flags","rssi_dBm","snr_dB","frame_count"])
    v = r["vals"]
    cell = lambda x: "" if x is None else str(x)
    w.writerow([datetime.datetime.fromtimestamp(r["ts"]).strftime("%Y-%m-%d %H:%M:%S"),
                r["name"], r["kind"]] + [cell(v.get(c)) for c in COLS] +
               ["|".join(v.get("flags", [])), cell(r["rssi"]), cell(r["snr"]), cell(r["fcnt"])])
for day, buf in sorted(files.items()):
    sys.stdout.write(day + "\n" + buf.getvalue().encode("utf-8").hex() + "\n")
)");
    auto out = tmtest::run_capture(tmtest::python3() + " " + (dir / "oracle.py").string() + " " +
                                   (dir / "spec.json").string());
    std::istringstream lines(out);
    std::string day, hex;
    int files = 0;
    while (std::getline(lines, day) && std::getline(lines, hex)) {
        ++files;
        std::string expect;
        // Two hex digits make one byte: "0d" becomes 13, the carriage return.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            expect += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        auto p = reg::log_path_for_date(ctx, day);
        EXPECT_EQ(tmtest::read_file(p), expect) << p;
    }
    // Without this count the test would pass when the script fails and prints nothing, as the loop
    // would then compare no files.
    EXPECT_EQ(files, 2);
}

TEST_F(CsvLogTest, HeaderOnlyForAFileTheAppendCreates) {
    ReadingValues::Builder b;
    b.set_real("temp_f", 70.0);
    auto v = b.build();
    auto p = reg::log_path(ctx, T0);
    std::filesystem::create_directories(p.parent_path());
    tmtest::write_file(p, "");  // an existing empty file gets no header
    reg::write_log(ctx, T0, "a", reg::SensorKind::temp, v, {}, {}, {});
    auto text = tmtest::read_file(p);
    // rfind with position 0 finds the text only at the very start, so the row itself has to be the
    // first thing in the file.
    EXPECT_EQ(text.rfind("2023-11-14 16:13:20,a,temp,70.0,", 0), 0u) << text;

    std::filesystem::remove(p);  // deleted while running: made again, with a header
    reg::write_log(ctx, T0, "a", reg::SensorKind::temp, v, {}, {}, {});
    reg::write_log(ctx, T0 - 86400, "b", reg::SensorKind::temp, v, {}, {}, {});  // yesterday
    text = tmtest::read_file(p);
    EXPECT_EQ(text.rfind("timestamp,sensor,kind,temp_f,", 0), 0u);
    // Header and one row: the row written before the removal went with the old file.
    EXPECT_EQ(tollamere::core::csv_parse(text).size(), 2u);
    auto y = tollamere::core::csv_parse(tmtest::read_file(reg::log_path(ctx, T0 - 86400)));
    ASSERT_EQ(y.size(), 2u);
    EXPECT_EQ(y[1][1], "b");
    // The 28 columns are 3 in front, 21 values, and 4 for flags, rssi, snr and frame count.
    EXPECT_EQ(y[0].size(), 28u);
}

TEST_F(CsvLogTest, ConcurrentAppendsKeepRowsWholeAndOneHeader) {
    // 2400 rows in all. Their times span just under three seconds, so every thread appends to the
    // same day's file and races to create it.
    constexpr int threads = 8, each = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            ReadingValues::Builder b;
            b.set_real("temp_f", 60.0 + t).set_real("hum", 40.5).set_real("battery_v", 3.3);
            auto v = b.build();
            for (int i = 0; i < each; ++i)
                reg::write_log(ctx, T0 + i * 0.01, "sensor-" + std::to_string(t),
                               reg::SensorKind::temp, v, Value::integer(-90 - t), Value::real(5.5),
                               i);
        });
    for (auto& t : ts)
        t.join();
    auto rows = tollamere::core::csv_parse(tmtest::read_file(reg::log_path(ctx, T0)));
    // A second header would make the count one too high, and its name cell would also fail the
    // "sensor-" check below.
    ASSERT_EQ(rows.size(), 1u + threads * each);
    EXPECT_EQ(rows[0][0], "timestamp");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 28u) << i;
        ASSERT_EQ(rows[i][1].rfind("sensor-", 0), 0u) << i;
    }
}

TEST_F(CsvLogTest, UnwritableFolderThrows) {
    // A plain file in the folder's place blocks the write even for a user whom permissions would
    // not stop.
    tmtest::write_file(ctx.data / "logs", "a file where the folder should be");
    ReadingValues v;
    EXPECT_ANY_THROW(reg::write_log(ctx, T0, "a", reg::SensorKind::temp, v, {}, {}, {}));
}

// A power cut left the day's last row without its line end: the next append ends that row
// first, so the new row stands on its own line and every reader keeps it.
TEST_F(CsvLogTest, TornLastRowIsEndedBeforeTheNextAppend) {
    const auto p = reg::log_path(ctx, T0);
    std::filesystem::create_directories(p.parent_path());
    // The header text carries its own line end, so the torn row appended to it starts on a new
    // line.
    const std::string header = reg::log_header();
    tmtest::write_file(p, header + "2023-11-14 16:00:00,cut,gas,,,,");
    ReadingValues::Builder b;
    b.set_int("co", 4);
    reg::write_log(ctx, T0, "next", reg::SensorKind::gas, b.build(), Value::null(), Value::null(),
                   std::nullopt);
    const auto rows = tollamere::core::csv_parse(tmtest::read_file(p));
    // Header, torn row and new row. Had the new text been joined to the torn row, there would be
    // only two.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].size(), 7u);  // the torn row, alone on its line
    EXPECT_EQ(rows[2][1], "next");
    EXPECT_EQ(rows[2].size(), rows[0].size());
    // A file that ends properly gets nothing added.
    reg::write_log(ctx, T0, "again", reg::SensorKind::gas, b.build(), Value::null(), Value::null(),
                   std::nullopt);
    // Exactly one row more than before.
    EXPECT_EQ(tollamere::core::csv_parse(tmtest::read_file(p)).size(), 4u);
}
