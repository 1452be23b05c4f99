/*
 * Colour strings become colour values here, and styles are returned by value, so a caller can
 * adjust its own copy, as the report tables do with their padding.
 */
#include "report_pdf/styles.h"

namespace tollamere::report_pdf {

// The match is exact and in lower case, so pass the stored severity word and not its upper-case
// display form.
std::string_view severity_color(std::string_view sev) {
    if (sev == "alarm") return "#dc3a3a";
    if (sev == "warning") return "#c4840c";
    if (sev == "info") return "#2a78d8";
    return MUT;
}

// Text that cannot be parsed gives a default Rgb instead of an error.
Rgb rgb(std::string_view hex) { return parse_hex(hex).value_or(Rgb{}); }

ParaStyle style_h1() { return {.size = 18, .leading = 22, .bold = true, .color = rgb(INK)}; }
ParaStyle style_h2() {
    return {.size = 13, .leading = 16, .bold = true, .color = rgb(INK), .space_before = 6,
            .space_after = 2};
}
ParaStyle style_s() { return {.size = 8.5, .leading = 11, .color = rgb(MUT)}; }
ParaStyle style_b() { return {.size = 9.5, .leading = 12.5, .color = rgb(INK)}; }
ParaStyle style_c() { return {.size = 8, .leading = 10, .color = rgb(INK)}; }
// White text, meant for the dark header row.
ParaStyle style_cb() { return {.size = 8, .leading = 10, .bold = true, .color = {1, 1, 1}}; }

TableCell cell(Markup m, ParaStyle st) { return {std::move(m), st}; }

TableStyle dark_header_table(bool banded, bool valign_middle) {
    TableStyle st;
    st.header_bg = rgb("#16324A");
    st.grid = rgb(LINE);
    st.grid_width = 0.4;
    if (banded) st.row_bgs = {{1, 1, 1}, rgb("#f6f9fc")};
    st.valign_middle = valign_middle;
    return st;
}

}  // namespace tollamere::report_pdf
