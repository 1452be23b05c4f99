/*
 * Builds the landscape PDF that lists sensors with their installation and calibration data,
 * followed by a calibration history when any log entries exist. build_records walks the JSON rows
 * once: record_row turns each into a table row, with due_cell and due_status wording and colouring
 * the due date, while the row's calibration log entries are gathered as pointers for the second
 * table. Stored values are read through txt and whole, which tolerate missing fields and mixed
 * JSON types. Blocks are queued in reading order, and nothing is returned until finish has laid
 * them out.
 */
#include "report_pdf/records_report.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "report_pdf/layout.h"
#include "report_pdf/site_report.h"
#include "report_pdf/styles.h"
#include "report_pdf/text_format.h"

namespace tollamere::report_pdf {

namespace {

using core::Json;

constexpr double kPageW = 792, kPageH = 612;
// Equals the page width less two 36-point side margins; the column widths of both tables add up to
// it, so widening one column means narrowing another.
constexpr double kW = 720;  // content width: 10 in
const char* const kMidDot = " \u00B7 ";

// A stored value as it is printed: texts as they are, numbers in their shortest form.
std::string txt(const Json* v) {
    // A missing field and a JSON null both become empty text, which callers test to choose a dash
    // or a fallback.
    if (!v || v->is_null()) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<long long>());
    if (v->is_number_unsigned()) return std::to_string(v->get<unsigned long long>());
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Whole-valued floats keep a ".0": 3.0 prints as "3.0" while the integer 3 prints as "3".
        // The 1e15 limit keeps the cast within range.
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e15)
            return std::to_string(static_cast<long long>(d)) + ".0";
        char buf[64];
        // Fifteen significant digits drop binary rounding noise, so 0.1 + 0.2 prints as 0.3.
        std::snprintf(buf, sizeof buf, "%.15g", d);
        return buf;
    }
    if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
    return v->dump();
}

const Json* field(const Json& obj, const char* key) { return core::json_member(obj, key); }

std::string text_of(const Json& obj, const char* key) { return txt(field(obj, key)); }

std::string or_dash(const std::string& s) { return s.empty() ? kDash : s; }

std::optional<long long> whole(const Json* v) {
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number()) {
        const double d = v->get<double>();
        if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;  // NaN, infinities, beyond 64 bits
        return static_cast<long long>(d);
    }
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        char* end = nullptr;
        // strtoll reports overflow through errno but never clears it, so a stale value would
        // reject a good number.
        errno = 0;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        if (end == s.c_str() || errno != 0) return std::nullopt;
        while (*end == ' ') ++end;
        // Only trailing spaces may follow the digits: "30 " gives 30, "30d" gives nullopt.
        if (*end) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

Markup due_cell(const Json& rec) {
    const std::string due = text_of(rec, "cal_due");
    // Without a due date, a required calibration shows as "not set", so it stands apart from
    // sensors that need none.
    if (due.empty()) return Markup(text_of(rec, "cal_req") == "yes" ? "not set" : kDash);
    const auto days = whole(field(rec, "cal_days"));
    // A due date without a usable day count throws, which abandons the whole report, since the
    // status is taken from cal_days and not worked out from the date.
    if (!days)
        throw std::invalid_argument("the calibration record with due date " + due +
                                    " has no day count");
    const Json* remind = field(rec, "remind_days");
    auto [col, status] = due_status(*days, remind ? *remind : Json());
    return Markup().color(col, Markup().bold(due).br().text(status));
}

// Makes the eight cells of one sensor, in the order of the headings and widths in build_records; a
// change here must be matched in both. The keys n and lb must exist, while everything else may be
// absent.
std::vector<TableCell> record_row(const Json& row) {
    const std::string n = text_of(row, "n"), lb = text_of(row, "lb");
    if (!field(row, "n") || !field(row, "lb"))
        throw std::invalid_argument("a records row lacks the sensor name or label");
    const Json* rp = field(row, "rec");
    // A missing or non-object record becomes an empty object, so the lookups below find nothing
    // and fall back to dashes.
    const Json rec = rp && rp->is_object() ? *rp : Json::object();

    Markup sensor;
    sensor.bold(lb);
    // The name is added under the label only when the two differ.
    if (n != lb) sensor.br().text(n);
    if (const std::string loc = text_of(row, "loc"); !loc.empty())
        sensor.br().color("#5d6f83", loc);

    Markup make;
    std::string mm = text_of(rec, "maker");
    if (const std::string model = text_of(rec, "model"); !model.empty())
        mm += (mm.empty() ? "" : " ") + model;
    const std::string serial = text_of(rec, "serial");
    // The row's own model_gw stands in only when the record has no maker, model or serial.
    if (mm.empty() && serial.empty()) {
        make.text(or_dash(text_of(row, "model_gw")));
    } else {
        make.text(mm);
        if (!serial.empty()) make.br().text("S/N " + serial);
    }

    Markup installed(or_dash(text_of(rec, "installed")));
    if (const std::string by = text_of(rec, "installed_by"); !by.empty())
        installed.br().text("by " + by);

    std::string connected = text_of(rec, "connected");
    // The recorded date wins; otherwise the row's numeric first time is formatted as a date.
    if (connected.empty()) {
        const Json* first = field(row, "first");
        if (first && first->is_number()) connected = fdt(first->get<double>(), "%Y-%m-%d");
    }

    const std::string req = text_of(rec, "cal_req");
    std::string cal = kDash;
    if (req == "yes") {
        cal = "Required";
        if (const std::string m = text_of(rec, "cal_months"); !m.empty())
            cal += ", every " + m + " months";
    } else if (req == "no") {
        cal = "Not required";
    }

    Markup last(or_dash(text_of(rec, "last_cal")));
    if (const std::string by = text_of(rec, "cal_by"); !by.empty()) last.br().text(by);
    if (const std::string cert = text_of(rec, "cert"); !cert.empty()) last.br().text("cert " + cert);

    return {cell(sensor),
            cell(Markup(or_dash(text_of(rec, "function")))),
            cell(make),
            cell(installed),
            cell(Markup(or_dash(connected))),
            cell(Markup(cal)),
            cell(last),
            cell(due_cell(rec))};
}

// Unrecognised results print as stored, and an empty one stays blank.
std::string result_text(const std::string& r) {
    if (r == "pass") return "Pass";
    if (r == "adjusted") return "Adjusted";
    if (r == "fail") return "Failed";
    return r;
}

// Converts inches to points, 72 to the inch: 1.4 becomes 100.8.
std::vector<double> widths(std::initializer_list<double> inches) {
    std::vector<double> w;
    for (double in : inches) w.push_back(in * 72);
    return w;
}

}  // namespace

// Picks colour and wording from the days left. A reminder window that is missing, unreadable or 0
// counts as 7, so -3 gives red "3 days overdue", 5 gives amber "in 5 days" and 8 gives green "in 8
// days".
std::pair<std::string, std::string> due_status(long long days, const Json& remind_days) {
    long long window = 7;
    if (auto r = whole(&remind_days); r && *r != 0) window = *r;
    std::string col = days < 0 ? "#dc3a3a" : days <= window ? "#c4840c" : "#13a065";
    std::string status = days < 0    ? std::to_string(-days) + " days overdue"
                         : days == 0 ? "due today"
                                     : "in " + std::to_string(days) + " days";
    return {col, status};
}

std::string build_records(const Json& rows, const std::string& site, const RecordsOptions& opt) {
    // Affects only the printed times; due states come from the stored day counts.
    const double now = opt.now.value_or(static_cast<double>(std::time(nullptr)));
    // Input that is not an array yields a report with 0 sensors. This local copy must outlive the
    // log pointers collected below.
    const Json list = rows.is_array() ? rows : Json::array();

    PageTemplate page;
    page.width = kPageW;
    page.height = kPageH;
    page.left = page.right = page.top = 36;
    page.bottom = 43.2;
    const std::string left_footer =
        "Tollamere" + std::string(kMidDot) + site + kMidDot + "sensor records" + kMidDot + fdt(now);
    // The footer is captured by value, so the callback does not depend on this function's locals.
    // Its baseline, 28.8 points above the page edge, lies inside the 43.2-point bottom margin,
    // clear of the content.
    page.on_page = [left_footer](cairo_t* cr, int n) {
        set_color(cr, rgb(MUT));
        draw_text(cr, left_footer, 36, kPageH - 28.8, 7.5, false);
        draw_text(cr, "Developed by Kettleby Diraderuro LLC" + std::string(kMidDot) + "page " +
                          std::to_string(n),
                  kPageW - 36, kPageH - 28.8, 7.5, false, Align::right);
    };
    Document doc(page, {"Tollamere sensor records", "Tollamere - Kettleby Diraderuro LLC",
                        "Tollamere"});

    // Groups two paragraphs into one block because a row takes a single block per column.
    BlockPtr heading = keep_together({
        paragraph(Markup("Sensor records and calibration"), style_h1()),
        paragraph(Markup(site + kMidDot + std::to_string(list.size()) + " sensors" + kMidDot +
                         fdt(now)),
                  style_b()),
    });
    // The drawn logo is 150 points wide: the title starts clear of it.
    doc.add(row({158, kW - 158}, {logo_block(opt.logo_dir), heading}));
    doc.add(spacer(10));

    std::vector<std::vector<TableCell>> table_rows;
    std::vector<TableCell> head;
    for (const char* h : {"Sensor", "Function", "Make / model / serial", "Installed",
                          "First connected", "Calibration", "Last calibrated", "Next due"})
        head.push_back(cell(Markup(h), style_cb()));
    table_rows.push_back(std::move(head));
    struct Entry {
        std::string lb;
        const Json* e;
    };
    std::vector<Entry> logs;
    for (const auto& r : list) {
        table_rows.push_back(record_row(r));
        // Taken from r itself, not from the copy record_row makes, so the entry pointers stay
        // valid until the history is built.
        const Json* rec = field(r, "rec");
        const Json* log = rec ? field(*rec, "cal_log") : nullptr;
        if (log && log->is_array())
            for (const auto& e : *log) logs.push_back({text_of(r, "lb"), &e});
    }
    doc.add(table(widths({1.4, 2.3, 1.45, 0.95, 0.95, 1.05, 1.15, 0.75}), std::move(table_rows),
                  1, dark_header_table(true, false)));

    if (!logs.empty()) {
        // Newest first, compared as text, which matches time order for year-first dates such as
        // 2025-06-01. Entries with equal dates keep the row order, and undated ones sink to the
        // end.
        std::stable_sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) {
            return text_of(*a.e, "date") > text_of(*b.e, "date");
        });
        std::vector<std::vector<TableCell>> hist;
        std::vector<TableCell> hhead;
        for (const char* h :
             {"Sensor", "Date", "By", "Certificate", "Result", "As found", "As left", "Notes"})
            hhead.push_back(cell(Markup(h), style_cb()));
        hist.push_back(std::move(hhead));
        for (const auto& [lb, e] : logs)
            hist.push_back({cell(Markup(lb)), cell(Markup(text_of(*e, "date"))),
                            cell(Markup(text_of(*e, "by"))), cell(Markup(text_of(*e, "cert"))),
                            cell(Markup(result_text(text_of(*e, "result")))),
                            cell(Markup(text_of(*e, "found"))), cell(Markup(text_of(*e, "left"))),
                            cell(Markup(text_of(*e, "notes")))});
        doc.add(spacer(12));
        doc.add(paragraph(Markup("Calibration history"), style_h2()));
        doc.add(table(widths({1.4, 0.8, 1.3, 1.2, 0.8, 1.3, 1.3, 1.9}), std::move(hist), 1,
                      dark_header_table(false, false)));
    }
    return doc.finish();
}

}  // namespace tollamere::report_pdf
