// The web server of a route test: the frame with the routes the test adds, bound to a free port
// of 127.0.0.1 and serving on its own thread; stop() and the destructor end it and join that
// thread, so no test leaves a server running into the next one.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "web/web.h"

namespace tmtest {

class ServedWeb : public tollamere::web::Web {
public:
    using Web::Web;
    ~ServedWeb() { stop(); }

    // Binds 127.0.0.1 at a free port, hands the port to `bound` before serving starts (for
    // settings that must hold it before the first request), then serves; "" or the operating
    // system's error text.
    std::string start(const std::function<void(int port)>& bound = {}) {
        std::string error = bind(0, "127.0.0.1");
        if (!error.empty()) return error;
        if (bound) bound(port());
        thread_ = std::thread([this] { serve(); });
        return "";
    }

    // Ends serving (the frame's own stop) and joins the serving thread; also when never started.
    void stop() {
        Web::stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace tmtest
