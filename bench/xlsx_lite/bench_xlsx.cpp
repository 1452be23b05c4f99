// Writing a 100,000-row × 10-column sheet to a file, and the same sheet three times in one
// workbook: the second shows whether memory stays bounded by one sheet's text. Run each alone
// (--benchmark_filter) to read a clean peak_rss_mb for it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "xlsx_lite/parts.h"
#include "xlsx_lite/xlsx.h"

namespace xl = tollamere::xlsx_lite;

namespace {

// Every cell is worked out from the row number alone, so each run writes the same sheet. Days stop
// at 28 so that each date exists in every month.
xl::SheetSpec big_sheet() {
    // Ten widths, to match the ten header names and the ten cells of each row.
    xl::SheetSpec s{"Readings", {}, {}, {22, 20, 10, 10, 10, 10, 10, 8, 8, 12}};
    for (const char* h : {"Sensor", "Time", "Temp F", "Hum %", "Battery V", "RSSI", "SNR", "Count",
                          "Alarm", "State"})
        s.header.emplace_back(std::string(h));
    s.rows.reserve(100'000);
    for (int r = 0; r < 100'000; ++r) {
        // Only the fraction of x is used, which keeps humidity from 40 to below 41: row 3 gives x
        // = 1.11 and so 40.11.
        const double x = r * 0.37;
        s.rows.push_back({std::string("sensor-") + std::to_string(r % 1000),
                          xl::DateTime{2025, 1 + r % 12, 1 + r % 28, r % 24, r % 60, r % 60},
                          68.0 + (r % 97) * 0.1, 40.0 + x - static_cast<int>(x),
                          3.0 + (r % 7) / 10.0, std::int64_t{-60 - r % 60}, -7.5 + (r % 30) * 0.5,
                          std::int64_t{r}, (r % 13) == 0, std::string(r % 5 ? "ok" : "warn")});
    }
    return s;
}

// A high-water mark for the whole process that never falls, so earlier benchmarks in the same run
// count too. Linux reports it in KiB.
double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

void write_sheets(benchmark::State& state, size_t copies) {
    // The temporary sheet lives until the copies are made, so the peak covers copies + 1 sheets.
    const std::vector<xl::SheetSpec> sheets(copies, big_sheet());
    const auto file = std::filesystem::temp_directory_path() / "tm_xlsx_bench.xlsx";
    const double before = peak_rss_mb();
    for (auto _ : state)
        xl::write_xlsx(file, sheets);
    state.counters["input_rss_mb"] = before;
    // Must be read before the next counter, where _sheet builds a whole sheet's text in memory and
    // could raise the peak.
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["sheet_text_mb"] =
        xl::_sheet(sheets[0].header, sheets[0].rows, sheets[0].widths).size() / 1e6;
    state.counters["file_mb"] = std::filesystem::file_size(file) / 1e6;
    // Three sheets over 10 iterations count as 3,000,000 rows, divided by the wall time that
    // UseRealTime selects.
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * copies * 100'000), benchmark::Counter::kIsRate);
    std::filesystem::remove(file);
}

void BM_Sheet100kx10(benchmark::State& state) {
    write_sheets(state, 1);
}
void BM_ThreeSheets100kx10(benchmark::State& state) {
    write_sheets(state, 3);
}
void BM_SheetTextOnly(benchmark::State& state) {
    const xl::SheetSpec s = big_sheet();
    for (auto _ : state)
        benchmark::DoNotOptimize(xl::_sheet(s.header, s.rows, s.widths));
}

}  // namespace

BENCHMARK(BM_Sheet100kx10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeSheets100kx10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SheetTextOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
