// decode_node over any frame of 17 bytes or more.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "intake/decode_kd.h"

using namespace tollamere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 17) return 0;
    const std::vector<std::uint8_t> b(data, data + size);
    core::Json f = intake::decode_node(b);
    intake::fuzz::require(f.size() == 16 && f["nflags"].size() == 8);
    const core::Json& isa = f["isa"];
    // The null test comes first: a frame may yield no class, and only a number can be held against
    // 1 to 4. check_fields then tests that range again after normalize.
    intake::fuzz::require(isa.is_null() || (isa.get<int>() >= 1 && isa.get<int>() <= 4));
    intake::fuzz::check_fields(f);
    return 0;
}
