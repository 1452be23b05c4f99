#include "core/clock.h"

#include <time.h>

#include <chrono>

namespace tollamere::core {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::steady() const {
    // The boot clock counts the time a suspended PC slept, so waking up is not taken for a step
    // of the wall clock.
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
    static const SystemClock c;
    return c;
}

}  // namespace tollamere::core
