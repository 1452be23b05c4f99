/*
 * Turns a supplier's CSV text into entries of the stored key sheet, a JSON object keyed by DevEUI.
 * The text passes the line-end check, the CSV parser and the heading match; then each row is
 * cleaned, checked and put into a copy that replaces the caller's sheet only at the end.
 * Gateway::import_keys runs load, merge and save under sheet_mu_, then hands the result to sheet_
 * under mu_. Of the two loaders, the one for an import throws on a file it can't read, so the save
 * is never reached.
 */
#include "gateway/keysheet.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/csv.h"
#include "core/error.h"
#include "core/state_file.h"
#include "core/utf8.h"
#include "gateway/clean.h"
#include "gateway/gateway.h"
#include "intake/models.h"

namespace tollamere::gateway {

using core::Json;

namespace {

constexpr std::size_t MAX_BAD_ROWS = 20;
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Lower-cased, only a-z (and 0-9 when `digits`) kept.
std::string letters(std::string_view s, bool digits) {
    std::string out;
    // Plain ASCII ranges, so the bytes of accented letters drop out whatever the locale: "Dragino
    // D22-LB" gives "draginod22lb" with digits and "draginodlb" without.
    for (char ch : s) {
        const char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        if ((c >= 'a' && c <= 'z') || (digits && c >= '0' && c <= '9')) out += c;
    }
    return out;
}

// Empty for a column the sheet lacks and for a row that ends before it, so callers need not check
// either.
std::string cell(const core::CsvRow& row, std::optional<std::size_t> c) {
    if (!c || *c >= row.size()) return {};
    return core::trim(row[*c]);
}

// A model's match text: its label up to the first "(" followed by its key, letters and digits.
std::string match_text(const intake::SensorModel& m) {
    std::string_view label = m.label;
    label = label.substr(0, label.find('('));
    return letters(std::string(label) + std::string(m.key), true);
}

bool id_ok(const std::string& s, std::size_t len) {
    return s.size() == len && is_hex(s);
}

}  // namespace

std::string norm(std::string_view heading) {
    return letters(heading, false);
}

std::optional<std::size_t> col(const std::vector<std::string>& head,
                               std::initializer_list<std::string_view> keys) {
    // Headings are the outer loop, so position in the file beats the order of `keys`: with "type"
    // before "model", the keys {"model", "type"} pick "type".
    for (std::size_t i = 0; i < head.size(); ++i)
        for (auto k : keys)
            if (head[i] == k || (k.size() > 4 && head[i].find(k) != std::string::npos)) return i;
    return std::nullopt;
}

KeyColumns key_columns(const std::vector<std::string>& head) {
    KeyColumns c;
    c.dev_eui = col(head, {"deveui"});
    c.app_eui = col(head, {"appeui", "joineui"});
    c.app_key = col(head, {"appkey"});
    c.model = col(head, {"model", "type"});
    c.name = col(head, {"name", "sensorname"});
    c.location = col(head, {"location"});
    return c;
}

std::string match_model(std::string_view text) {
    const std::string t = letters(text, true);
    // An empty text is found in every string, so a blank cell would otherwise take the first
    // catalogue model.
    if (t.empty()) return {};
    // The first catalogue entry that fits wins, so the catalogue's order matters. The cell must
    // lie within the match text, not the reverse: "lht65" is found in "lht65n", but an extra word
    // in the cell can prevent a match.
    for (const auto& m : intake::MODELS)
        if (t == m.key || match_text(m).find(t) != std::string::npos) return std::string(m.key);
    return {};
}

bool has_lone_cr(std::string_view s) {
    // A quote opens a quoted field only at the field's start; in 5" pipe it is plain text. Within
    // quotes, a second quote may close the field or begin a doubled pair, so quote_in_quoted waits
    // for the next character: another quote leads back to quoted.
    enum { start, unquoted, quoted, quote_in_quoted } st = start;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (st == quoted) {
            if (c == '"') st = quote_in_quoted;
            continue;
        }
        if (c == '\r') {
            // A carriage return as the very last character counts as alone too.
            if (i + 1 >= s.size() || s[i + 1] != '\n') return true;
            ++i;
            st = start;
            continue;
        }
        if (c == '\n' || c == ',') {
            st = start;
        } else if (c == '"' && (st == start || st == quote_in_quoted)) {
            st = quoted;
        } else {
            st = unquoted;
        }
    }
    return false;
}

Json KeySheetImport::to_json() const {
    Json j = Json::object();
    j["imported"] = imported;
    j["total"] = total;
    j["bad_rows"] = bad_rows;
    return j;
}

KeySheetImport merge_key_sheet(Json& sheet, std::string_view text) {
    while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    if (text.empty()) throw core::ValidationError("The file is empty");
    if (has_lone_cr(text))
        throw core::ValidationError(
            "The file has old Mac line ends (a carriage return alone); save it again as CSV "
            "(comma-separated) and import that");
    const std::vector<core::CsvRow> rows = core::csv_parse(text);
    if (rows.empty()) throw core::ValidationError("The file is empty");
    std::vector<std::string> head;
    for (const auto& h : rows[0]) head.push_back(norm(h));
    const KeyColumns ci = key_columns(head);
    if (!ci.dev_eui || !ci.app_key)
        throw core::ValidationError(
            "The first row must name the columns; Tollamere needs at least DevEUI and AppKey "
            "(AppEUI/JoinEUI, Model, Name and Location are optional)");

    // Working on a copy leaves `sheet` untouched should a row throw.
    Json out = sheet.is_object() ? sheet : Json::object();
    KeySheetImport r;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Counts parsed rows, not text lines: rows[1] is reported as row 2.
        const int number = static_cast<int>(i) + 1;
        const std::string dev_eui = hex_cleanup(Json(cell(row, ci.dev_eui)));
        const std::string app_eui = hex_cleanup(Json(cell(row, ci.app_eui)));
        const std::string app_key = hex_cleanup(Json(cell(row, ci.app_key)));
        // A row with neither identifier left after cleaning is skipped without being reported as
        // bad.
        if (dev_eui.empty() && app_key.empty()) continue;
        // Hex digits, two a byte: 8 bytes for an EUI, 16 for the AppKey. A missing AppEUI is
        // accepted, but a malformed one refuses the whole row.
        if (!id_ok(dev_eui, 16) || !id_ok(app_key, 32) ||
            !(app_eui.empty() || id_ok(app_eui, 16))) {
            if (r.bad_rows.size() < MAX_BAD_ROWS) r.bad_rows.push_back(number);
            continue;
        }
        Json e = Json::object();
        e["app_eui"] = app_eui;
        e["app_key"] = app_key;
        e["model"] = match_model(cell(row, ci.model));
        // A file in another encoding must not make the sheet unwritable.
        e["name"] = core::utf8_cut(core::utf8_sanitize(cell(row, ci.name)), 60);
        e["location"] = core::utf8_cut(core::utf8_sanitize(cell(row, ci.location)), 80);
        // The entry is replaced whole, so a blank name clears an earlier one. Two rows with one
        // DevEUI both count: on an empty sheet they give imported 2, total 1.
        out[dev_eui] = std::move(e);  // a DevEUI already held keeps its place
        ++r.imported;
    }
    r.total = static_cast<int>(out.size());
    sheet = std::move(out);
    return r;
}

Json load_keysheet(const std::filesystem::path& path) {
    // The state-file rule: a damaged sheet is set aside with one log line, so the keys it holds
    // can be recovered by hand and the next import starts a new sheet beside it.
    return core::jload(path, Json::object(), core::JsonKind::object);
}

Json load_keysheet_for_update(const std::filesystem::path& path) {
    std::error_code ec;
    // Only a definite "not there" counts as missing; an error from the check itself goes on to the
    // open below.
    if (!std::filesystem::exists(path, ec) && !ec) return Json::object();
    const std::string refuse =
        "The stored key sheet (keysheet.json in the data folder) can't be read, so importing "
        "would lose the keys it holds; repair it or move it away, then import again";
    std::ifstream f(path, std::ios::binary);
    if (!f) throw core::ValidationError(refuse);
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) throw core::ValidationError(refuse);
    std::string_view text = ss.view();
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    Json j;
    try {
        j = core::parse_json(text);
    } catch (const std::exception&) {
        throw core::ValidationError(refuse);
    }
    // merge_key_sheet would treat such a value as an empty map, and the save would then replace
    // the file.
    if (!j.is_object()) throw core::ValidationError(refuse);
    return j;
}

void save_keysheet(const std::filesystem::path& path, const Json& sheet) {
    core::save_text(path, core::dump_state(sheet), 0600);
}

}  // namespace tollamere::gateway

namespace tollamere::gateway {

Json Gateway::keysheet() const {
    return load_keysheet(deps_.data_dir / KEYSHEET_FILE);
}

Json Gateway::import_keys(std::string_view csv) {
    // One import at a time: each reads, merges and rewrites the whole sheet.
    std::lock_guard one(sheet_mu_);
    const auto path = deps_.data_dir / KEYSHEET_FILE;
    Json sheet = load_keysheet_for_update(path);
    const KeySheetImport r = merge_key_sheet(sheet, csv);
    save_keysheet(path, sheet);
    {
        // Taken only for this copy, so the file work above doesn't hold up the poll threads, which
        // need mu_ too.
        std::lock_guard lk(mu_);
        sheet_ = sheet;  // the status's found devices show the new entries at once
    }
    log("gateway: key sheet imported: " + std::to_string(r.imported) + " row(s), " +
        std::to_string(r.total) + " device(s) on the sheet");
    return r.to_json();
}

}  // namespace tollamere::gateway
