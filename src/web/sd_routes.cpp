/*
 * Lists the SD cards for a local caller and writes one card at a time. Both handlers use the same
 * `scan`, so the list and the write look for cards in the same places. The write passes the header
 * check, then the lock, then sd_write, whose two expected errors become error replies.
 */
#include "web/sd_routes.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/log.h"
#include "web/app_routes.h"

namespace tollamere::web {

std::string sd_refusal(int web_port) {
    return fmt::format("Prepare the SD card on the PC it is plugged into ({}).",
                       local_dashboard(web_port));
}

void add_sd_routes(Web& web, const core::AppContext& ctx, gateway::DriveScan scan) {
    // `ctx` is captured by reference here and in the write route, so it must outlive the handlers.
    web.add_get("/api/sd/drives", Match::exact, Access::view, [&ctx, scan](const Request& r) {
        core::Json drives = core::Json::array();
        // Stays null for another PC and when box_archive_missing returns an empty text.
        core::Json missing(nullptr);
        if (r.local) {
            for (const auto& d : gateway::sd_drives(scan))
                drives.push_back({{"path", d.path}, {"prepared", d.prepared}, {"free_mb", d.free_mb}});
            // Said before the form is filled in, not only when the write is refused.
            if (std::string m = gateway::box_archive_missing(ctx.here); !m.empty()) missing = m;
        }
        core::Json j = core::Json::object();
        j["drives"] = std::move(drives);
        j["local"] = r.local;
        j["missing"] = std::move(missing);
        return Reply::json(j);
    });

    const std::string refusal = sd_refusal(ctx.settings.web_port);
    // Two writes to cards at once would race on the same card; the second is told to wait.
    auto busy = std::make_shared<std::mutex>();
    // Copies of the handler share the mutex through the shared_ptr; a mutex itself cannot be
    // copied into them.
    web.add_post(
        "/api/sd/write", Match::exact, Access::local, refusal,
        [&ctx, scan, refusal, busy](const Request& r) {
            if (r.header("X-TM") != "1") return Reply::error(refusal);
            // Does not wait: a second request is answered at once. The lock is held until the
            // handler returns or throws, so it covers the whole write.
            std::unique_lock lk(*busy, std::try_to_lock);
            if (!lk.owns_lock())
                return Reply::error("Another SD card is being written; try again when it is done.");
            try {
                const auto res = gateway::sd_write(r.body, {ctx.here, ctx.data, scan});
                core::logf("sd card: prepared for the gateway box {}", res.host);
                core::Json j = core::Json::object();
                j["ok"] = true;
                j["host"] = res.host;
                j["url"] = res.url;
                return Reply::json(j);
            } catch (const core::ValidationError& e) {
                return Reply::error(e.what());
            } catch (const gateway::SdWriteError& e) {
                // Logged, unlike a validation error, because the write had already begun and the
                // card may be incomplete.
                core::logf("sd card: the write stopped part way: {}", e.what());
                return Reply::error(e.what());
            }
        });
}

}  // namespace tollamere::web
