// Supplier key sheets: the CSV files in which suppliers ship the LoRaWAN keys of a batch of
// sensors, one row per sensor, under headings that differ from supplier to supplier. The import
// finds the columns by their headings, cleans the identifiers, recognises the model from free
// text and merges the good rows into "keysheet.json" (DevEUI -> {app_eui, app_key, model, name,
// location}). The file holds AppKeys: it is written 0600 and no key leaves this PC through the
// API. Used by Gateway::import_keys and Gateway::add_found; the pure pieces are here so that
// tests can drive them with tables.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tollamere::gateway {

// A heading lower-cased with everything but a-z removed ("Dev EUI", "dev_eui" -> "deveui").
std::string norm(std::string_view heading);

// The leftmost of the normalised headings that equals one of `keys`, or contains one of them
// when that key is longer than four letters ("name" and "type" match only exactly).
std::optional<std::size_t> col(const std::vector<std::string>& head,
                               std::initializer_list<std::string_view> keys);

// The columns of the six fields a key-sheet row may give.
struct KeyColumns {
    std::optional<std::size_t> dev_eui, app_eui, app_key, model, name, location;
};
KeyColumns key_columns(const std::vector<std::string>& head);

// The catalogue model a free-text model cell names ("Dragino D22-LB" -> "d22lb", "LHT65" ->
// "lht65n"), or "" when none does.
std::string match_model(std::string_view cell);

// Whether a CSV text has a carriage return outside quotes that does not end a CR LF pair (old
// Mac line ends): such a file cannot be read as rows reliably and is refused.
bool has_lone_cr(std::string_view csv);

struct KeySheetImport {
    int imported = 0;            // rows of this file stored
    int total = 0;               // entries in the key sheet afterwards
    std::vector<int> bad_rows;   // the first 20 rows (the heading is row 1) that were refused
    core::Json to_json() const;  // {"imported", "total", "bad_rows"}
};

// Merges the good rows of a CSV text into `sheet` (a DevEUI -> entry map). Throws
// core::ValidationError when the text is empty, when its first row names no DevEUI or AppKey
// column, or when it has old Mac line ends; `sheet` is unchanged then.
KeySheetImport merge_key_sheet(core::Json& sheet, std::string_view csv);

// The stored key sheet for readers that only look: a missing file reads as an empty map; an
// unreadable or damaged file, or one that is no JSON object, is set aside as
// "keysheet.json.bad-<time>" with one log line and reads as an empty map. Never throws.
core::Json load_keysheet(const std::filesystem::path& path);
// The stored key sheet for an import that will rewrite it: a missing file is an empty map; a
// file that exists but cannot be read or is no JSON object throws core::ValidationError, so the
// import never writes over keys it could not read.
core::Json load_keysheet_for_update(const std::filesystem::path& path);
// Writes the key sheet (one-space indent, ASCII) through a temporary file created 0600.
void save_keysheet(const std::filesystem::path& path, const core::Json& sheet);

}  // namespace tollamere::gateway
