// Connection tests of the gateway settings page.
#include <stdexcept>

#include "gateway/gateway.h"

namespace tollamere::gateway {

core::Json Gateway::test(const core::Json&) const {
    throw std::runtime_error("connection test not available yet");
}

core::Json Gateway::test_ns(const core::Json&) const {
    throw std::runtime_error("connection test not available yet");
}

}  // namespace tollamere::gateway
