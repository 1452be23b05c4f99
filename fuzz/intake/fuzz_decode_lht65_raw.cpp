// decode_lht65_raw over any payload, and the vendor-form normalisation of what it gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "intake/decode_lht65.h"

using namespace tollamere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> b(data, data + size);
    core::Json f = intake::decode_lht65_raw(b);
    intake::fuzz::require(f.empty() == (size < 7));
    intake::fuzz::check_fields(f);
    return 0;
}
