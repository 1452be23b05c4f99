// Page layout for the PDF reports: a document on Cairo's PDF surface whose story (paragraphs,
// tables, drawings, spaces, keep-together groups) flows through one content frame from page to
// page, with a page template whose on-page callback draws footers and rules. Text is set with
// Pango, so any label in any script prints as itself and the fonts are embedded.
//
//   Document doc(PageTemplate{...}, {.title = "Site report", .author = "Tollamere"});
//   doc.add(Paragraph(Markup().bold(name).br().text(note), style));
//   std::string pdf = doc.finish();   // or Document(path, ...) to write a file
//
// Text from data only ever enters a paragraph through Markup, which escapes it; the builder's own
// tags (bold, colour, line break) are the only markup a paragraph sees. Both reports use this
// layer; it keeps no state between documents, so several can be built at once on any threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;

namespace tollamere::report_pdf {

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// "#rrggbb" to a colour; anything else gives nullopt.
std::optional<Rgb> parse_hex(std::string_view text);
// Sets the source colour of cr.
void set_color(cairo_t* cr, Rgb c);

// Paragraph text in the making: data goes in escaped, only our own tags are markup.
class Markup {
public:
    Markup() = default;
    explicit Markup(std::string_view data) { text(data); }
    Markup& text(std::string_view data);                   // literal text
    Markup& bold(std::string_view data);                   // literal text in bold
    Markup& bold(const Markup& inner);
    Markup& color(std::string_view hex, std::string_view data);  // a bad colour prints plain
    Markup& color(std::string_view hex, const Markup& inner);
    Markup& br();
    Markup& append(const Markup& other);
    const std::string& pango() const { return pango_; }  // the Pango markup
    bool empty() const { return pango_.empty(); }

private:
    std::string pango_;
};

// Escapes text for Pango markup (&, <, >, quotes); invalid UTF-8 is replaced, never passed on.
std::string escape_markup(std::string_view data);

enum class Align { left, center, right };

struct ParaStyle {
    double size = 9.5;     // points
    double leading = 12.5; // points from baseline to baseline
    bool bold = false;
    Rgb color{};
    double space_before = 0, space_after = 0;
    Align align = Align::left;
};

// The font family every report text asks for; fontconfig falls back to DejaVu Sans for
// characters Liberation Sans lacks.
inline constexpr const char* kFontFamily = "Liberation Sans";

// Draws one line of plain text with its baseline's left (or right, or centre) end at (x, y).
// Used by page callbacks and charts.
void draw_text(cairo_t* cr, std::string_view text, double x, double y, double size, bool bold,
               Align anchor = Align::left, bool italic = false);
double text_width(cairo_t* cr, std::string_view text, double size, bool bold);

struct Block;
using BlockPtr = std::shared_ptr<Block>;

struct TableStyle {
    double pad_x = 4, pad_y = 3;
    std::optional<Rgb> header_bg;    // header rows' background
    std::optional<Rgb> grid;         // inner grid and outer box
    double grid_width = 0.5;
    std::vector<Rgb> row_bgs;        // alternating body row backgrounds (empty: none)
    bool valign_middle = true;
};

struct TableCell {
    Markup text;
    ParaStyle style;
};

// Building blocks of a story.
BlockPtr paragraph(Markup text, ParaStyle style);
BlockPtr spacer(double height);
// A fixed-size vector drawing; draw gets the context translated so (0, 0) is its top left.
BlockPtr drawing(double width, double height, std::function<void(cairo_t*)> draw);
// A table: `header_rows` first rows repeat on every page the table continues on; it splits only
// between rows. Column widths in points.
BlockPtr table(std::vector<double> col_widths, std::vector<std::vector<TableCell>> rows,
               int header_rows, TableStyle style);
// Blocks that move to the next page together when they do not fit in the rest of this one (and
// flow normally when they do not fit on a page at all).
BlockPtr keep_together(std::vector<BlockPtr> blocks);
// Blocks side by side in one row of fixed column widths, top-aligned; never split.
BlockPtr row(std::vector<double> col_widths, std::vector<BlockPtr> cells);

struct PageTemplate {
    double width = 612, height = 792;
    double left = 43.2, right = 43.2, top = 43.2, bottom = 50.4;
    // Called at the start of every page with the page number (1-based); draws in PDF points with
    // (0, 0) at the page's top left.
    std::function<void(cairo_t*, int page)> on_page;
};

struct DocInfo {
    std::string title, author, creator = "Tollamere";
};

class Document {
public:
    // Writes into memory; finish() returns the bytes.
    Document(PageTemplate page, DocInfo info);
    // Writes a file; finish() returns an empty string. Throws std::runtime_error when the file
    // cannot be created.
    Document(const std::string& path, PageTemplate page, DocInfo info);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    void add(BlockPtr block);
    // Lays out the story, closes the PDF and returns it (in-memory documents). Throws
    // std::runtime_error when Cairo reports an error (a write error included).
    std::string finish();
    int pages() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollamere::report_pdf
