// A journal starting over a day file of any content (a torn line from a power cut, garbage, a
// file some other program wrote): the number goes on from the newest line that parses, the next
// record gets the next number on a line of its own, and both readers find it. The day file is
// small and lives under $TMPDIR.
#include <unistd.h>

#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "fuzz_check.h"
#include "gateway/journal.h"

using namespace tollamere;
using namespace tollamere::gateway;
using fuzz::require;
using core::Json;

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
               ("tm_fuzz_journal_" + std::to_string(::getpid()));
    }();
    return dir;
}

// The number the journal should go on from: the newest line (LF or CR LF ended, the last one
// also without) that is a JSON object with a whole-number "seq".
std::optional<std::int64_t> newest_seq(std::string_view text) {
    std::size_t stop = text.size();
    for (;;) {
        const std::size_t nl = stop == 0 ? std::string_view::npos : text.rfind('\n', stop - 1);
        const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = text.substr(from, stop - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '{' && line.back() == '}') {
            try {
                Json j = core::parse_json(line);
                if (j.is_object() && j.contains("seq") && j["seq"].is_number_integer())
                    return j["seq"].get<std::int64_t>();
            } catch (const std::exception&) {
            }
        }
        if (nl == std::string_view::npos) return std::nullopt;
        stop = nl;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& dir = folder();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "uplinks_2025-12-06.jsonl";
    {
        std::ofstream f(file, std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const std::optional<std::int64_t> newest = newest_seq(text);

    core::FakeClock clock(1765000000.125);  // 2025-12-06: the same day file
    Journal::Options opts;
    opts.clock = &clock;
    opts.log = [](std::string_view) {};
    opts.boot_id = "0123456789ab";
    opts.sync_s = 0;
    std::int64_t seq = 0;
    {
        Journal j(dir, opts);
        const std::int64_t before = j.info().seq;
        // A number a journal could have written is taken up as it is.
        if (newest && *newest >= 1 && *newest <= (std::int64_t{1} << 53)) require(before == *newest);
        if (!newest) require(before == 0);
        // A number no journal writes is passed over like a broken line, so what is restored is
        // always one the next record can follow.
        require(before >= 0 && before <= (std::int64_t{1} << 53));
        j.add(Json{{"sensor", "Freezer 2"}, {"model", "d22lb"}, {"raw", "00"}}, "ok", "",
              Json{{"kind", "temp"}, {"_gw", "x"}});
        seq = j.info().seq;
        require(seq == before + 1);
        const auto got = j.since(before, 10);
        require(got.size() == 1 && line_seq(got[0]) == seq);
        // A network-server record after it: the start's reader finds it, by number and whole.
        j.add(Json{{"sensor", "Freezer 3"}, {"fcnt", 7}, {"gw", "AA555A0000000001"},
                   {"mic", "0a0b0c0d"}, {"fcnt_down", 2}},
              "rejected", "network-only message (no application data)");
        const auto after = recorded_frames(dir, {.after_seq = seq});
        require(!after.empty() && after.back().name == "Freezer 3" && after.back().fcnt == 7 &&
                after.back().seq == seq + 1 && after.back().print == 0x0B0A &&
                after.back().fcnt_down == 2);
        for (const auto& f : after) require(f.seq == 0 || f.seq > seq);
        const auto all = recorded_frames(dir, {});
        require(!all.empty() && all.back().seq == seq + 1);
        seq += 1;
    }
    // The day file now ends with the new record on a line of its own.
    std::optional<std::int64_t> last;
    require(read_journal_file(file, [&](const Json& r) {
        if (r.contains("seq") && r["seq"].is_number_integer()) last = r["seq"].get<std::int64_t>();
        return true;
    }));
    require(last == seq);
    return 0;
}
