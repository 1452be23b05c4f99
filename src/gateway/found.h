// Found devices: sensors the built-in network server heard asking to join that are not in the
// gateway configuration yet. The operator picks some, may type a name, model, location or
// AppKey for each, and adds them in one go; the keys come from what was typed or from the
// supplier's key sheet. This file builds the enlarged configuration; Gateway::add_found checks
// it whole (clean) and applies it under the configuration lock, so the addition is all or
// nothing.
#pragma once

#include <string_view>

#include "core/json_text.h"

namespace tollamere::gateway {

// The first entry of the network server's "found" list whose dev_eui equals `dev_eui`, or an
// empty record (none running, not listed, or a list of another shape).
core::Json found_for(const core::Json& found_list, std::string_view dev_eui);

struct FoundAddition {
    core::Json doc;    // the configuration document with the new sensors appended (unchecked)
    core::Json added;  // the cleaned DevEUIs, in item order
};

// Appends one OTAA sensor per item of `items` (records with dev_eui and optionally app_key,
// name, model, location) to a copy of `doc`. Name, model, location and AppEUI come from the
// item, else the key-sheet entry (`sheet`: DevEUI -> entry), else defaults; the AppEUI falls
// back to the found device's JoinEUI. Under a polled source the new sensors are added switched
// off: they have no start byte yet, and a start byte of 0 would read another sensor's bytes.
// Throws core::ValidationError, changing nothing, for an item without any AppKey, a DevEUI that
// a configured sensor already has, or a DevEUI given twice.
FoundAddition add_found_devices(const core::Json& doc, const core::Json& items,
                                const core::Json& sheet, const core::Json& found_list);

}  // namespace tollamere::gateway
