// The byte splitter over any input image, for sensors of every model family set up by the input:
// byte 0 holds flags (bit 0: a sensor of an unknown model at the end; bit 1: no diagnostic field),
// byte 1 the diagnostic field's offset, then three bytes per sensor (start, counter, device row;
// 0xFF and 0xFE as start or counter give positions outside the image), then the image.
// The image is cut three times: new, unchanged, and after forget. Each reading taken is written
// as the poll loop writes it to a stand-in journal (the journal's own line text) and recorder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gateway/journal.h"
#include "gateway/split.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "intake/models.h"

using namespace tollamere;
using namespace tollamere::gateway;
using fuzz::require;
using core::Json;

namespace {

const char* const MODELS[] = {"d22lb", "lht65n", "vm_gj4", "pa_er", "fumarel3", "pa_q", "d20lb",
                              "fumarel"};
constexpr std::size_t N = std::size(MODELS);

Json position(std::uint8_t b, bool counter) {
    if (b == 0xFF) return counter ? Json(nullptr) : Json(-3);
    if (b == 0xFE) return counter ? Json(-1) : Json(std::int64_t{1} << 40);
    if (b == 0xFD) return Json(7.9);  // a fractional number reads as its whole part
    return Json(b);
}

Splitter make(fuzz::Input& in, bool& unknown) {
    const std::uint8_t flags = in.u8();
    const std::uint8_t diag = in.u8();
    Json doc = Json::object();
    if (!(flags & 2)) doc["diag_pos"] = diag;
    Json ss = Json::array();
    for (std::size_t i = 0; i < N; ++i) {
        Json s = Json::object();
        s["name"] = "sensor " + std::to_string(i);
        s["model"] = MODELS[i];
        s["start"] = position(in.u8(), false);
        if (Json c = position(in.u8(), true); !c.is_null()) s["counter"] = c;
        s["dev_index"] = in.u8();
        ss.push_back(s);
    }
    ss.push_back(Json{{"name", "off"}, {"model", "d23lb"}, {"enabled", false}});
    ss.push_back(42);  // not an object: left out
    unknown = (flags & 1) != 0;
    if (unknown) ss.push_back(Json{{"name", "odd"}, {"model", "no_such_model"}});
    doc["sensors"] = ss;
    SplitPlan plan = split_plan(doc);
    require(plan.sensors.size() == N + 1 + (unknown ? 1 : 0));
    return Splitter(
        std::move(plan),
        [](int port, std::span<const std::uint8_t> b) { return intake::decode_kd(port, b); },
        [](std::span<const std::uint8_t> b) { return intake::decode_lht65_raw(b); });
}

// What the poll loop hands the journal for a taken reading, as the journal would file it.
void journal_and_record(const SplitOutcome& o, std::int64_t& seq) {
    Json r = Json::object();
    r["sensor"] = o.sensor->name;
    r["model"] = o.sensor->model;
    r["raw"] = o.raw;
    r["fcnt"] = o.fcnt ? Json(*o.fcnt) : Json(nullptr);
    r["seq"] = ++seq;
    r["status"] = "ok";
    Json f = Json::object();
    for (const auto& [k, v] : o.value.items())
        if (!k.starts_with('_')) f[k] = v;
    r["fields"] = f;
    const std::string line = Journal::line_of(r);
    require(line.find('\n') == std::string::npos && fuzz::printable(line));
    require(line_seq(line) == seq);
    // The recorder gets the fields with the gateway's name added.
    Json rec = o.value;
    rec["_gw"] = o.sensor->name;
    (void)rec.dump();
}

void check(const SplitPass& pass, std::span<const std::uint8_t> img, const SplitPlan& plan,
           bool fresh, bool unknown, std::int64_t& seq) {
    for (const SplitOutcome& o : pass.sensors) {
        require(o.sensor && o.sensor->enabled && o.sensor->info);
        require(o.heard == heard(img, plan.diag_pos, o.sensor->dev_index));
        const auto len = static_cast<std::size_t>(o.sensor->info->len);
        if (o.fits) {
            require(o.raw.size() == 2 * len);
            require(o.sensor->start >= 0 &&
                    static_cast<std::uint64_t>(o.sensor->start) + len <= img.size());
            require(o.raw == hex_of(img.subspan(static_cast<std::size_t>(o.sensor->start), len)));
        } else {
            require(o.raw.empty() && !o.taken && !o.note.empty());
        }
        require(o.taken == (fresh && o.fits));
        if (o.fcnt) require(*o.fcnt >= 0 && *o.fcnt <= 0xFFFF);
        if (o.kind == SplitOutcome::Kind::reading) {
            require(o.taken && o.value.is_object());
            journal_and_record(o, seq);
        } else if (o.kind == SplitOutcome::Kind::setpoints) {
            require(o.taken && o.value.is_array());
        }
    }
    // Every enabled sensor of a known model is met; the unknown one ends the pass.
    require(pass.sensors.size() == N);
    require(static_cast<bool>(pass.error) == unknown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    bool unknown = false;
    Splitter sp = make(in, unknown);
    std::size_t n = in.left();
    const std::uint8_t* p = in.take(n);
    const std::span<const std::uint8_t> img(p, n);
    std::int64_t seq = 0;
    // One pass kept through all three, as the poll loop keeps it: nothing of a pass may show
    // in the next.
    SplitPass pass;
    sp.cut(img, pass);
    check(pass, img, sp.plan(), true, unknown, seq);
    sp.cut(img, pass);
    check(pass, img, sp.plan(), false, unknown, seq);
    sp.forget();
    sp.cut(img, pass);
    check(pass, img, sp.plan(), true, unknown, seq);
    return 0;
}
