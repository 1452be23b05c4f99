#include "web/meta_routes.h"

#include "core/error.h"
#include "web/route_helpers.h"

namespace tollamere::web {

namespace {

// The store's own failures (a file that cannot be written) become the answer's sentence; the
// store has then kept memory and files as they were.
template <typename F>
Reply answered(F&& f) {
    try {
        return f();
    } catch (const core::ValidationError&) {
        throw;  // the frame's refusal form
    } catch (const std::exception& e) {
        return Reply::error(e.what());
    }
}

}  // namespace

void add_meta_routes(Web& web, registry::MetaStore& meta) {
    const std::string refusal(META_EDIT_REFUSAL);

    web.add_post("/api/plans", Match::exact, Access::edit, refusal, [&meta](const Request& r) {
        // Replacing every plan is what this route does, so only a document that says so may do
        // it: a body that lost its "plans" (an empty or cut request) must not clear the site.
        const auto plans = r.body.is_object() ? r.body.find("plans") : r.body.end();
        if (!r.body.is_object() || plans == r.body.end() || !plans->is_array())
            throw core::ValidationError(std::string(PLANS_NOT_A_LIST));
        return answered([&] {
            meta.set_plans(r.body);
            return out({{"ok", true}});
        });
    });

    web.add_post("/api/meta", Match::exact, Access::edit, refusal, [&meta](const Request& r) {
        return answered([&] {
            const registry::PublicMeta m = meta.update(r.body);
            return out({{"ok", true}, {"meta", m.to_json()}});
        });
    });
}

}  // namespace tollamere::web
