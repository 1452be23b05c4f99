// The page layout checked with real PDF readers: poppler's pdftotext/pdfinfo read the text and
// metadata back, qpdf checks the file's structure.
#include <gtest/gtest.h>

#include <cairo.h>

#include "report_pdf/layout.h"
#include "test_util.h"

namespace rp = tollamere::report_pdf;

namespace {

// Lays out documents and reads the finished PDF back with command line tools, so the checks see
// what a reader would see. Content is added to a Document in order, finish closes it, and only
// then is there a file to look at. The helpers here supply the page footer, the text of some or
// all pages and the page count. The tests go from escaped markup over text and metadata to page
// breaks and output paths.
rp::PageTemplate letter_with_footer() {
    rp::PageTemplate t;
    // 792 pt is the height of a Letter page, so the footer sits 32.4 pt above its lower edge. It
    // is aligned right, so longer page numbers grow to the left and the right edge stays put.
    t.on_page = [](cairo_t* cr, int page) {
        rp::draw_text(cr, "footer · page " + std::to_string(page), 568.8, 792 - 32.4, 7.5, false,
                      rp::Align::right);
    };
    return t;
}

// Pages count from 1, so a first of 0 means the whole document; last is looked at only when first
// is given.
std::string pdftotext(const std::filesystem::path& pdf, int first = 0, int last = 0) {
    std::string range;
    if (first) range = " -f " + std::to_string(first) + " -l " + std::to_string(last);
    return tmtest::run_capture("pdftotext -layout" + range + " '" + pdf.string() + "' -");
}

int page_count(const std::filesystem::path& pdf) {
    std::string info = tmtest::run_capture("pdfinfo '" + pdf.string() + "'");
    auto at = info.find("Pages:");
    // The 6 skips "Pages:" itself; stoi then passes over the blanks and stops after the digits.
    // Without that entry the result is -1, which no page check accepts.
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
}

}  // namespace

TEST(Markup, DataIsEscapedAndOnlyOurTagsAreMarkup) {
    struct Case {
        rp::Markup m;
        std::string want;
    };
    // The bad colour carries a quote that would end the attribute and add a size of its own; its
    // text stays and only the colour is dropped. In the last case the literal is split because "b"
    // would otherwise be read as a further hex digit, and the length 4 counts a, \x01, b and \xff.
    // The control character becomes a blank, the broken byte the replacement character.
    Case cases[] = {
        {rp::Markup("a & b <i>x</i>"), "a &amp; b &lt;i&gt;x&lt;/i&gt;"},
        {rp::Markup().bold("H₂S").text(" 5 µg"), "<b>H₂S</b> 5 µg"},
        {rp::Markup().color("#dc3a3a", "ALARM"), "<span foreground=\"#dc3a3a\">ALARM</span>"},
        // A colour that is not "#rrggbb" never reaches the markup.
        {rp::Markup().color("red\" size=\"99999", "x"), "x"},
        {rp::Markup().text("a").br().text("b"), "a\nb"},
        // Control characters and broken UTF-8 cannot make the markup invalid.
        {rp::Markup(std::string("a\x01" "b\xff", 4)), "a b\xEF\xBF\xBD"},
    };
    for (auto& c : cases) EXPECT_EQ(c.m.pango(), c.want);
}

TEST(Layout, TextMetadataAndStructureReadBackByRealReaders) {
    auto dir = tmtest::scratch_dir();
    // The title holds markup characters on purpose: in the metadata they must read back as they
    // are, not escaped.
    rp::Document doc(letter_with_footer(), {"Report & <test>", "Tollamere", "Tollamere"});
    rp::ParaStyle body;
    doc.add(rp::paragraph(rp::Markup().bold("H₂S").text(" 12.5 ppm · 21.4 °C · 3 µg · 2 Å ■ ")
                              .text("Bob & <Alice> Ünïcödé Ελληνικά"),
                          body));
    doc.add(rp::spacer(10));
    std::vector<std::vector<rp::TableCell>> rows;
    rows.push_back({{rp::Markup("Name"), {}}, {rp::Markup("Value"), {}}});
    rows.push_back({{rp::Markup("Tank & <1>"), {}}, {rp::Markup("7"), {}}});
    doc.add(rp::table({200, 100}, rows, 1, {}));
    std::string pdf = doc.finish();
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the data begins with the PDF mark.
    ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
    auto path = dir / "text.pdf";
    tmtest::write_file(path, pdf);

    std::string text = pdftotext(path);
    for (const char* want : {"H₂S 12.5 ppm · 21.4 °C · 3 µg · 2 Å ■", "Bob & <Alice>",
                             "Ünïcödé Ελληνικά", "Tank & <1>", "footer · page 1"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    std::string info = tmtest::run_capture("pdfinfo '" + path.string() + "'");
    EXPECT_NE(info.find("Report & <test>"), std::string::npos) << info;
    // The blanks are the column padding of pdfinfo and are part of the match.
    EXPECT_NE(info.find("Author:          Tollamere"), std::string::npos) << info;
    tmtest::run_capture("qpdf --check '" + path.string() + "' >/dev/null");
    // Fonts are embedded: every font pdffonts lists says "yes" in the emb column.
    std::string fonts = tmtest::run_capture("pdffonts '" + path.string() + "'");
    std::istringstream lines(fonts);
    std::string line;
    int listed = 0;
    for (int i = 0; std::getline(lines, line); ++i) {
        // The first two lines are the column titles and the rule below them, not fonts.
        if (i < 2 || line.empty()) continue;
        ++listed;
        EXPECT_NE(line.find(" yes "), std::string::npos) << line;
    }
    // Without this, an empty font list would pass, as the loop would have checked nothing.
    EXPECT_GT(listed, 0);
}

TEST(Layout, LongTableSplitsBetweenRowsAndRepeatsItsHeader) {
    auto dir = tmtest::scratch_dir();
    rp::Document doc(letter_with_footer(), {"t", "a", "c"});
    std::vector<std::vector<rp::TableCell>> rows;
    rp::ParaStyle head{.size = 8, .leading = 10, .bold = true, .color = {1, 1, 1}};
    rows.push_back({{rp::Markup("Started"), head}, {rp::Markup("Alert"), head}});
    // With the header this makes 151 rows, far more than one page holds, so the table has to
    // break.
    for (int i = 0; i < 150; ++i)
        rows.push_back({{rp::Markup("row " + std::to_string(i)), {}},
                        {rp::Markup("text of row " + std::to_string(i)), {}}});
    rp::TableStyle st;
    st.header_bg = rp::Rgb{0.07, 0.13, 0.17};
    st.grid = rp::Rgb{0.8, 0.85, 0.9};
    st.row_bgs = {{1, 1, 1}, {0.96, 0.97, 0.98}};
    doc.add(rp::paragraph(rp::Markup("Alert log"), {.size = 13, .leading = 16, .bold = true}));
    doc.add(rp::table({150, 375.6}, rows, 1, st));
    tmtest::write_file(dir / "table.pdf", doc.finish());

    int pages = page_count(dir / "table.pdf");
    // On a single page the loop below would show nothing about a repeated header.
    ASSERT_GE(pages, 2);
    // Each page is read by itself; in the text of the whole document one header would hide that
    // another page lacks it.
    for (int p = 1; p <= pages; ++p) {
        std::string text = pdftotext(dir / "table.pdf", p, p);
        EXPECT_NE(text.find("Started"), std::string::npos) << "page " << p;
        EXPECT_NE(text.find("footer · page " + std::to_string(p)), std::string::npos);
    }
    // Every row is printed once, whole (split only between rows).
    std::string all = pdftotext(dir / "table.pdf");
    for (int i : {0, 1, 74, 149}) {
        // The line end belongs to the match: without it "text of row 1" would also be found in row
        // 10 or row 149.
        std::string want = "text of row " + std::to_string(i) + "\n";
        EXPECT_NE(all.find(want), std::string::npos) << want;
    }
    tmtest::run_capture("qpdf --check '" + (dir / "table.pdf").string() + "' >/dev/null");
}

TEST(Layout, KeepTogetherMovesAGroupAndLongParagraphsFlow) {
    auto dir = tmtest::scratch_dir();
    rp::Document doc(letter_with_footer(), {"t", "a", "c"});
    rp::ParaStyle body;
    // Fill most of page 1 (698.4 pt frame) with 50 lines of 12.5 pt.
    std::string filler;
    for (int i = 0; i < 50; ++i) filler += "line " + std::to_string(i) + "\n";
    // The last line end would add an empty 51st line and shift the space left on page 1.
    filler.pop_back();
    doc.add(rp::paragraph(rp::Markup(filler), body));
    // 62.5 pt left on page 1; this 80 pt group goes to page 2 whole.
    doc.add(rp::keep_together({rp::paragraph(rp::Markup("GROUP HEADING"), body),
                               rp::drawing(100, 67.5, [](cairo_t*) {})}));
    // A paragraph longer than a page flows on to the pages after.
    std::string longer;
    // Here the last line end stays, which makes the empty 121st line that the page count below
    // includes.
    for (int i = 0; i < 120; ++i) longer += "flow " + std::to_string(i) + "\n";
    doc.add(rp::paragraph(rp::Markup(longer), body));
    tmtest::write_file(dir / "keep.pdf", doc.finish());

    // Both pages are checked: missing from page 1 shows that the group moved, present on page 2
    // shows that it was not lost.
    EXPECT_EQ(pdftotext(dir / "keep.pdf", 1, 1).find("GROUP HEADING"), std::string::npos);
    EXPECT_NE(pdftotext(dir / "keep.pdf", 2, 2).find("GROUP HEADING"), std::string::npos);
    // 121 lines of 12.5 pt: 49 below the group on page 2, 55 on page 3, the last 17 on page 4.
    EXPECT_EQ(page_count(dir / "keep.pdf"), 4);
    EXPECT_NE(pdftotext(dir / "keep.pdf", 4, 4).find("flow 119"), std::string::npos);
    std::string all = pdftotext(dir / "keep.pdf");
    EXPECT_NE(all.find("flow 0\n"), std::string::npos);
    EXPECT_NE(all.find("flow 119\n"), std::string::npos);
}

TEST(Layout, WritesAFileAndRefusesAnUnwritablePath) {
    auto dir = tmtest::scratch_dir();
    {
        // The inner block destroys the document before its file is read back.
        rp::Document doc((dir / "f.pdf").string(), letter_with_footer(), {"t", "a", "c"});
        doc.add(rp::paragraph(rp::Markup("to a file"), {}));
        // A document made with a path writes to that file, so finish has no bytes to return and
        // gives an empty string.
        EXPECT_EQ(doc.finish(), "");
    }
    EXPECT_NE(pdftotext(dir / "f.pdf").find("to a file"), std::string::npos);
    // The folders "no" and "such" do not exist. Making the document and finishing it both stand
    // inside the check, so it holds whichever of the two reports the failure.
    EXPECT_THROW(
        {
            rp::Document doc((dir / "no" / "such" / "f.pdf").string(), letter_with_footer(),
                             {"t", "a", "c"});
            doc.finish();
        },
        std::runtime_error);
}
