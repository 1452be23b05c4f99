/*
 * Turns a list of blocks (paragraphs, spacers, drawings, rows, tables, kept groups) into a paged
 * PDF, with Cairo writing the pages and Pango shaping the text. The factory functions build
 * blocks, Document::add queues them, and finish() lays them out once, then closes the surface.
 * Layout asks a block for its height at the page's text width, draws it if it fits, and otherwise
 * splits it, opens its group or starts a new page. The slices of a split paragraph or table share
 * one set of measurements, so a break costs no second layout. Text outside blocks goes through
 * draw_text and text_width, which find the document's font map through the Cairo context.
 */
#include "report_pdf/layout.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

namespace tollamere::report_pdf {

namespace {

// Slack in points for comparing sums of heights and widths, so that rounding in the last digits
// does not push a block that exactly fits onto the next page.
constexpr double kEps = 0.01;

// Gives 0 to 15, or -1 for anything that is not a hex digit; parse_hex relies on the negative
// value to refuse the string.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Colours reach markup only in this one normalised form.
std::optional<std::string> clean_hex(std::string_view hex) {
    if (!parse_hex(hex)) return std::nullopt;
    return std::string(hex);
}

// The caller owns the description and must free it; setting it on a layout copies it, so it can be
// freed straight afterwards.
PangoFontDescription* font_for(double size, bool bold, bool italic = false) {
    PangoFontDescription* desc = pango_font_description_new();
    if (italic) pango_font_description_set_style(desc, PANGO_STYLE_OBLIQUE);
    pango_font_description_set_family(desc, kFontFamily);
    pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // Absolute size: device units are PDF points, whatever resolution Pango assumes.
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    return desc;
}

// Sets markup on a layout; markup that does not parse (which our own builder never makes)
// prints as its literal text rather than vanishing.
void set_layout_markup(PangoLayout* layout, const std::string& markup) {
    // On success Pango hands over both the text and the attribute list. The layout copies the text
    // and takes its own reference to the list, so both are released here.
    PangoAttrList* attrs = nullptr;
    char* text = nullptr;
    GError* err = nullptr;
    if (pango_parse_markup(markup.c_str(), -1, 0, &attrs, &text, nullptr, &err)) {
        pango_layout_set_text(layout, text, -1);
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
        g_free(text);
    } else {
        g_clear_error(&err);
        pango_layout_set_text(layout, markup.c_str(), -1);
    }
}

}  // namespace

// Accepts exactly "#" and six hex digits of either case; short forms and names give nullopt.
// "#1a80ff" yields the digits 1, 10, 8, 0, 15, 15, so red is 26/255, green 128/255 and blue
// 255/255.
std::optional<Rgb> parse_hex(std::string_view t) {
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = hex_digit(t[1 + i]);
        if (v[i] < 0) return std::nullopt;
    }
    return Rgb{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

void set_color(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Makes arbitrary bytes fit to stand inside markup: invalid UTF-8 is replaced first, because the
// escaping and the markup parser both expect valid text. The length is passed on since a
// string_view need not end in a zero byte.
std::string escape_markup(std::string_view data) {
    gchar* valid = g_utf8_make_valid(data.data(), static_cast<gssize>(data.size()));
    // Control characters are not allowed in markup even as references; a blank stands in.
    for (gchar* p = valid; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // Overwriting single bytes cannot damage a longer character, because every byte of a
        // multi-byte UTF-8 sequence is 0x80 or above.
        if (c < 0x20 && c != '\n' && c != '\t') *p = ' ';
    }
    gchar* esc = g_markup_escape_text(valid, -1);
    std::string out(esc);
    g_free(esc);
    g_free(valid);
    return out;
}

// Plain text is escaped on its way in, so a "<" in a name prints as itself and cannot open a tag.
Markup& Markup::text(std::string_view data) {
    pango_ += escape_markup(data);
    return *this;
}
Markup& Markup::bold(std::string_view data) { return bold(Markup(data)); }
// The inner markup is inserted as it stands, without a second escape, which would print its tags
// as text.
Markup& Markup::bold(const Markup& inner) {
    pango_ += "<b>" + inner.pango_ + "</b>";
    return *this;
}
Markup& Markup::color(std::string_view hex, std::string_view data) {
    return color(hex, Markup(data));
}
// An unreadable colour costs the colour but not the text: the inner markup is then appended
// without a span.
Markup& Markup::color(std::string_view hex, const Markup& inner) {
    if (auto h = clean_hex(hex))
        pango_ += "<span foreground=\"" + *h + "\">" + inner.pango_ + "</span>";
    else
        pango_ += inner.pango_;
    return *this;
}
Markup& Markup::br() {
    pango_ += "\n";
    return *this;
}
Markup& Markup::append(const Markup& other) {
    pango_ += other.pango_;
    return *this;
}

namespace {

// The font map of the document `cr` draws (set when the document opens); none for a cairo
// context of another origin, which then uses the thread's default map.
const cairo_user_data_key_t kFontMapKey{};

// Builds a one-off layout for draw_text and text_width, so that measuring and drawing agree on
// font and shaping. The caller must release it with g_object_unref.
PangoLayout* plain_layout(cairo_t* cr, std::string_view text, double size, bool bold,
                          bool italic = false) {
    PangoLayout* layout;
    if (auto* map = static_cast<PangoFontMap*>(cairo_get_user_data(cr, &kFontMapKey))) {
        PangoContext* context = pango_font_map_create_context(map);
        // Brings the context in line with the Cairo context's current transformation and font
        // options before any text is shaped.
        pango_cairo_update_context(cr, context);
        layout = pango_layout_new(context);
        // The layout holds its own reference to the context, so this one can go.
        g_object_unref(context);
    } else {
        layout = pango_cairo_create_layout(cr);
    }
    PangoFontDescription* desc = font_for(size, bold, italic);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    std::string valid = escape_markup(text);  // validated UTF-8; unescape by parsing as markup
    set_layout_markup(layout, valid);
    return layout;
}

}  // namespace

double text_width(cairo_t* cr, std::string_view text, double size, bool bold) {
    PangoLayout* layout = plain_layout(cr, text, size, bold);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    // Pango measures in units of 1/PANGO_SCALE of a point here, so dividing gives PDF points.
    return logical.width / double(PANGO_SCALE);
}

// y is the baseline of the first line, and x is the left edge, middle or right edge of the text
// depending on the anchor. A text 30 points wide at x = 100 starts at 100, 85 or 70 respectively.
void draw_text(cairo_t* cr, std::string_view text, double x, double y, double size, bool bold,
               Align anchor, bool italic) {
    PangoLayout* layout = plain_layout(cr, text, size, bold, italic);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double w = logical.width / double(PANGO_SCALE);
    double base = pango_layout_get_baseline(layout) / double(PANGO_SCALE);
    if (anchor == Align::right) x -= w;
    if (anchor == Align::center) x -= w / 2;
    // Pango draws a layout down from its upper left corner, so the start is raised by the distance
    // from that corner to the baseline.
    cairo_move_to(cr, x, y - base);
    pango_cairo_show_layout(cr, layout);
    // Drops the current point left by the move, so that the caller's next path does not start from
    // it.
    cairo_new_path(cr);
    g_object_unref(layout);
}

// ---- blocks -------------------------------------------------------------------------------

struct Ctx {
    // Both pointers are borrowed from Document::Impl, which releases them; blocks must not.
    cairo_t* cr = nullptr;
    PangoContext* pango = nullptr;
};

// What the page loop needs from a piece of content. draw() takes the upper left corner, with y
// running down, and should fill the height that height() gives for the same width, as the loop
// advances by that amount. By default a block cannot be split, is not a spacer and has no parts to
// release.
struct Block {
    virtual ~Block() = default;
    virtual double height(Ctx& ctx, double width) = 0;
    virtual void draw(Ctx& ctx, double x, double y, double width) = 0;
    // Splits so that the head fits in avail; {nullptr, nullptr} when it cannot split there.
    virtual std::pair<BlockPtr, BlockPtr> split(Ctx&, double, double) { return {}; }
    virtual bool is_spacer() const { return false; }
    virtual const std::vector<BlockPtr>* kept() const { return nullptr; }
};

namespace {

// A paragraph's laid-out lines, shared by the slices a page break makes of it.
struct ParaLines {
    // Owned here and released with the last slice that uses it. Until the first layout it is null
    // and the width is -1.
    PangoLayout* layout = nullptr;
    std::vector<double> x_off;  // per line, for alignment
    double width = -1;
    ~ParaLines() {
        if (layout) g_object_unref(layout);
    }
};

// A paragraph, or a slice of one: the lines from begin_ up to end() of a layout shared with the
// other slices. Those are line numbers at one particular width, so a slice must be drawn at the
// width it was split at.
class ParagraphBlock : public Block {
public:
    ParagraphBlock(Markup text, ParaStyle style) : text_(std::move(text)), style_(style) {
        lines_ = std::make_shared<ParaLines>();
    }

    double height(Ctx& ctx, double width) override {
        lay(ctx, width);
        // Lines are spaced by the style's leading and not by Pango's own line height. Three lines
        // at leading 12 with 2 points before and 4 after take 2 + 36 + 4 = 42.
        return before() + (end() - begin_) * style_.leading + after();
    }

    void draw(Ctx& ctx, double x, double y, double width) override {
        lay(ctx, width);
        cairo_t* cr = ctx.cr;
        cairo_save(cr);
        set_color(cr, style_.color);
        // Baseline placed so the line's ink sits centred in its leading.
        double base = (style_.leading - 1.117 * style_.size) / 2 + 0.905 * style_.size;
        // For size 10 and leading 12 the baseline lies 0.415 + 9.05 = 9.465 points below the top
        // of its line.
        double top = y + before();
        for (int i = begin_; i < end(); ++i) {
            PangoLayoutLine* line = pango_layout_get_line_readonly(lines_->layout, i);
            // Lines are drawn one at a time, so the alignment Pango worked out has to be added
            // back through x_off. Counting from begin_ puts a later slice's first line at its own
            // top.
            cairo_move_to(cr, x + lines_->x_off[i], top + (i - begin_) * style_.leading + base);
            pango_cairo_show_layout_line(cr, line);
        }
        cairo_new_path(cr);
        cairo_restore(cr);
    }

    std::pair<BlockPtr, BlockPtr> split(Ctx& ctx, double width, double avail) override {
        // Must come before the copies below: they take over count_ and the shared lines, and so
        // need no layout of their own.
        lay(ctx, width);
        // Counts whole lines that fit. With 40 points left, 4 before and leading 12, 36.01 / 12
        // gives 3; the slack keeps a remainder of 35.999 from giving 2.
        int n = int((avail - before() + kEps) / style_.leading);
        int total = end() - begin_;
        // Without room for one line there is no head, and with room for all of them there is no
        // tail; in both cases the paragraph stays whole.
        if (n <= 0 || n >= total) return {};
        auto head = std::make_shared<ParagraphBlock>(*this);
        head->end_ = begin_ + n;
        // The space after belongs to the slice with the last line and the space before to the one
        // with the first, so a slice from the middle has neither.
        head->last_ = false;
        auto tail = std::make_shared<ParagraphBlock>(*this);
        tail->begin_ = begin_ + n;
        tail->first_ = false;
        return {head, tail};
    }

private:
    double before() const { return first_ ? style_.space_before : 0; }
    double after() const { return last_ ? style_.space_after : 0; }
    int end() const { return end_ >= 0 ? end_ : count_; }

    // Wraps the text once per width and reuses the result, since height(), split() and draw() each
    // call this for the same paragraph.
    void lay(Ctx& ctx, double width) {
        if (lines_->layout && std::abs(lines_->width - width) < kEps) return;
        if (lines_->layout) g_object_unref(lines_->layout);
        PangoLayout* layout = pango_layout_new(ctx.pango);
        PangoFontDescription* desc = font_for(style_.size, style_.bold);
        pango_layout_set_font_description(layout, desc);
        pango_font_description_free(desc);
        pango_layout_set_width(layout, int(width * PANGO_SCALE));
        // Breaks between words, but inside a word that is wider than the line by itself.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout, style_.align == Align::center  ? PANGO_ALIGN_CENTER
                                           : style_.align == Align::right ? PANGO_ALIGN_RIGHT
                                                                          : PANGO_ALIGN_LEFT);
        set_layout_markup(layout, text_.pango());
        lines_->layout = layout;
        lines_->width = width;
        lines_->x_off.clear();
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            lines_->x_off.push_back(logical.x / double(PANGO_SCALE));
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        count_ = text_.empty() ? 0 : int(lines_->x_off.size());
        if (text_.empty()) count_ = 1;  // an empty paragraph still takes one line
    }

    Markup text_;
    ParaStyle style_;
    std::shared_ptr<ParaLines> lines_;
    int count_ = 0;
    // end_ of -1 means up to the last line, whose number is unknown until the text has been
    // wrapped.
    int begin_ = 0, end_ = -1;
    bool first_ = true, last_ = true;
};

class SpacerBlock : public Block {
public:
    explicit SpacerBlock(double h) : h_(h) {}
    double height(Ctx&, double) override { return h_; }
    void draw(Ctx&, double, double, double) override {}
    bool is_spacer() const override { return true; }

private:
    double h_;
};

// Runs a drawing function with the origin moved to the block's upper left corner. Save and restore
// keep its colours, line widths and dashes from reaching later blocks.
class DrawingBlock : public Block {
public:
    DrawingBlock(double w, double h, std::function<void(cairo_t*)> fn)
        : w_(w), h_(h), fn_(std::move(fn)) {}
    double height(Ctx&, double) override { return h_; }
    void draw(Ctx& ctx, double x, double y, double) override {
        cairo_save(ctx.cr);
        cairo_translate(ctx.cr, x, y);
        fn_(ctx.cr);
        cairo_restore(ctx.cr);
    }

private:
    [[maybe_unused]] double w_;
    double h_;
    // Called while finish() lays out the pages, well after the block was made, so whatever it
    // captures must still be valid then.
    std::function<void(cairo_t*)> fn_;
};

// Stacks its blocks as one unit that does not split. Through kept() the page loop can take the
// parts out again when the group is taller than a page.
class KeepBlock : public Block {
public:
    explicit KeepBlock(std::vector<BlockPtr> blocks) : blocks_(std::move(blocks)) {}
    double height(Ctx& ctx, double width) override {
        double h = 0;
        for (auto& b : blocks_) h += b->height(ctx, width);
        return h;
    }
    void draw(Ctx& ctx, double x, double y, double width) override {
        for (auto& b : blocks_) {
            b->draw(ctx, x, y, width);
            y += b->height(ctx, width);
        }
    }
    const std::vector<BlockPtr>* kept() const override { return &blocks_; }

private:
    std::vector<BlockPtr> blocks_;
};

// Places blocks side by side, aligned at the top, and is as high as its tallest cell. Cells
// without a width, and widths without a cell, are left out. It does not split, so a row that does
// not fit moves on whole.
class RowBlock : public Block {
public:
    RowBlock(std::vector<double> widths, std::vector<BlockPtr> cells)
        : widths_(std::move(widths)), cells_(std::move(cells)) {}
    double height(Ctx& ctx, double) override {
        double h = 0;
        for (size_t i = 0; i < cells_.size() && i < widths_.size(); ++i)
            h = std::max(h, cells_[i]->height(ctx, widths_[i]));
        return h;
    }
    void draw(Ctx& ctx, double x, double y, double) override {
        for (size_t i = 0; i < cells_.size() && i < widths_.size(); ++i) {
            cells_[i]->draw(ctx, x, y, widths_[i]);
            x += widths_[i];
        }
    }

private:
    std::vector<double> widths_;
    std::vector<BlockPtr> cells_;
};

// The rows of a table, shared by the pieces a page break cuts it into.
struct TableData {
    std::vector<double> widths;
    std::vector<std::vector<BlockPtr>> cells;  // paragraphs, one per cell
    // Same order as cells, header rows included; empty until measure() has run, and then used by
    // every slice of the table.
    std::vector<double> heights;               // per row, once laid out
    int header_rows = 0;
    TableStyle style;
};

// The body rows from begin_ up to end_, with the header rows on top. Because height(), split() and
// draw() all count the header, it is repeated on each page the table reaches.
class TableBlock : public Block {
public:
    TableBlock(std::shared_ptr<TableData> data, int begin, int end)
        : d_(std::move(data)), begin_(begin), end_(end) {}

    double height(Ctx& ctx, double) override {
        measure(ctx);
        double h = 0;
        for (int r = 0; r < d_->header_rows; ++r) h += d_->heights[r];
        for (int r = begin_; r < end_; ++r) h += d_->heights[r];
        return h;
    }

    std::pair<BlockPtr, BlockPtr> split(Ctx& ctx, double, double avail) override {
        measure(ctx);
        double h = 0;
        for (int r = 0; r < d_->header_rows; ++r) h += d_->heights[r];
        // Takes whole rows while they fit below the header. With a header of 20, rows of 15 and 60
        // points left, two rows reach 50 and a third would reach 65, so the cut comes after two.
        int r = begin_;
        while (r < end_ && h + d_->heights[r] <= avail + kEps) h += d_->heights[r++];
        // A header without a body row under it is not worth a slice, and if all rows fit there is
        // nothing to cut.
        if (r == begin_ || r == end_) return {};
        return {std::make_shared<TableBlock>(d_, begin_, r),
                std::make_shared<TableBlock>(d_, r, end_)};
    }

    void draw(Ctx& ctx, double x, double y, double) override {
        measure(ctx);
        cairo_t* cr = ctx.cr;
        const TableStyle& st = d_->style;
        double total_w = 0;
        for (double w : d_->widths) total_w += w;
        std::vector<int> rows;
        for (int r = 0; r < d_->header_rows; ++r) rows.push_back(r);
        for (int r = begin_; r < end_; ++r) rows.push_back(r);
        double top = y;
        std::vector<double> row_tops;
        for (int r : rows) {
            double h = d_->heights[r];
            std::optional<Rgb> bg;
            // The stripe follows the row's place in the whole table, not in this slice, so colours
            // carry on across a page break. With one header row and two colours, row 4 gets (4 -
            // 1) % 2 = 1, the second colour.
            if (r < d_->header_rows)
                bg = st.header_bg;
            else if (!st.row_bgs.empty())
                bg = st.row_bgs[(r - d_->header_rows) % st.row_bgs.size()];
            if (bg) {
                cairo_save(cr);
                set_color(cr, *bg);
                cairo_rectangle(cr, x, y, total_w, h);
                cairo_fill(cr);
                cairo_restore(cr);
            }
            double cx = x;
            for (size_t c = 0; c < d_->cells[r].size() && c < d_->widths.size(); ++c) {
                double inner = d_->widths[c] - 2 * st.pad_x;
                double ch = d_->cells[r][c]->height(ctx, inner);
                double cy = y + st.pad_y;
                // Centres the cell in the full row height: a 12 point cell in a 30 point row
                // starts 9 points down.
                if (st.valign_middle) cy = y + (h - ch) / 2;
                d_->cells[r][c]->draw(ctx, cx + st.pad_x, cy, inner);
                cx += d_->widths[c];
            }
            row_tops.push_back(y);
            y += h;
        }
        // The grid comes after all rows, since a background filled later would cover half of a
        // line's width.
        if (st.grid) {
            cairo_save(cr);
            set_color(cr, *st.grid);
            cairo_set_line_width(cr, st.grid_width);
            for (double ry : row_tops) {
                cairo_move_to(cr, x, ry);
                cairo_line_to(cr, x + total_w, ry);
            }
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x + total_w, y);
            double cx = x;
            // One more line than there are columns, to close the right edge; the check keeps the
            // last turn from reading past the widths.
            for (size_t c = 0; c <= d_->widths.size(); ++c) {
                cairo_move_to(cr, cx, top);
                cairo_line_to(cr, cx, y);
                if (c < d_->widths.size()) cx += d_->widths[c];
            }
            cairo_stroke(cr);
            cairo_restore(cr);
        }
    }

private:
    void measure(Ctx& ctx) {
        // Column widths are fixed in the data, so one measurement serves all slices. Changes to
        // widths, style or cells after this point would not be noticed.
        if (!d_->heights.empty()) return;
        const TableStyle& st = d_->style;
        for (auto& row : d_->cells) {
            double h = 0;
            for (size_t c = 0; c < row.size() && c < d_->widths.size(); ++c)
                h = std::max(h, row[c]->height(ctx, d_->widths[c] - 2 * st.pad_x));
            d_->heights.push_back(h + 2 * st.pad_y);
        }
    }

    std::shared_ptr<TableData> d_;
    int begin_, end_;
};

}  // namespace

BlockPtr paragraph(Markup text, ParaStyle style) {
    return std::make_shared<ParagraphBlock>(std::move(text), style);
}
BlockPtr spacer(double height) { return std::make_shared<SpacerBlock>(height); }
BlockPtr drawing(double width, double height, std::function<void(cairo_t*)> draw) {
    return std::make_shared<DrawingBlock>(width, height, std::move(draw));
}
BlockPtr keep_together(std::vector<BlockPtr> blocks) {
    return std::make_shared<KeepBlock>(std::move(blocks));
}
BlockPtr row(std::vector<double> col_widths, std::vector<BlockPtr> cells) {
    return std::make_shared<RowBlock>(std::move(col_widths), std::move(cells));
}
BlockPtr table(std::vector<double> col_widths, std::vector<std::vector<TableCell>> rows,
               int header_rows, TableStyle style) {
    auto d = std::make_shared<TableData>();
    d->widths = std::move(col_widths);
    // Keeps the header loops within the rows: asking for 5 header rows of 3 gives 3, with an empty
    // body.
    d->header_rows = std::clamp(header_rows, 0, int(rows.size()));
    d->style = std::move(style);
    for (auto& r : rows) {
        std::vector<BlockPtr> cells;
        for (auto& c : r) cells.push_back(paragraph(std::move(c.text), c.style));
        d->cells.push_back(std::move(cells));
    }
    // Both numbers are read before d is moved into the call below, after which it no longer points
    // to the data.
    int n = int(d->cells.size());
    int h = d->header_rows;
    return std::make_shared<TableBlock>(std::move(d), h, n);
}

// ---- document -----------------------------------------------------------------------------

struct Document::Impl {
    PageTemplate page;
    DocInfo info;
    std::string bytes;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    PangoFontMap* fonts = nullptr;
    PangoContext* pango = nullptr;
    std::vector<BlockPtr> story;
    int pages = 0;
    bool finished = false;
    bool write_failed = false;

    static cairo_status_t write(void* closure, const unsigned char* data, unsigned int len) {
        auto* self = static_cast<Impl*>(closure);
        // Cairo is C code and an exception must not pass through it, so running out of memory
        // becomes a status, and the flag makes finish() fail.
        try {
            self->bytes.append(reinterpret_cast<const char*>(data), len);
        } catch (...) {
            self->write_failed = true;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        return CAIRO_STATUS_SUCCESS;
    }

    void open() {
        // Cairo returns a surface object even on failure and puts the error in its status, so a
        // null check would miss it.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            std::string why = cairo_status_to_string(cairo_surface_status(surface));
            cairo_surface_destroy(surface);
            // Cleared because ~Impl still runs when the throw leaves the Document constructor, and
            // would otherwise destroy the surface twice.
            surface = nullptr;
            throw std::runtime_error("cannot create the PDF: " + why);
        }
        if (!info.title.empty())
            cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, info.title.c_str());
        if (!info.author.empty())
            cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR,
                                           info.author.c_str());
        if (!info.creator.empty())
            cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR,
                                           info.creator.c_str());
        cr = cairo_create(surface);
        // A font map of the document's own, released with it: the default map is one per
        // thread and keeps every font and glyph cache it ever filled for the life of that
        // request thread, many megabytes on each of them after a few reports.
        fonts = pango_cairo_font_map_new();
        // No destroy function is given, so the context merely borrows the map and Impl has to keep
        // it alive while cr can draw.
        cairo_set_user_data(cr, &kFontMapKey, fonts, nullptr);
        pango = pango_font_map_create_context(fonts);
        pango_cairo_update_context(cr, pango);
    }

    // The font map goes last because cr refers to it without owning it. Destroying an unfinished
    // stream surface can still call write(), which works because bytes outlives this body.
    ~Impl() {
        if (pango) g_object_unref(pango);
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
        if (fonts) g_object_unref(fonts);
    }

    void new_page() {
        // Completes the page before this one, so the first call has nothing to complete; the last
        // page is written when finish() closes the surface.
        if (pages > 0) cairo_show_page(cr);
        ++pages;
        if (page.on_page) {
            cairo_save(cr);
            page.on_page(cr, pages);
            cairo_restore(cr);
        }
    }

    void lay_out() {
        Ctx ctx{cr, pango};
        const double width = page.width - page.left - page.right;
        const double top = page.top;
        const double limit = page.height - page.bottom;
        // A working copy, so that tails and the parts of a group can be put back at the front
        // without changing story.
        std::deque<BlockPtr> queue(story.begin(), story.end());
        new_page();
        double y = top;
        while (!queue.empty()) {
            BlockPtr b = queue.front();
            queue.pop_front();
            if (b->is_spacer() && y <= top + kEps) continue;  // no space at the top of a page
            double h = b->height(ctx, width);
            if (y + h <= limit + kEps) {
                b->draw(ctx, page.left, y, width);
                y += h;
                continue;
            }
            if (auto* kept = b->kept()) {
                // Moves the group whole if an empty page can hold it. With top 50 and limit 800, a
                // 300 point group at y = 600 goes to a new page, while a 900 point group is opened
                // where it stands.
                if (h <= limit - top + kEps && y > top + kEps) {
                    new_page();
                    y = top;
                    queue.push_front(b);
                } else {  // taller than a page: let its parts flow
                    queue.insert(queue.begin(), kept->begin(), kept->end());
                }
                continue;
            }
            if (b->is_spacer()) {  // a space that runs past the page ends it
                new_page();
                y = top;
                continue;
            }
            // Each head takes at least one line or row, so a block longer than several pages
            // shrinks with every turn until its tail fits.
            auto [head, tail] = b->split(ctx, width, limit - y);
            if (head) {
                head->draw(ctx, page.left, y, width);
                new_page();
                y = top;
                queue.push_front(tail);
            } else if (y > top + kEps) {
                // Tried again on an empty page. This happens only when y is below the top, or a
                // block that fits nowhere would be moved on forever.
                new_page();
                y = top;
                queue.push_front(b);
            } else {  // cannot fit even on an empty page and cannot split: it overflows
                b->draw(ctx, page.left, y, width);
                new_page();
                y = top;
            }
        }
    }
};

Document::Document(PageTemplate page, DocInfo info) : impl_(std::make_unique<Impl>()) {
    impl_->page = std::move(page);
    impl_->info = std::move(info);
    // Cairo keeps the Impl pointer and passes it to write(), so the Impl must stay at this address
    // until the surface is gone.
    impl_->surface = cairo_pdf_surface_create_for_stream(&Impl::write, impl_.get(),
                                                         impl_->page.width, impl_->page.height);
    impl_->open();
}

Document::Document(const std::string& path, PageTemplate page, DocInfo info)
    : impl_(std::make_unique<Impl>()) {
    impl_->page = std::move(page);
    impl_->info = std::move(info);
    // Cairo writes the file itself here; write() is not involved, bytes stays empty, and finish()
    // returns an empty string.
    impl_->surface =
        cairo_pdf_surface_create(path.c_str(), impl_->page.width, impl_->page.height);
    impl_->open();
}

Document::~Document() = default;

// A null block is ignored. Blocks must be added before finish(), which lays out the story a single
// time.
void Document::add(BlockPtr block) {
    if (block) impl_->story.push_back(std::move(block));
}

// Stays 0 until finish() has laid out the story, because pages are counted as they are started.
int Document::pages() const { return impl_->pages; }

std::string Document::finish() {
    if (impl_->finished) throw std::runtime_error("the PDF is already finished");
    // Set before the layout, so that a drawing function that throws cannot lead to a second run
    // over pages already begun.
    impl_->finished = true;
    impl_->lay_out();
    // A Cairo context keeps its first error, so one check after all drawing is enough, but it must
    // be read before the context is destroyed.
    cairo_status_t st = cairo_status(impl_->cr);
    cairo_destroy(impl_->cr);
    impl_->cr = nullptr;
    // Writes out the rest of the PDF, so bytes is complete only after this, and write errors may
    // show up only now in the surface's status.
    cairo_surface_finish(impl_->surface);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(impl_->surface);
    cairo_surface_destroy(impl_->surface);
    impl_->surface = nullptr;
    if (st != CAIRO_STATUS_SUCCESS || impl_->write_failed)
        throw std::runtime_error(std::string("the PDF could not be written: ") +
                                 cairo_status_to_string(st));
    return std::move(impl_->bytes);
}

}  // namespace tollamere::report_pdf

// Fontconfig keeps its font cache for the life of the process by design; the leak checker of
// sanitizer builds is told so, and nothing else.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
    // Being weak, this gives way to a definition elsewhere in the program; the used attribute has
    // it emitted although no code here calls it.
    return "leak:libfontconfig.so\n";
}
