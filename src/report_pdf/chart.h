// The trend chart of the site report: one vector drawing per measurement with each sensor's
// average line, a pale min/max band, shading over silent stretches, dashed reference lines with
// labels kept apart, five value levels and six time labels. Pure: the same records give the same
// drawing (apart from local-time labels), so charts can be drawn on any thread at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report_pdf/layout.h"

namespace tollamere::report_pdf {

// One time step: its time and the mean, lowest and highest value; no avg marks no reading.
struct ChartPoint {
    double t = 0;
    std::optional<double> avg, min, max;
};

struct ChartSeries {
    std::string l;                // label (legend only)
    std::vector<ChartPoint> pts;  // in rising time order
    std::string c;                // "#rrggbb"; empty: the palette colour by position
};

struct ChartRef {
    std::optional<double> y;  // none: not drawn
    std::string label;
    std::string color;  // "#rrggbb"
};

struct ChartGap {
    double a = 0, b = 0;  // Unix seconds without reports
};

// One chart of a report section.
struct ReportChart {
    std::string title;
    std::vector<ChartSeries> series;
    std::string unit;
    std::vector<ChartRef> refs;
    std::vector<ChartGap> gaps;
    int dec = 1;
};

// The padded value range a chart's axis spans; nullopt when there is no value at all.
struct ValueRange {
    double mn, mx;
};
std::optional<ValueRange> value_range(const std::vector<ChartSeries>& series,
                                      const std::vector<ChartRef>& refs);

// A point of a drawn polyline.
struct Pt {
    double x, y;
};
// The polyline without the points that lie within `tol` of the segment between the points kept
// around them; the first and last points always stay. Every dropped point is within `tol` of
// the result.
std::vector<Pt> simplify(const std::vector<Pt>& pts, double tol);

// Whether a segment of a line (its points in time order) gets its min/max band: it has more
// than one point and at least one point whose minimum differs from its maximum, where a point
// with only one of the two present differs too.
bool draws_band(const std::vector<const ChartPoint*>& seg);

// The series colour rule shared by chart and legend: own colour, else SER[i mod 8].
std::string series_color(const ChartSeries& s, std::size_t i);

// The drawing, w × h points. Throws std::invalid_argument on a colour that is not "#rrggbb" or a
// negative `dec`.
BlockPtr chart(const std::vector<ChartSeries>& series, double t0, double t1,
               const std::string& unit, const std::vector<ChartRef>& refs = {},
               const std::vector<ChartGap>& gaps = {}, double w = 540, double h = 172.8,
               int dec = 1);

}  // namespace tollamere::report_pdf
