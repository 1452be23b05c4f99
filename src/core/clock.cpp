#include "core/clock.h"

#include <chrono>

namespace tollamere::core {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
    static const SystemClock c;
    return c;
}

}  // namespace tollamere::core
