// The reload at start: in live mode the start-up refills the empty live table from the daily CSV
// logs of the last 32 days, so every sensor shows at once with its recent readings (and a sensor
// that has gone quiet with its last one). Runs once, on the main thread, before any data source
// starts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/app_context.h"
#include "core/clock.h"
#include "registry/reading_store.h"

namespace tollamere::registry {

// Reads the logs oldest day first and hands each row inside its kind's span to store.record with
// the row's own time and log = false; a sensor with no row inside its span gets its newest older
// row. Rows that cannot be read are skipped; a file that cannot be read or is damaged is passed
// over from that point with one log line naming it. Prints "Reloaded N readings for M sensors
// from logs" when N > 0. Returns N, the rows handed to the store without failure. The rows'
// order of arrival (ArrivalOrder) at the end of today's file is handed on to the store, whose
// readings continue that file.
//
// The daily log has no columns for a corrosion node's class, reactivity and cartridge: when
// `newest_report` is given, the newest reading of each corrosion node is completed (see
// ReadingStore::complete_latest) from what it returns for the node's name, the node's newest
// report in the history database as a JSON object of numbers.
std::size_t reload_history(ReadingStore& store, const core::AppContext& ctx,
                           const core::Clock& clock,
                           const std::function<core::Json(const std::string&)>& newest_report = {});

}  // namespace tollamere::registry
