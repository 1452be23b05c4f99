// The journal's line readers over any text: the quick "seq" finder `since` trusts to skip lines,
// and the day-file reader (the input as a small day file under $TMPDIR). When the input is a
// JSON object of plain members, as the gateway roads hand the journal, the line filed for it
// must give back its number to the quick finder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gateway/journal.h"

using namespace tollamere;
using namespace tollamere::gateway;
using fuzz::require;
using core::Json;

namespace {

std::filesystem::path day_file() {
    const char* tmp = std::getenv("TMPDIR");
    return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
           ("tm_fuzz_uplinks_" + std::to_string(::getpid()) + ".jsonl");
}

bool flat(const Json& rec) {
    for (const auto& [k, v] : rec.items())
        if (v.is_structured()) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The finder reads a number only where it stands as a member's value.
    (void)line_seq(text);

    // The record as Journal::add files it: the caller's members, then the journal's own.
    Json rec;
    try {
        rec = core::parse_json(text);
    } catch (const std::exception&) {
    }
    if (rec.is_object() && flat(rec)) {
        const std::int64_t seq = 1 + static_cast<std::int64_t>(size) * 7919;
        Json r = Json::object();
        for (const auto& [k, v] : rec.items()) r[k] = v;
        r["seq"] = seq;
        r["t"] = 1765000000.125;
        r["utc"] = "2025-12-06T05:46:40.125Z";
        r["status"] = "ok";
        r["note"] = "";
        r["fields"] = Json::object();
        const std::string line = Journal::line_of(r);
        require(line.find('\n') == std::string::npos);
        require(line_seq(line) == seq);
    }

    // The day-file reader: objects only, never more than the lines.
    const auto path = day_file();
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    std::size_t seen = 0;
    const bool opened = read_journal_file(path, [&](const Json& j) {
        require(j.is_object());
        ++seen;
        return true;
    });
    require(opened && seen <= lines);
    std::filesystem::remove(path);
    return 0;
}
