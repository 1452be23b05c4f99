// A List Identity reply's data (the item list after the encapsulation header) from a device:
// either an Error or an identity whose texts are plain ASCII and whose numbers fit their fields.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "gateway/enip.h"

using namespace tollamere::gateway;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const enip::Bytes reply(data, data + size);
    try {
        auto id = enip::parse_list_identity(reply);
        if (!id) return 0;
        require(id->is_object());
        for (const char* k : {"ip_address", "vendor", "revision", "serial", "product_name"})
            require(id->contains(k) && (*id)[k].is_string() &&
                    fuzz::printable((*id)[k].get<std::string>()));
        require((*id)["product_name"].get<std::string>().size() <= 255);
        for (const char* k : {"vendor_id", "device_type", "product_code", "status"})
            require((*id)[k].is_number_unsigned() && (*id)[k].get<std::uint64_t>() <= 0xFFFF);
        (void)id->dump();
    } catch (const enip::Error&) {
    }
    return 0;
}
