/*
 * Holds the sensors' metadata and the floor plans in memory as immutable documents, each backed by
 * a JSON file. Readers copy a shared pointer under guard_ and then work without a lock, on a
 * document that later changes do not touch. Writers hold write_mu_ from reading the current
 * document to swapping in the new one: they edit a copy, save it, and replace the pointer only
 * after the save succeeds. Posted values are checked strictly and refused with a ValidationError,
 * while stored entries are read leniently, with fallbacks for missing or odd fields.
 */
#include "registry/meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/state_file.h"
#include "core/utf8.h"
#include "registry/plans.h"

namespace tollamere::registry {

using core::Json;
using core::OptNum;
using core::ValidationError;

// An immutable metadata document and an index of its entries by name (pointers into `doc`,
// valid because the document never changes once indexed).
struct MetaStore::MetaDoc {
    // by_name also holds views of this object's key strings, so editing it after indexing could
    // leave keys and pointers dangling.
    Json doc;
    std::unordered_map<std::string_view, const Json*> by_name;
};

namespace {

constexpr std::string_view MALFORMED = "The sensor settings sent are malformed";

using core::json_member;

// Stored values of another type, even a numeric string, count as absent and raise no error, unlike
// posted ones.
std::optional<double> stored_number(const Json* v) {
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

Json opt_json(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A number the form may leave blank (missing, null, "" or 0 give 0).
double number_or_zero(const Json* v, std::string_view what) {
    if (!v || is_empty_value(*v)) return 0;
    return posted_number(*v, what);
}

// A position on a plan: 0 when absent; any value sent, null too, must read as a number.
double position(const Json* v, std::string_view what) {
    return v ? posted_number(*v, what) : 0;
}

// The text of a posted value, where a false value (null, false, 0, "", [], {}) counts as empty.
std::string text_or_empty(const Json& v) {
    return is_empty_value(v) ? std::string() : value_text(v);
}

// Takes '#' and exactly six hex digits: "#1a2B3c" passes, "#abc" does not.
bool is_colour(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() != 7 || s[0] != '#') return false;
    return std::all_of(s.begin() + 1, s.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// One limit box: blank (null or "") is none; anything else must be a number.
OptNum limit_box(const Json& v, std::string_view what) {
    // A 0 is a real limit here, whereas number_or_zero treats it the same as a blank.
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()))
        return std::nullopt;
    return core::round_half_even(posted_number(v, fmt::format("{}: each value", what)), 3);
}

const Json& pair_items(const Json& p, std::string_view what) {
    // Elements after the second are not looked at.
    if (!p.is_array() || p.size() < 2)
        throw ValidationError(fmt::format("{}: a limit needs a low and a high value", what));
    return p;
}

// The stored [low, high] of a posted pair, checked against the defaults that stand in for
// blank boxes: the low value must be strictly below the high one.
Json limit_pair(const Json& posted, OptNum dflt_lo, OptNum dflt_hi, std::string_view what) {
    const Json& p = pair_items(posted, what);
    const OptNum a = limit_box(p[0], what), b = limit_box(p[1], what);
    // The defaults serve only the comparison. With defaults 10 and 20, a posted [25, ""] compares
    // 25 with 20 and is refused.
    const OptNum ea = a ? a : dflt_lo, eb = b ? b : dflt_hi;
    // Equal values are refused too. A side with neither a value nor a default leaves nothing to
    // compare, so the pair passes.
    if (ea && eb && *ea >= *eb) {
        throw ValidationError(fmt::format(
            "{}: the low / warning value ({}) must be below the high / alarm value ({}){}", what,
            core::fmt_g(*ea), core::fmt_g(*eb),
            (!a || !b) ? " - a blank box uses the default shown in grey" : ""));
    }
    // Blank boxes are stored as null and not as the default's number, so they follow the default
    // if it changes later.
    return Json::array({opt_json(a), opt_json(b)});
}

// Whether a posted pair has a box that is neither null nor "" (0 and blanks count as filled).
bool any_filled(const Json& posted, std::string_view what) {
    const Json& p = pair_items(posted, what);
    for (size_t i = 0; i < 2; ++i)
        if (!(p[i].is_null() || (p[i].is_string() && p[i].get_ref<const std::string&>().empty())))
            return true;
    return false;
}

// Expects pairs already cleaned by limit_pair, where a blank box is null.
bool any_value(const Json& pairs) {
    for (const auto& p : pairs)
        for (const auto& v : p)
            if (!v.is_null()) return true;
    return false;
}

}  // namespace

Json PublicMeta::to_json() const {
    Json j = Json::object();
    j["lb"] = lb;
    j["loc"] = loc;
    j["plan"] = plan ? Json(*plan) : Json(nullptr);
    j["x"] = opt_json(x);
    j["y"] = opt_json(y);
    // A missing label offset goes out as 0, while a missing position goes out as null, which keeps
    // "not placed" apart from position 0.
    j["lx"] = lx ? Json(*lx) : Json(0);
    j["ly"] = ly ? Json(*ly) : Json(0);
    j["lc"] = lc;
    j["lfx"] = lfx;
    // Dereferenced without a test, so lim must never be null; public_meta replaces it only with a
    // pointer to an object it has found.
    j["lim"] = *lim;
    j["rec"] = rec_json();
    return j;
}

std::shared_ptr<const Json> PublicMeta::empty_object() {
    static const auto empty = std::make_shared<const Json>(Json::object());
    return empty;
}

MetaStore::MetaStore(const core::AppContext& ctx, LimitsFor limits_for, const core::Clock& clock)
    : ctx_(ctx), limits_for_(std::move(limits_for)), clock_(clock) {
    meta_ = make_doc(core::jload(ctx.meta_path(), Json::object(), core::JsonKind::object));
    Json plans =
        core::jload(ctx.plans_path(), Json{{"plans", Json::array()}}, core::JsonKind::object);
    // A wrong "plans" value is logged and the document kept as read; plans() then answers with an
    // empty list.
    if (auto it = plans.find("plans"); it == plans.end() || !it->is_array()) {
        core::logf("{}: \"plans\" is not a list; no floor plans are shown until they are saved.",
                   ctx.plans_path().string());
    }
    plans_ = std::make_shared<const Json>(std::move(plans));
}

std::shared_ptr<const MetaStore::MetaDoc> MetaStore::make_doc(Json doc) {
    auto d = std::make_shared<MetaDoc>();
    // The document must be in its final place before it is indexed, because the index points into
    // it.
    d->doc = std::move(doc);
    d->by_name.reserve(d->doc.size());
    for (const auto& [name, entry] : d->doc.items())
        d->by_name.emplace(name, &entry);
    return d;
}

void MetaStore::set_location_source(LocationFor location_for) {
    // The function is held by shared pointer so that a lookup already running keeps the old one
    // alive while it is replaced. An empty function clears the source.
    auto f = location_for ? std::make_shared<const LocationFor>(std::move(location_for)) : nullptr;
    std::lock_guard lk(guard_);
    location_for_ = std::move(f);
}

std::shared_ptr<const MetaStore::MetaDoc> MetaStore::meta_snapshot() const {
    std::lock_guard lk(guard_);
    return meta_;
}

std::shared_ptr<const Json> MetaStore::meta() const {
    auto d = meta_snapshot();
    // Shares ownership with the snapshot, so the document lives as long as the caller holds it.
    return std::shared_ptr<const Json>(d, &d->doc);
}

std::shared_ptr<const Json> MetaStore::plans_document() const {
    std::lock_guard lk(guard_);
    return plans_;
}

Json MetaStore::plans() const {
    const auto doc = plans_document();
    const Json* list = json_member(*doc, "plans");
    return list && list->is_array() ? *list : Json::array();
}

void MetaStore::note_problem(std::string_view name, std::string_view sentence) const {
    // The set remembers each pair of sensor and sentence, so a problem met on every read of the
    // metadata is logged once and not each time.
    std::string key = fmt::format("{}\n{}", name, sentence);
    {
        std::lock_guard lk(logged_mu_);
        if (!logged_.insert(std::move(key)).second) return;
    }
    core::logf("Sensor metadata of \"{}\": {}; its calibration due date is left empty.", name,
               sentence);
}

PublicMeta MetaStore::meta_for(std::string_view name) const {
    return public_meta(meta_snapshot(), name);
}

// The document is passed in, not fetched, so all fields come from one snapshot and update() can
// answer from the very document it stored.
PublicMeta MetaStore::public_meta(const std::shared_ptr<const MetaDoc>& doc,
                                  std::string_view name) const {
    PublicMeta m;
    auto found = doc->by_name.find(name);
    // A sensor with no entry, or with one that is not an object, still gets an answer: its own
    // name as label and the gateway's location.
    if (found == doc->by_name.end() || !found->second->is_object()) {
        m.lb = std::string(name);
        m.loc = gateway_location(name);
        return m;
    }
    const Json& e = *found->second;
    const Json* label = json_member(e, "label");
    m.lb = label && label->is_string() && !label->get_ref<const std::string&>().empty()
               ? label->get<std::string>()
               : std::string(name);

    const Json* loc = json_member(e, "location");
    // An empty stored location counts as none, so clearing the field brings the gateway's location
    // back.
    m.loc = loc && loc->is_string() && !loc->get_ref<const std::string&>().empty()
                ? loc->get<std::string>()
                : gateway_location(name);

    if (const Json* plan = json_member(e, "plan"); plan && !plan->is_null()) m.plan = value_text(*plan);
    m.x = stored_number(json_member(e, "x"));
    m.y = stored_number(json_member(e, "y"));
    m.lx = stored_number(json_member(e, "lx"));
    m.ly = stored_number(json_member(e, "ly"));
    if (const Json* lc = json_member(e, "lc"); lc && lc->is_string()) m.lc = lc->get<std::string>();
    if (const Json* lfx = json_member(e, "lfx"); lfx && lfx->is_string())
        m.lfx = lfx->get<std::string>();
    // The pointers share ownership of the snapshot, which stays alive as long as they do.
    if (const Json* lim = json_member(e, "lim"); lim && lim->is_object())
        m.lim = std::shared_ptr<const Json>(doc, lim);
    if (const Json* rec = json_member(e, "rec"); rec && rec->is_object() && !rec->empty()) {
        m.rec = std::shared_ptr<const Json>(doc, rec);
        // The status is worked out from the clock at each read and not stored, so it can change as
        // time passes without any save.
        m.cal = cal_status(*rec, clock_.now(),
                           [&](std::string_view sentence) { note_problem(name, sentence); });
    }
    return m;
}

std::string MetaStore::gateway_location(std::string_view name) const {
    std::shared_ptr<const LocationFor> f;
    {
        // Only the pointer is copied under guard_. The function runs after the lock is released,
        // so it neither holds up other readers nor deadlocks if it calls back into this store.
        std::lock_guard lk(guard_);
        f = location_for_;
    }
    return f && *f ? (*f)(name) : std::string();
}

CalibrationMap MetaStore::cal_records() const {
    return registry::cal_records(
        meta(), clock_,
        [this](std::string_view name, std::string_view sentence) { note_problem(name, sentence); });
}

// Builds the limits from nothing, so keys other than "t", "hum" and "gas" are dropped. An empty
// result tells update() to remove the sensor's limits.
Json MetaStore::clean_lim(const Json& lim, std::string_view name) const {
    Json out = Json::object();
    if (is_empty_value(lim)) return out;
    if (!lim.is_object()) throw ValidationError(std::string(MALFORMED));

    if (const Json* t = json_member(lim, "t"); t && !is_empty_value(*t)) {
        if (!t->is_array()) throw ValidationError(std::string(MALFORMED));
        const auto [lo, hi] = limits_for_ ? limits_for_(name) : std::pair<OptNum, OptNum>{};
        Json pairs = Json::array();
        // Probes past the third are ignored. A blank probe keeps its slot as [null, null], so with
        // only probe 2 filled its pair still stands second.
        for (size_t i = 0; i < t->size() && i < 3; ++i)
            pairs.push_back(limit_pair((*t)[i], lo, hi, fmt::format("Probe {} (deg F)", i + 1)));
        if (any_value(pairs)) out["t"] = std::move(pairs);
    }

    // Humidity has no defaults, so low and high are compared only when both boxes are filled.
    if (const Json* hum = json_member(lim, "hum");
        hum && !is_empty_value(*hum) && any_filled(*hum, "Humidity"))
        out["hum"] = limit_pair(*hum, std::nullopt, std::nullopt, "Humidity");

    if (const Json* gas = json_member(lim, "gas"); gas && !is_empty_value(*gas)) {
        if (!gas->is_object()) throw ValidationError(std::string(MALFORMED));
        Json kept = Json::object();
        for (const auto& [key, pair] : gas->items()) {
            const core::GasPair* sp = ctx_.settings.setpoints_for(key);
            // A gas without setpoints in the settings is passed over silently, not refused.
            if (!sp) continue;
            std::string what = key;
            std::transform(what.begin(), what.end(), what.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            // A pair left wholly blank is not stored, so it neither takes up room nor gets checked
            // against the setpoints.
            if (!any_filled(pair, what)) continue;
            kept[key] = limit_pair(pair, sp->a1, sp->a2, what);
        }
        if (!kept.empty()) out["gas"] = std::move(kept);
    }
    return out;
}

// Applies a partial change: a field that is not sent stays as it was, and one sent blank is mostly
// cleared. Any check that throws does so before the save, so a refused change leaves both file and
// memory untouched.
PublicMeta MetaStore::update(const Json& change) {
    if (!change.is_object()) throw ValidationError(std::string(MALFORMED));
    const Json* name_v = json_member(change, "name");
    const std::string name = name_v ? value_text(*name_v) : std::string();
    if (name.empty()) throw ValidationError("No sensor named");

    // Taken before the snapshot; otherwise two updates could start from the same document and the
    // later one would undo the earlier.
    std::lock_guard write(write_mu_);
    const auto cur = meta_snapshot();

    // Every step works on this copy; the stored document is only replaced after the save.
    Json e = Json::object();
    if (auto it = cur->by_name.find(name); it != cur->by_name.end() && it->second->is_object())
        e = *it->second;

    if (const Json* v = json_member(change, "label")) {
        std::string label = core::utf8_cut(core::trim(text_or_empty(*v)), 60);
        // A label equal to the name is not stored, since public_meta falls back to the name
        // anyway.
        if (!label.empty() && label != name) {
            e["label"] = std::move(label);
        } else {
            e.erase("label");
        }
    }

    if (const Json* v = json_member(change, "location"))
        e["location"] = core::utf8_cut(core::trim(text_or_empty(*v)), 80);

    if (const Json* v = json_member(change, "plan")) {
        // Placing a sensor without x or y puts it at 0. Taking it off its plan drops the label
        // offset as well.
        if (!is_empty_value(*v)) {
            e["plan"] = core::utf8_cut(value_text(*v), 40);
            e["x"] = core::round_half_even(position(json_member(change, "x"), "Position x"), 2);
            e["y"] = core::round_half_even(position(json_member(change, "y"), "Position y"), 2);
        } else {
            for (const char* k : {"plan", "x", "y", "lx", "ly"})
                e.erase(k);
        }
    }

    if (const Json* v = json_member(change, "lim")) {
        // The posted limits replace the stored ones as a whole; a group left out of them is lost,
        // not merged.
        Json lim = clean_lim(*v, name);
        if (lim.empty()) {
            e.erase("lim");
        } else {
            e["lim"] = std::move(lim);
        }
    }

    if (const Json* v = json_member(change, "lc")) {
        // An unreadable colour clears the stored one and raises no error; "lfx" below is handled
        // the same way.
        if (is_colour(*v)) {
            e["lc"] = *v;
        } else {
            e.erase("lc");
        }
    }

    if (const Json* v = json_member(change, "lfx")) {
        if (v->is_string() && is_fx_word(v->get_ref<const std::string&>())) {
            e["lfx"] = *v;
        } else {
            e.erase("lfx");
        }
    }

    // The offset is touched only when "lx" is sent, and a missing "ly" then counts as 0.
    if (const Json* v = json_member(change, "lx")) {
        const double lx = number_or_zero(v, "Label offset");
        const double ly = number_or_zero(json_member(change, "ly"), "Label offset");
        // Both parts must be tiny for the offset to go: 0.03 and 0.04 remove it, while 0.03 and 12
        // are both stored.
        if (std::fabs(lx) < 0.05 && std::fabs(ly) < 0.05) {
            e.erase("lx");
            e.erase("ly");
        } else {
            e["lx"] = core::round_half_even(std::clamp(lx, -500.0, 500.0), 2);
            e["ly"] = core::round_half_even(std::clamp(ly, -500.0, 500.0), 2);
        }
    }

    if (const Json* v = json_member(change, "rec")) {
        const Json old = e.contains("rec") ? e["rec"] : Json::object();
        // An empty object still goes to clean_rec, whereas null or "" leaves the stored record
        // alone.
        if (!is_empty_value(*v) || v->is_object()) e["rec"] = clean_rec(*v, old);
    }

    // A calibration sent without any detail ({} or false) is one done today that passed.
    if (const Json* v = json_member(change, "cal_done")) {
        // Runs after "rec", so a calibration sent in the same change is added to the record just
        // cleaned, not to the earlier one.
        const Json old = e.contains("rec") ? e["rec"] : Json::object();
        e["rec"] = add_cal(old, is_empty_value(*v) ? Json::object() : *v, clock_);
    }

    if (const Json* rec = json_member(e, "rec"); rec && is_empty_value(*rec)) e.erase("rec");

    Json next = cur->doc;
    // An entry with nothing left in it is removed, and the sensor then reads like one never
    // configured.
    if (e.empty()) {
        next.erase(name);
    } else {
        next[name] = std::move(e);
    }
    // Saved before the swap: if this throws, readers keep the old document, which still matches
    // what was last saved.
    core::jsave(ctx_.meta_path(), next);

    // Indexed before guard_ is taken, so readers wait only for a pointer assignment.
    auto doc = make_doc(std::move(next));
    {
        std::lock_guard lk(guard_);
        meta_ = doc;
    }
    return public_meta(doc, name);
}

void MetaStore::set_plans(const Json& body) {
    // Checked before any lock is taken, so a bad body is refused without holding up other writers.
    Json cleaned = clean_plans(body);

    std::lock_guard write(write_mu_);
    std::shared_ptr<const MetaDoc> cur_meta;
    std::shared_ptr<const Json> cur_plans;
    {
        std::lock_guard lk(guard_);
        cur_meta = meta_;
        cur_plans = plans_;
    }

    std::set<std::string, std::less<>> ids;
    // The ids are gathered now because the list is moved out of `cleaned` just below.
    for (const auto& p : cleaned["plans"])
        ids.insert(p["id"].get<std::string>());

    // Starting from the current document keeps any other top-level keys next to "plans".
    Json next_plans = *cur_plans;
    next_plans["plans"] = std::move(cleaned["plans"]);

    // Sensors placed on a plan that is gone lose their place (their label offset stays).
    Json next_meta = Json::object();
    for (const auto& [name, entry] : cur_meta->doc.items()) {
        if (!entry.is_object()) {
            next_meta[name] = entry;
            continue;
        }
        const Json* plan = json_member(entry, "plan");
        // An entry with no plan, or with one that is not a string, also falls through and loses
        // any x and y it has.
        if (plan && plan->is_string() && ids.count(plan->get_ref<const std::string&>())) {
            next_meta[name] = entry;
            continue;
        }
        // The entry stays even when nothing is left in it: only the metadata route removes
        // entries.
        Json e = entry;
        for (const char* k : {"plan", "x", "y"})
            e.erase(k);
        next_meta[name] = std::move(e);
    }

    // The plans are written first, then the placements that refer to them; memory changes only
    // when both saves have gone through.
    core::jsave(ctx_.plans_path(), next_plans);
    try {
        core::jsave(ctx_.meta_path(), next_meta);
    } catch (...) {
        // Put the old plans back so the two files keep agreeing with each other and memory.
        try {
            // Memory keeps the old plans: kept, so the file gets them once it can be written.
            core::jsave(ctx_.plans_path(), *cur_plans, core::SaveFailure::kept);
        } catch (const std::exception& err) {
            core::logf(
                "Floor plans: the sensor placements could not be saved and the previous plans "
                "could not be restored ({}); {} holds the new plans until its folder takes a "
                "write again.",
                err.what(), ctx_.plans_path().string());
        }
        // The caller gets the error of the failed metadata save, whether or not the old plans
        // could be put back.
        throw;
    }

    auto meta_doc = make_doc(std::move(next_meta));
    auto plans_doc = std::make_shared<const Json>(std::move(next_plans));
    // Both pointers change under one hold of guard_, so set_plans, which reads the two together,
    // cannot pick up a mixed pair.
    std::lock_guard lk(guard_);
    meta_ = std::move(meta_doc);
    plans_ = std::move(plans_doc);
}

}  // namespace tollamere::registry
