#include "alarms/alert_loop.h"

namespace tollamere::alarms {

AlertLoop::AlertLoop(Deps deps) : d_(std::move(deps)) {}
AlertLoop::~AlertLoop() {
    stop();
}
void AlertLoop::start() {}
void AlertLoop::stop() {}
bool AlertLoop::run_pass() {
    return false;
}
void AlertLoop::run(std::stop_token) {}
bool AlertLoop::wait(std::stop_token, double) {
    return false;
}

}  // namespace tollamere::alarms
