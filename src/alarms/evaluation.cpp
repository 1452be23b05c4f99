#include "alarms/evaluation.h"

namespace tollamere::alarms {

core::Json GasEntry::to_json() const {
    return core::Json::object();
}
core::Json Evaluation::to_json(bool with_st) const {
    core::Json j = core::Json::object();
    add_to(j, with_st);
    return j;
}
void Evaluation::add_to(core::Json&, bool) const {}
Evaluation evaluate(const registry::SensorEntry& s, double, const AlarmContext& ctx) {
    return evaluate(s.name, s.kind, s.v, core::Json::object(), ctx);
}
Evaluation evaluate(std::string_view, registry::SensorKind kind, const registry::ReadingValues&,
                    const core::Json&, const AlarmContext&) {
    Evaluation e;
    e.kind = kind;
    return e;
}

}  // namespace tollamere::alarms
