// Checks the intake fuzz targets share: what every decoded or normalised reading must satisfy
// whatever bytes it came from. A failed check aborts, so libFuzzer keeps the input.
#pragma once

#include <cmath>
#include <cstdlib>

#include "core/json_text.h"
#include "intake/normalize.h"
#include "intake/plausible.h"

namespace tollamere::intake::fuzz {

inline void require(bool ok) {
    if (!ok) std::abort();
}

// normalize never throws; its values are numbers or null, except the two cartridge texts, and an
// ISA class is always 1 to 4. plausible and preview never throw either.
inline void check_fields(const core::Json& fields) {
    registry::Normalized n = normalize(fields);
    require(n.kind.has_value() || n.values.empty());
    for (std::size_t i = 0; i < n.values.size(); ++i) {
        auto key = n.values.key(i);
        auto v = n.values.value(i);
        if (key == "metal" || key == "isa_metal")
            require(v.type() == registry::ValueType::text);
        else
            require(v.is_null() || (v.is_number() && std::isfinite(*v.number())));
    }
    if (auto isa = n.values.number("isa")) require(*isa >= 1 && *isa <= 4);
    (void)plausible(fields);
    (void)preview(fields);
}

}  // namespace tollamere::intake::fuzz
