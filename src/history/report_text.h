// The report text stored in `rep.v`: the values map as compact JSON ({"temp_f":72.53,"hum":45.0}),
// numbers in their shortest round-trip form. Written by the history writer, read back by every
// history query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollamere::history {

using Values = std::vector<std::pair<std::string, double>>;

// Appends the text of `values` to `out`; members that are not finite are left out.
void append_report_text(std::string& out, const Values& values);
std::string report_text(const Values& values);
// Reads a report text back, keeping the member order; members that are not numbers are left
// out, and text that is not a JSON object gives an empty map.
Values parse_report_text(std::string_view text);
// The same into `out`, reusing its storage (for loops over many reports).
void parse_report_text_into(std::string_view text, Values& out);

}  // namespace tollamere::history
