// Tollamere's composition root: chooses the folders, reads the settings, creates the services in
// their order and hands each the functions it needs.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "appdirs/appdirs.h"
#include "core/app_context.h"
#include "core/log.h"
#include "core/settings.h"

namespace tl = tollamere;

int main(int /*argc*/, char** /*argv*/) {
    tl::core::AppContext ctx;
    try {
        const auto& dirs = tl::appdirs::folders();
        ctx.here = dirs.app;
        ctx.data = dirs.data;
        ctx.user = dirs.user;
        ctx.settings = tl::core::load_settings(ctx.data);
        ctx.init_view(ctx.settings.view);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Tollamere can't start: %s\n", e.what());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    tl::core::logf("{} {}  data folder: {}", tl::core::APP_NAME, tl::core::VERSION,
                   ctx.data.string());
    std::fflush(nullptr);
    std::_Exit(0);
}
