// normalize, plausible and preview of any JSON document, as a network server's own payload
// formatter may send decoded fields of any shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

using namespace tollamere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::Json fields;
    try {
        fields = core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const core::JsonError&) {
        return 0;
    }
    intake::fuzz::check_fields(fields);
    return 0;
}
