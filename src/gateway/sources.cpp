// The EtherNet/IP poll sources of the gateway service.
#include "gateway/sources.h"

namespace tollamere::gateway {

std::unique_ptr<PollSource> make_enip_source(const std::string&, const core::Json&) {
    return nullptr;
}

}  // namespace tollamere::gateway
