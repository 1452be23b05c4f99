/*
 * Streams a CSV log to two callbacks and turns its cells into numbers. Each chunk goes to the CSV
 * reader, then the take lambda drains the rows that are ready, the first non-blank one as the
 * header. One row object is reused throughout, so a callback must copy what it keeps.
 */
#include "history/log_rows.h"

#include <cmath>
#include <fstream>
#include <string_view>

#include "core/number_text.h"

namespace tollamere::history {

std::string read_log_rows(const std::filesystem::path& path,
                          const std::function<void(const core::CsvRow&)>& on_header,
                          const std::function<void(const core::CsvRow&)>& on_row) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "cannot open the file";
    core::CsvReader reader;
    core::CsvRow row;
    bool have_header = false;
    auto take = [&] {
        while (reader.next(row)) {
            if (row.empty()) continue;
            if (!have_header) {
                have_header = true;
                on_header(row);
            } else {
                on_row(row);
            }
        }
    };
    std::string buf(1 << 20, '\0');
    while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // A short last chunk puts the stream in a failed state although its bytes are valid, so
        // the byte count decides here.
        const auto got = f.gcount();
        if (got <= 0) break;
        reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        take();
    }
    if (f.bad()) return "read error";
    reader.finish();
    take();
    return "";
}

std::optional<double> log_number(const std::string& cell) {
    if (cell.empty() || cell == "None") return std::nullopt;
    auto v = core::parse_number(cell);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace tollamere::history
