// Finding where a sensor's bytes sit in the gateway's input data.
#include <stdexcept>

#include "gateway/gateway.h"

namespace tollamere::gateway {

core::Json Gateway::find(const std::string&) const {
    throw std::runtime_error("finding start bytes not available yet");
}

}  // namespace tollamere::gateway
