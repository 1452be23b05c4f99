/*
 * Lays the report out from top to bottom: title row, summary band, sensor sections, alert log and
 * closing note are added to one document, and the order of the add calls is the order on the
 * pages. Texts become Markup, then paragraphs or table cells, then blocks. The footer and the rule
 * come from a page callback that keeps its own copy of the footer text. The logo is settled before
 * the title row is built, from a picture file that passes a header check or else from drawn
 * shapes. Finishing the document comes last and gives the return value.
 */
#include "report_pdf/site_report.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <ctime>
#include <fstream>
#include <iterator>

#include "core/log.h"
#include "report_pdf/styles.h"
#include "report_pdf/text_format.h"

namespace tollamere::report_pdf {

namespace {

constexpr double kW = 525.6;  // content width
const char* const kMidDot = " \u00B7 ";

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An end time that is missing or 0 marks an alert as still active, and its duration then runs up
// to `now`. With start 1000, no end and now 4600, the row reads "still active" and "1 h 0 min".
BlockPtr alert_table(const std::vector<alerts::AlertLogRow>& rows, double now) {
    std::vector<std::vector<TableCell>> t;
    std::vector<TableCell> head;
    for (const char* h : {"Started", "Level", "Alert", "Ended", "Lasted", "Acknowledged"})
        head.push_back(cell(Markup(h), style_cb()));
    t.push_back(std::move(head));
    for (const auto& r : rows) {
        std::string sev = r.sev.value_or("");
        Markup ended;
        if (r.end && *r.end != 0)
            ended.text(fdt(r.end));
        else
            ended.bold("still active");
        // A row without a start falls back to this same value below, so its duration comes out as
        // "0 min".
        double e = (r.end && *r.end != 0) ? *r.end : now;
        Markup ack;
        if (!r.ack || *r.ack == 0) {
            ack.text(kDash);
        } else {
            ack.text(fdt(r.ack));
            if (r.ack_by && !r.ack_by->empty()) ack.text(kMidDot).text(*r.ack_by);
            if (r.ack_note && !r.ack_note->empty()) ack.br().text(*r.ack_note);
        }
        t.push_back({
            cell(Markup(fdt(r.start))),
            cell(Markup().color(severity_color(sev), Markup().bold(upper(sev)))),
            cell(Markup(r.title.value_or("")).br().color(MUT, r.detail.value_or(""))),
            cell(ended),
            cell(Markup(fdur(e - r.start.value_or(e)))),
            cell(ack),
        });
    }
    auto st = dark_header_table(true, false);
    st.pad_y = 3;
    st.pad_x = 3;  // "WARNING" in bold fits its 0.65 in column on one line
    // The widths add up to 525.6, the content width; widening one column means narrowing another.
    return table({68.4, 46.8, 226.8, 68.4, 46.8, 68.4}, std::move(t), 1, st);
}

}  // namespace

Markup legend(const std::vector<ChartSeries>& series) {
    Markup m;
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (i) m.text(" \u00A0 ");
        m.color(series_color(series[i], i), "\u25A0").text(" ").text(series[i].l);
    }
    return m;
}

BlockPtr logo_drawn() {
    return drawing(150, 40, [](cairo_t* cr) {
        // Heights in this drawing are given upwards from the bottom edge, while cairo counts
        // downwards from the top: fy(17) is 23.
        auto fy = [](double y) { return 40 - y; };
        const double r = 7, w = 150, h = 40;
        // Four quarter circles, clockwise from the top right corner; cairo joins each arc to the
        // previous one with a straight line, which gives the edges of the rounded box.
        cairo_new_sub_path(cr);
        cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
        cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
        cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        set_color(cr, rgb("#0F1722"));
        cairo_fill(cr);
        set_color(cr, rgb("#2fa4ff"));
        draw_text(cr, "Kettleby", 12, fy(17), 19, true, Align::left, true);
        set_color(cr, rgb("#36cfc9"));
        draw_text(cr, "D I R A D E R U R O", 13, fy(7), 5.5, false);
        cairo_set_line_width(cr, 1.6);
        cairo_move_to(cr, 62, fy(22));
        cairo_line_to(cr, 85, fy(16));
        cairo_line_to(cr, 110, fy(17));
        cairo_line_to(cr, 136, fy(26));
        cairo_stroke(cr);
    });
}

namespace {

// The pixel size of a baseline or progressive JPEG, from its frame header; nullopt when the
// bytes are not a JPEG picture PDF readers can show.
std::optional<std::pair<int, int>> jpeg_size(const std::string& b) {
    // Bytes are read as unsigned, since a negative char would neither equal 0xFF nor shift into a
    // correct 16-bit number.
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() < 4 || u(0) != 0xFF || u(1) != 0xD8) return std::nullopt;
    std::size_t i = 2;
    // Four bytes must remain at each step: two for the marker and two for the segment length.
    while (i + 4 <= b.size()) {
        if (u(i) != 0xFF) return std::nullopt;
        unsigned m = u(i + 1);
        // A marker may be preceded by extra 0xFF fill bytes, so the scan moves on by one byte and
        // looks again.
        if (m == 0xFF) {
            ++i;
            continue;
        }
        // The length is big-endian and counts its own two bytes, so less than 2 is invalid. A
        // segment at offset 2 with length 16 puts the next marker at 2 + 2 + 16 = 20.
        std::size_t len = (u(i + 2) << 8) | u(i + 3);
        if (len < 2) return std::nullopt;
        // Frame headers lie in C0 to CF, but C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditioning) share that range and carry no picture size.
        bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            // Offset i + 9, the component count, is the last byte read here; the fixed part of a
            // frame header is 8 bytes long. Height is stored before width.
            if (i + 9 >= b.size() || len < 8) return std::nullopt;
            int h = (u(i + 5) << 8) | u(i + 6), w = (u(i + 7) << 8) | u(i + 8);
            int comps = u(i + 9);
            if (w <= 0 || h <= 0 || w > 8000 || h > 8000) return std::nullopt;
            if (comps != 1 && comps != 3 && comps != 4) return std::nullopt;
            return std::pair{w, h};
        }
        i += 2 + len;
    }
    return std::nullopt;
}

}  // namespace

BlockPtr logo_block(const std::filesystem::path& dir) {
    if (dir.empty()) return logo_drawn();
    const auto path = dir / "report_logo.jpg";
    // With an error code the file checks report failure here instead of throwing, so a logo
    // problem does not stop the report.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return logo_drawn();
    std::string bytes;
    std::optional<std::pair<int, int>> size;
    {
        std::ifstream f(path, std::ios::binary);
        auto n = std::filesystem::file_size(path, ec);
        // The size limit of 16 MiB is tested before anything is read. If opening, sizing or
        // parsing fails, `size` stays empty and the drawn logo is used.
        if (f && !ec && n <= 16u * 1024 * 1024) {
            bytes.assign(std::istreambuf_iterator<char>(f), {});
            size = jpeg_size(bytes);
        }
    }
    if (!size) {
        core::logf("report: {} cannot be read as a JPEG picture; the drawn logo stands in",
                   path.string());
        return logo_drawn();
    }
    // The drawing callback runs after this function has returned, so it shares ownership of the
    // bytes; copies of the callback then share one buffer.
    auto data = std::make_shared<std::string>(std::move(bytes));
    const auto w = size->first, h = size->second;
    return drawing(135, 45, [data, w, h](cairo_t* cr) {
        // The PDF takes the JPEG bytes as they are; the pixels of the surface are never used.
        cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        // Cairo may hold on to the surface after the destroy call below, which gives up only this
        // reference. The attached bytes therefore get their own heap copy, which cairo releases
        // through the callback.
        auto* copy = new std::string(*data);
        cairo_surface_set_mime_data(
            img, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()),
            copy->size(), [](void* p) { delete static_cast<std::string*>(p); }, copy);
        // Maps w × h pixels onto 135 × 45 points, each axis by itself: 900 × 300 pixels give 0.15
        // both ways, and a picture that is not 3:1 is stretched.
        cairo_scale(cr, 135.0 / w, 45.0 / h);
        cairo_set_source_surface(cr, img, 0, 0);
        cairo_paint(cr);
        cairo_surface_destroy(img);
    });
}

std::string build_site_report(const ReportInfo& info, const std::vector<ReportSection>& sections,
                              const std::vector<alerts::AlertLogRow>& alert_rows,
                              const std::string& out_path) {
    // Read once, so that the "Generated" line and the durations of active alerts refer to the same
    // moment.
    const double now = info.generated.value_or(static_cast<double>(std::time(nullptr)));
    PageTemplate page;  // US Letter portrait, margins 0.6/0.6/0.6/0.7 in
    const std::string left_footer =
        "Tollamere" + std::string(kMidDot) + info.site + kMidDot + fdt(info.t0) + " to " +
        fdt(info.t1);
    page.on_page = [left_footer](cairo_t* cr, int n) {
        set_color(cr, rgb(MUT));
        // 43.2 points is the 0.6 inch margin and 568.8 is 612 - 43.2, so footer and rule span
        // exactly the content width. The footer baseline lies 32.4 points above the bottom edge,
        // the rule as far below the top.
        draw_text(cr, left_footer, 43.2, 792 - 32.4, 7.5, false);
        draw_text(cr, "Developed by Kettleby Diraderuro LLC" + std::string(kMidDot) + "page " +
                          std::to_string(n),
                  568.8, 792 - 32.4, 7.5, false, Align::right);
        set_color(cr, rgb(ACC));
        cairo_set_line_width(cr, 1.2);
        cairo_move_to(cr, 43.2, 32.4);
        cairo_line_to(cr, 568.8, 32.4);
        cairo_stroke(cr);
    };
    DocInfo meta{info.title, "Tollamere - Kettleby Diraderuro LLC", "Tollamere"};
    auto doc = out_path.empty() ? std::make_unique<Document>(page, meta)
                                : std::make_unique<Document>(out_path, page, meta);

    // Title block.
    BlockPtr heading = keep_together({
        paragraph(Markup(info.title), style_h1()),
        paragraph(Markup(info.site + kMidDot + fdt(info.t0) + " to " + fdt(info.t1) + " (" +
                         fdur(info.t1 - info.t0) + ")"),
                  style_b()),
        paragraph(Markup("Generated " + fdt(now) + kMidDot + info.unit_note), style_s()),
    });
    // The drawn logo is 150 points wide: the title starts clear of it.
    doc->add(row({158, kW - 158}, {logo_block(info.logo_dir), heading}));
    doc->add(spacer(8));

    if (!info.summary.empty()) {
        std::vector<TableCell> cells;
        for (const auto& [label, value] : info.summary)
            cells.push_back(cell(Markup().bold(label).br().text(value)));
        TableStyle st;
        st.grid = rgb(LINE);
        st.row_bgs = {rgb("#f3f6fa")};
        st.valign_middle = false;
        // The count must be taken before `cells` is moved into the band. Six entries get 87.6
        // points each.
        std::vector<double> widths(cells.size(), kW / double(cells.size()));
        std::vector<std::vector<TableCell>> band;
        band.push_back(std::move(cells));
        doc->add(table(std::move(widths), std::move(band), 0, st));
        doc->add(spacer(6));
    }

    // Heading, sub-line and statistics form one kept-together group, and each chart forms another
    // with its title and legend, so a page break can fall between charts but a heading is not
    // parted from its table.
    for (const auto& s : sections) {
        std::vector<BlockPtr> group{paragraph(Markup(s.title), style_h2())};
        if (!s.sub.empty()) group.push_back(paragraph(Markup(s.sub), style_s()));
        if (!s.stats.empty()) {
            std::size_t ncol = s.stats[0].size();
            std::vector<double> widths = s.cw;
            // Given widths count only when there is one for each header column; otherwise the
            // columns share the width equally. The max avoids a division by zero for an empty
            // header row.
            if (widths.size() != ncol) widths.assign(ncol, kW / double(std::max<std::size_t>(1, ncol)));
            std::vector<std::vector<TableCell>> rows;
            for (std::size_t r = 0; r < s.stats.size(); ++r) {
                std::vector<TableCell> cells;
                for (const auto& v : s.stats[r])
                    cells.push_back(cell(Markup(v), r == 0 ? style_cb() : style_c()));
                // The header row sets the column count: shorter rows are filled with blank cells
                // and longer ones are cut.
                cells.resize(ncol, cell(Markup()));
                rows.push_back(std::move(cells));
            }
            group.push_back(spacer(3));
            auto st = dark_header_table(true, true);
            st.pad_y = 2.5;
            group.push_back(table(widths, std::move(rows), 1, st));
        }
        doc->add(keep_together(std::move(group)));
        for (const auto& c : s.charts) {
            doc->add(keep_together({
                spacer(5),
                paragraph(Markup().bold(c.title), style_b()),
                paragraph(legend(c.series), style_s()),
                chart(c.series, info.t0, info.t1, c.unit, c.refs, c.gaps, kW, 172.8, c.dec),
            }));
        }
        if (!s.note.empty()) doc->add(paragraph(Markup(s.note), style_s()));
        doc->add(spacer(8));
    }

    doc->add(paragraph(Markup("Alert log"), style_h2()));
    if (alert_rows.empty()) {
        doc->add(paragraph(Markup("No alerts in this time range."), style_b()));
    } else {
        // Shown only when rows were left out: 5000 rows of 6200 give "newest 5000 of 6200".
        if (info.alerts_total && *info.alerts_total > alert_rows.size())
            doc->add(paragraph(Markup("newest " + std::to_string(alert_rows.size()) + " of " +
                                      std::to_string(*info.alerts_total)),
                               style_s()));
        doc->add(alert_table(alert_rows, now));
    }
    doc->add(spacer(10));
    doc->add(paragraph(Markup(kClosingNote), style_s()));
    return doc->finish();
}

}  // namespace tollamere::report_pdf
