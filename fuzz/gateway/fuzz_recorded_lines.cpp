// The start's quick read of recorded frames against the JSON parser over any day file: every
// line gives the frame (or none) that the parser's reading of it gives, whether the quick read
// follows the line itself or leaves it to the parser.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gateway/journal.h"

using namespace tollamere;
using core::Json;
using gateway::fuzz::require;

namespace {

std::filesystem::path dir() {
    const char* tmp = std::getenv("TMPDIR");
    return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
           ("tm_fuzz_recorded_" + std::to_string(::getpid()));
}

std::optional<std::int64_t> whole(const Json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> text(const Json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// What the parser's reading of one line gives (the print of the MIC left out: the frames are
// compared by what the line says).
std::optional<std::string> by_parser(std::string_view line) {
    if (line.empty() || line.front() != '{' || line.back() != '}') return std::nullopt;
    Json j;
    try {
        j = core::parse_json(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object() || !j.contains("gw") || !j.contains("seq")) return std::nullopt;
    const auto t = j.find("t");
    const auto name = text(j, "sensor");
    // Read as from time 0 (every record): a time before it is none.
    if (t == j.end() || !t->is_number() || t->get<double>() < 0 || !name) return std::nullopt;
    const auto seq = whole(j, "seq");
    const std::int64_t s = seq && *seq >= 1 && *seq <= (std::int64_t{1} << 53) ? *seq : 0;
    std::string out = *name + "|" + Json(t->get<double>()).dump() + "|" + std::to_string(s) + "|" +
                      text(j, "dev_eui").value_or("") + "|" + text(j, "dev_addr").value_or("");
    if (!j.contains("fcnt")) {
        const auto nonce = text(j, "dev_nonce");
        if (!nonce || nonce->empty()) return std::nullopt;
        return out + "|join " + *nonce;
    }
    const auto fcnt = whole(j, "fcnt");
    if (!fcnt || *fcnt < 0 || *fcnt > 0xFFFFFFFFll) return std::nullopt;
    const auto down = whole(j, "fcnt_down");
    return out + "|" + std::to_string(*fcnt) + "|" +
           std::to_string(down && *down >= 0 ? *down : -1);
}

std::string of_frame(const lorawan::RecordedFrame& f) {
    std::string out = f.name + "|" + Json(f.t).dump() + "|" + std::to_string(f.seq) + "|" +
                      f.dev_eui + "|" + f.dev_addr;
    if (!f.nonce.empty()) return out + "|join " + f.nonce;
    return out + "|" + std::to_string(f.fcnt) + "|" + std::to_string(f.fcnt_down);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto d = dir();
    std::filesystem::create_directories(d);
    {
        std::ofstream f(d / "uplinks_2025-12-06.jsonl", std::ios::binary | std::ios::trunc);
        f.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    // The lines as the day-file reader takes them: a CR before the LF is no part of a line.
    std::vector<std::string> want;
    for (std::size_t at = 0; at < input.size();) {
        std::size_t nl = input.find('\n', at);
        if (nl == std::string_view::npos) nl = input.size();
        std::string_view line = input.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto r = by_parser(line)) want.push_back(*r);
        at = nl + 1;
    }
    std::vector<std::string> got;
    gateway::each_recorded(d, {.all = true},
                           [&](const lorawan::RecordedFrame& f) { got.push_back(of_frame(f)); });
    require(got == want);
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return 0;
}
