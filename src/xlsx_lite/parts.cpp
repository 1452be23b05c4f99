/*
 * Builds the XML of a workbook's parts by appending to one string per part. A worksheet flows from
 * _sheet through append_row and append_cell to the text and number writers, and free text is
 * filtered and escaped on the way by append_xml_text. The parts refer to each other by number:
 * sheet k is sheet{k}.xml in the content types and rId{k} in both the workbook and its
 * relationships, so their builders must be given the same count of sheets. The style numbers put
 * on cells are positions in the cellXfs list of STYLES. No state is kept between calls, but
 * workbook_xml expects names already settled by sheet_names.
 */
#include "xlsx_lite/parts.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "core/number_text.h"
#include "core/utf8.h"

namespace tollamere::xlsx_lite {
namespace {

// An XML declaration has to be the very first bytes of a part, so the builders start their output
// with it. STYLES carries its own copy inside its literal.
constexpr std::string_view XML_DECL = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view NS_PKG_RELS =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view NS_DOC_RELS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The longest sheet name that spreadsheet programs accept, in characters.
constexpr size_t MAX_NAME = 31;
// Leaves room for an underscore and two digits within MAX_NAME: 28 + 3 = 31.
constexpr size_t UNIQUE_STEM = 28;

// The buffer cannot run out, as a 64-bit integer takes at most 20 characters with its sign, so the
// result of to_chars needs no error check.
void append_int(std::string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// ASCII is handled byte by byte and anything else is decoded first, so that a sequence is copied
// whole or dropped whole. Existing entities are not recognised: "&amp;" comes out as "&amp;amp;",
// so text must pass through here only once.
void append_xml_text(std::string& out, std::string_view s, bool attribute) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    if (attribute)
                        out += "&quot;";
                    else
                        out += '"';
                    break;
                default:
                    // A stray control character makes the whole part unreadable, so it goes.
                    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                        out += static_cast<char>(c);
            }
            continue;
        }
        const core::Utf8Char u = core::utf8_decode_at(s, i);
        if (u.valid && u.cp != 0xFFFE && u.cp != 0xFFFF) out.append(s.substr(i, u.len));
        // Steps over a rejected sequence too, which is what drops it; the loop relies on this
        // length being at least 1 even for invalid bytes.
        i += u.len;
    }
}

// Only the characters that cannot reach the XML at all; escaping comes later.
std::string strip_illegal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const core::Utf8Char u = core::utf8_decode_at(s, i);
        const bool legal = u.valid &&
                           (u.cp >= 0x20 || u.cp == '\t' || u.cp == '\n' || u.cp == '\r') &&
                           u.cp != 0xFFFE && u.cp != 0xFFFF;
        if (legal) out.append(s.substr(i, u.len));
        i += u.len;
    }
    return out;
}

// Shortest round-trip text ("3.0", "1e+16"); nullopt-like "" for what a cell cannot hold.
std::string number_text(double v) {
    if (!std::isfinite(v)) return {};
    return core::py_repr(v);
}

// Style 0 is what a cell without the attribute gets, so leaving it out changes nothing and keeps
// large sheets smaller.
void append_style(std::string& out, int style) {
    if (style == 0) return;
    out += " s=\"";
    append_int(out, style);
    out += '"';
}

void append_ref(std::string& out, std::string_view col, std::string_view row) {
    out += "<c r=\"";
    out += col;
    out += row;
    out += '"';
}

// The text sits in the cell itself as an inline string, so the package needs no shared-strings
// part. Without xml:space="preserve" a reader may drop leading and trailing spaces.
void append_text_cell(std::string& out, std::string_view col, std::string_view row,
                      std::string_view text, int style) {
    append_ref(out, col, row);
    out += " t=\"inlineStr\"";
    append_style(out, style);
    out += "><is><t xml:space=\"preserve\">";
    append_xml_text(out, text, false);
    out += "</t></is></c>";
}

// A cell without a type attribute is read as a number. The text is appended unescaped, so callers
// must pass plain numeric text only.
void append_number_cell(std::string& out, std::string_view col, std::string_view row,
                        std::string_view number, int style) {
    append_ref(out, col, row);
    append_style(out, style);
    out += "><v>";
    out += number;
    out += "</v></c>";
}

// `col` and `row` together form the cell reference.
void append_cell(std::string& out, std::string_view col, std::string_view row, const CellValue& v,
                 int style) {
    // An empty variant matches none of the branches and so writes nothing, just like empty text.
    // The readers of the sheet still place the other cells correctly, because each cell carries
    // its own reference.
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (!s->empty()) append_text_cell(out, col, row, *s, style);
    } else if (const auto* t = std::get_if<DateTime>(&v)) {
        // Style 2 replaces the one passed in, since without a date format the cell would show a
        // bare number such as 25569.5. Eight decimals of a day are steps of about 0.9
        // milliseconds.
        append_number_cell(out, col, row, core::fixed(date_serial(*t), 8), 2);
    } else if (const auto* b = std::get_if<bool>(&v)) {
        append_text_cell(out, col, row, *b ? "yes" : "no", style);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, *n);
        append_number_cell(out, col, row, std::string_view(buf, res.ptr - buf), style);
    } else if (const auto* d = std::get_if<double>(&v)) {
        // NaN and the infinities have no spreadsheet form: the cell stays empty.
        if (std::isfinite(*d)) append_number_cell(out, col, row, core::py_repr(*d), style);
    }
}

// The column letters are shared by all rows of a sheet through `col_cache`, where entry i must
// hold the letters of column i. It grows only when a row is wider than those before it, so rows of
// different lengths are fine and the letters are worked out once per column.
void append_row(std::string& out, const std::vector<CellValue>& values, size_t row_number,
                int style, std::vector<std::string>& col_cache) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, row_number);
    const std::string_view row(buf, static_cast<size_t>(res.ptr - buf));
    out += "<row r=\"";
    out += row;
    out += "\">";
    while (col_cache.size() < values.size())
        col_cache.push_back(_col(col_cache.size()));
    for (size_t i = 0; i < values.size(); ++i)
        append_cell(out, col_cache[i], row, values[i], style);
    out += "</row>";
}

// `folded` must hold names already lowered with utf8_lower, since only the candidate is lowered
// here.
bool taken(const std::vector<std::string>& folded, const std::string& name) {
    const std::string f = core::utf8_lower(name);
    for (const auto& t : folded)
        if (t == f) return true;
    return false;
}

// A name with "_<n>" on the end, cut so that the whole stays within the limit.
std::string suffixed(const std::string& name, size_t n) {
    const std::string suffix = "_" + std::to_string(n);
    // The stem gives way once the number grows: "_7" leaves 28 characters for it, but "_100" has
    // four characters and leaves 27, for 31 in all.
    return core::utf8_cut(name, std::min(UNIQUE_STEM, MAX_NAME - suffix.size())) + suffix;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Month and day are not checked, so
// they must form a real date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before. That puts
    // the leap day at the end of the year, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first to get the floor;
    // `yoe` then stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For 1 January the month index is 10, and (153 * 10 + 2)
    // / 5 = 306 days lie before it.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years have 146097 days. The constant moves day 0 to 1970-01-01: that date
    // gives 4 * 146097 + 135080 = 719468, hence 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

// Letters are base 26 without a zero digit, which is why 1 is taken off before each division.
// Index 27 starts at n = 28: 27 % 26 gives B, n becomes 1 and gives A, so the result is "AB".
// Index 701 gives "ZZ".
std::string _col(size_t i) {
    std::string letters;
    for (size_t n = i + 1; n != 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    return letters;
}

std::string _cell(std::string_view ref, const CellValue& v, int style) {
    std::string out;
    // The whole reference goes in as the column with an empty row, as the two are simply joined.
    append_cell(out, ref, "", v, style);
    return out;
}

std::string _sheet(const std::vector<CellValue>& header,
                   const std::vector<std::vector<CellValue>>& rows,
                   const std::vector<double>& widths) {
    std::string out;
    // A rough guess at the size that only saves reallocations; a wrong guess does no harm.
    out.reserve(1024 + rows.size() * (header.size() + 1) * 48);
    out += XML_DECL;
    out += "<worksheet xmlns=\"";
    out += NS_MAIN;
    // The order of the elements is fixed by the format: views, columns, data, then the filter. The
    // pane keeps row 1 in place while the rest scrolls from A2.
    out +=
        "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
        "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>";
    if (!widths.empty()) {
        out += "<cols>";
        for (size_t j = 1; j <= widths.size(); ++j) {
            // A width that is no number would make the part invalid; that column keeps the
            // default width instead.
            const std::string w = number_text(widths[j - 1]);
            if (w.empty()) continue;
            out +=
                fmt::format("<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", j, w);
        }
        out += "</cols>";
    }
    out += "<sheetData>";
    std::vector<std::string> col_cache;
    // Row 1 is written even for an empty header, so data starts at row 2, below the frozen pane.
    // That is why rows[0] gets number 0 + 2.
    append_row(out, header, 1, 1, col_cache);
    for (size_t r = 0; r < rows.size(); ++r)
        append_row(out, rows[r], r + 2, 0, col_cache);
    out += "</sheetData>";
    if (!rows.empty() || !header.empty()) {
        out += "<autoFilter ref=\"A1:";
        // The filter spans the header cells only: three headers give "A1:C1". Rows without a
        // header give "A1:A1".
        out += _col(header.empty() ? 0 : header.size() - 1);
        out += "1\"/>";
    }
    out += "</worksheet>";
    return out;
}

std::vector<std::string> sheet_names(const std::vector<SheetSpec>& sheets) {
    std::vector<std::string> names, folded;
    names.reserve(sheets.size());
    for (size_t i = 0; i < sheets.size(); ++i) {
        std::string name;
        // Illegal characters go before the cut, so that they do not use up any of the 31. Removing
        // single bytes cannot split a character, since the forbidden ones are ASCII and the bytes
        // of longer UTF-8 sequences are all 0x80 or above.
        for (char c : strip_illegal(sheets[i].sheet_name))
            if (std::string_view("[]:*?/\\").find(c) == std::string_view::npos) name += c;
        name = core::utf8_cut(name, MAX_NAME);
        if (name.empty()) name = "Sheet" + std::to_string(i + 1);
        // Spreadsheet programs see "Data" and "data" as one sheet. The usual answer to a clash
        // is "_<i>"; when that cannot help (the candidate is already that very name, which
        // is taken), the next free number is used instead, which always ends since each number
        // gives a different name.
        while (taken(folded, name)) {
            // For "Data", "data" the second name has i = 1 and becomes "data_1". If that is taken
            // as well, the suffix is added again, until the cut to the stem length makes the
            // result repeat itself.
            const std::string next = suffixed(name, i);
            if (next == name) {
                // Takes the "_<i>" off again, so that the new number replaces it instead of
                // following it. A name of 28 characters plus "_2" has 30, and 30 - 1 - 1 gives
                // back the 28.
                const std::string stem =
                    core::utf8_cut(name, core::utf8_length(name) - std::to_string(i).size() - 1);
                size_t n = i + 1;
                while (taken(folded, suffixed(stem, n)))
                    ++n;
                name = suffixed(stem, n);
                break;
            }
            name = next;
        }
        folded.push_back(core::utf8_lower(name));
        names.push_back(std::move(name));
    }
    return names;
}

// The sum is kept in whole microseconds and becomes a double only at the end, so that no rounding
// builds up. Noon on 1970-01-01 gives 25569.5.
double date_serial(const DateTime& t) {
    const long long days =
        days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
        days_from_civil(1899, 12, 30);
    const long long seconds = days * 86400LL + t.hour * 3600LL + t.minute * 60LL + t.second;
    const long long micros = seconds * 1'000'000LL + t.microsecond;
    return static_cast<double>(micros) / 1e6 / 86400.0;
}

std::string xml_text(std::string_view text, bool attribute) {
    std::string out;
    append_xml_text(out, text, attribute);
    return out;
}

std::string content_types_xml(size_t sheet_count) {
    std::string out(XML_DECL);
    out +=
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    for (size_t k = 1; k <= sheet_count; ++k)
        out += fmt::format(
            "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
            k);
    out +=
        "<Override PartName=\"/docProps/core.xml\" "
        "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/></Types>";
    return out;
}

std::string package_rels_xml() {
    return fmt::format(
        "{}<Relationships xmlns=\"{}\">"
        "<Relationship Id=\"rId1\" Type=\"{}/officeDocument\" Target=\"xl/workbook.xml\"/>"
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
        "core-properties\" Target=\"docProps/core.xml\"/></Relationships>",
        XML_DECL, NS_PKG_RELS, NS_DOC_RELS);
}

std::string core_props_xml(std::string_view creator, double created_ts) {
    // Floor, not a plain cast, which would round times before 1970 up: -0.5 belongs to second -1,
    // not 0.
    const std::time_t t = static_cast<std::time_t>(std::floor(created_ts));
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::string out(XML_DECL);
    out +=
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>";
    append_xml_text(out, creator, false);
    out += fmt::format(
        "</dc:creator><dcterms:created xsi:type=\"dcterms:W3CDTF\">"
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z</dcterms:created></cp:coreProperties>",
        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return out;
}

std::string workbook_xml(const std::vector<std::string>& names) {
    std::string out(XML_DECL);
    out += fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>", NS_MAIN, NS_DOC_RELS);
    for (size_t k = 1; k <= names.size(); ++k) {
        out += "<sheet name=\"";
        append_xml_text(out, names[k - 1], true);
        // The id must be the one workbook_rels_xml gives to the same sheet.
        out += fmt::format("\" sheetId=\"{0}\" r:id=\"rId{0}\"/>", k);
    }
    out += "</sheets></workbook>";
    return out;
}

std::string workbook_rels_xml(size_t sheet_count) {
    std::string out(XML_DECL);
    out += fmt::format("<Relationships xmlns=\"{}\">", NS_PKG_RELS);
    for (size_t k = 1; k <= sheet_count; ++k)
        out += fmt::format(
            "<Relationship Id=\"rId{0}\" Type=\"{1}/worksheet\" "
            "Target=\"worksheets/sheet{0}.xml\"/>",
            k, NS_DOC_RELS);
    // The styles come after the sheets so that sheet k keeps rId{k}: with three sheets they get
    // rId4.
    out += fmt::format(
        "<Relationship Id=\"rId{}\" Type=\"{}/styles\" Target=\"styles.xml\"/></Relationships>",
        sheet_count + 1, NS_DOC_RELS);
    return out;
}

// Cells pick a look by its position in cellXfs: 0 plain, 1 the header's bold white on a dark fill,
// 2 the date-time format. New looks belong at the end, with the count raised, or existing cells
// change their look. The first two fills are reserved by spreadsheet programs, so the header's own
// fill is number 2.
const std::string_view STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy-mm-dd hh:mm:ss"/></numFmts>)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="3"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FF16324A"/><bgColor indexed="64"/>)"
    R"(</patternFill></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="0" fontId="1" fillId="2" borderId="0" xfId="0" applyFont="1" applyFill="1"/>)"
    R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(</cellXfs></styleSheet>)";

}  // namespace tollamere::xlsx_lite
