// Any datagram into NetServer::handle: only std::exception may leave it (the receive loop turns
// those into events), and the server's promises hold afterwards.
#include <exception>

#include "fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = tollamere::lorawan::fuzz::server();
    try {
        s.ns->handle(tollamere::lorawan::ByteView(data, size), {"127.0.0.1", 1700});
    } catch (const std::exception&) {
    }
    // The snapshot walks the whole gateway table; now and then is enough to check it holds up.
    static unsigned n = 0;
    if (++n % 64 == 0) (void)s.ns->status();
    s.check();
    return 0;
}
