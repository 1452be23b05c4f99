// decode_kd over any port and payload: the first input byte picks the port.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "intake/decode_kd.h"

using namespace tollamere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int port = data[0] % 16;
    const std::vector<std::uint8_t> b(data + 1, data + size);
    auto f = intake::decode_kd(port, b);
    if (f) {
        intake::fuzz::require(f->is_object() && f->contains("kind"));
        intake::fuzz::check_fields(*f);
    }
    return 0;
}
