// The shared look of both report documents: named colours, the series palette, severity colours,
// the paragraph styles and the table style. Constants only; read from any thread.
#pragma once

#include <array>
#include <string_view>

#include "report_pdf/layout.h"

namespace tollamere::report_pdf {

inline constexpr std::string_view INK = "#13202c", MUT = "#5d6f83", ACC = "#1aa39d",
                                  LINE = "#d3dbe5", GRID = "#e6ebf1";
inline constexpr std::array<std::string_view, 8> SER = {"#1aa39d", "#e2566e", "#d38b12",
                                                        "#2a78d8", "#8a63d2", "#13a065",
                                                        "#c4622d", "#3b4c5f"};
// Severity word to colour text; unknown words take MUT.
std::string_view severity_color(std::string_view severity);

Rgb rgb(std::string_view hex);  // for the constants above

// The paragraph styles by their short keys.
ParaStyle style_h1();
ParaStyle style_h2();
ParaStyle style_s();
ParaStyle style_b();
ParaStyle style_c();
ParaStyle style_cb();

// A table cell of body text (small text unless another style is given).
TableCell cell(Markup m, ParaStyle st = style_c());
// The reports' tables: a dark header row and a thin grid; `banded` rows alternate white and
// pale blue.
TableStyle dark_header_table(bool banded, bool valign_middle);

}  // namespace tollamere::report_pdf
