// The per-model decode with the program's own decoders, as the gateway service calls it: the first
// input byte picks a catalogue model (or an unknown key). Probe models also unpack the bytes as a
// stored-readings packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "intake/datalog.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "intake/models.h"

using namespace tollamere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t pick = data[0] % (intake::MODELS.size() + 1);
    const std::string_view model = pick < intake::MODELS.size() ? intake::MODELS[pick].key : "nope";
    const std::vector<std::uint8_t> b(data + 1, data + size);

    static const intake::KdDecoder kd = [](int port, std::span<const std::uint8_t> x) {
        return intake::decode_kd(port, x);
    };
    static const intake::LhtDecoder lht = [](std::span<const std::uint8_t> x) {
        return intake::decode_lht65_raw(x);
    };
    intake::DecodeResult r = intake::decode(model, b, kd, lht);
    using Tag = intake::DecodeResult::Tag;
    intake::fuzz::require(r.tag != Tag::none || !r.reason.empty());
    if (r.tag == Tag::reading) intake::fuzz::check_fields(r.value);
    if (r.tag == Tag::setpoints)
        intake::fuzz::require(r.value["probes"].size() == intake::find_model(model)->probes.size());

    if (pick < intake::MODELS.size() && !intake::MODELS[pick].probes.empty())
        for (const auto& s : intake::dragino_datalog(b, model))
            intake::fuzz::check_fields(s.fields);
    return 0;
}
