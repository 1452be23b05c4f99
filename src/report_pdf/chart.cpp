#include "report_pdf/chart.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "report_pdf/styles.h"
#include "report_pdf/text_format.h"

namespace tollamere::report_pdf {

namespace {

// Margins inside the drawing: room for value labels (left) and time labels (bottom).
constexpr double kL = 44, kR = 8, kT = 8, kB = 20;

Rgb color_of(std::string_view hex) {
    auto c = parse_hex(hex);
    if (!c) throw std::invalid_argument("not a colour: \"" + std::string(hex) + "\"");
    return *c;
}

std::string fixed(double v, int dec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", dec, v);
    return buf;
}

}  // namespace

// Drops the points of a polyline that lie within `tol` points of the line through the points
// kept on either side (Douglas-Peucker). At a tenth of a point the drawn line moves less than
// a printer's dot, while the path the PDF writer formats and compresses shrinks to a fraction
// wherever readings are flat or change steadily.
std::vector<Pt> simplify(const std::vector<Pt>& pts, double tol) {
    const std::size_t n = pts.size();
    if (n < 3) return pts;
    std::vector<char> keep(n, 0);
    keep[0] = keep[n - 1] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> todo{{0, n - 1}};
    while (!todo.empty()) {
        auto [a, b] = todo.back();
        todo.pop_back();
        if (b - a < 2) continue;
        const double dx = pts[b].x - pts[a].x, dy = pts[b].y - pts[a].y;
        const double len2 = dx * dx + dy * dy;
        double worst = -1;
        std::size_t at = a;
        for (std::size_t i = a + 1; i < b; ++i) {
            const double px = pts[i].x - pts[a].x, py = pts[i].y - pts[a].y;
            double d2;
            if (len2 == 0) {
                d2 = px * px + py * py;
            } else {
                // Distance to the segment (not the infinite line), so a spike that turns back
                // past an end point is kept.
                const double u = std::clamp((px * dx + py * dy) / len2, 0.0, 1.0);
                const double ex = px - u * dx, ey = py - u * dy;
                d2 = ex * ex + ey * ey;
            }
            if (d2 > worst) {
                worst = d2;
                at = i;
            }
        }
        if (worst > tol * tol) {
            keep[at] = 1;
            todo.emplace_back(a, at);
            todo.emplace_back(at, b);
        }
    }
    std::vector<Pt> out;
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i]) out.push_back(pts[i]);
    return out;
}

namespace {

constexpr double kTolerance = 0.1;  // points

// Adds a polyline to the current path (a move to its first point, lines to the rest).
void add_polyline(cairo_t* cr, const std::vector<Pt>& pts, bool connect) {
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (i == 0 && !connect)
            cairo_move_to(cr, pts[i].x, pts[i].y);
        else
            cairo_line_to(cr, pts[i].x, pts[i].y);
    }
}

// The edges of a segment's min/max band: the upper edge left to right, the lower edge right to
// left. Points closer together than kBandStep share one corner at their middle, with the
// highest maximum and the lowest minimum among them, so the band still covers every reading's
// range; the pale band looks the same, and a long series gives the writer a fraction of the
// corners to format and compress (most of a report's bytes are chart paths).
constexpr double kBandStep = 1.5;  // points

template <typename FX, typename FY>
void band_edges(const std::vector<const ChartPoint*>& seg, const FX& X, const FY& Y,
                std::vector<Pt>& upper, std::vector<Pt>& lower) {
    std::size_t i = 0;
    while (i < seg.size()) {
        const double x0 = X(seg[i]->t);
        std::optional<double> hi, lo;
        double xs = 0;
        std::size_t n = 0;
        for (; i < seg.size() && (n == 0 || X(seg[i]->t) - x0 < kBandStep); ++i, ++n) {
            const ChartPoint& p = *seg[i];
            xs += X(p.t);
            if (p.max) hi = hi ? std::max(*hi, *p.max) : *p.max;
            if (p.min) lo = lo ? std::min(*lo, *p.min) : *p.min;
        }
        const double x = xs / double(n);
        if (hi) upper.push_back({x, Y(*hi)});
        if (lo) lower.push_back({x, Y(*lo)});
    }
    std::reverse(lower.begin(), lower.end());
}

}  // namespace

bool draws_band(const std::vector<const ChartPoint*>& seg) {
    return seg.size() > 1 &&
           std::any_of(seg.begin(), seg.end(), [](const ChartPoint* p) { return p->min != p->max; });
}

std::string series_color(const ChartSeries& s, std::size_t i) {
    return s.c.empty() ? std::string(SER[i % SER.size()]) : s.c;
}

std::optional<ValueRange> value_range(const std::vector<ChartSeries>& series,
                                      const std::vector<ChartRef>& refs) {
    bool any = false;
    double mn = 0, mx = 0;
    auto take = [&](const std::optional<double>& v) {
        if (!v || !std::isfinite(*v)) return;
        if (!any) mn = mx = *v;
        mn = std::min(mn, *v);
        mx = std::max(mx, *v);
        any = true;
    };
    for (const auto& s : series)
        for (const auto& p : s.pts) {
            take(p.avg);
            take(p.min);
            take(p.max);
        }
    for (const auto& r : refs) take(r.y);
    if (!any) return std::nullopt;
    double pad = (mx - mn) * 0.08;
    // Values that differ only in their last binary digits (a difference of two converted
    // readings) count as one value: padding their rounding noise would draw it as big swings.
    if (pad == 0 || mx - mn <= 1e-9 * std::max(1.0, std::abs(mx)))
        pad = std::max(1.0, std::abs(mx) * 0.1);
    bool never_negative = mn >= 0;
    mn -= pad;
    mx += pad;
    if (never_negative) mn = std::max(mn, 0.0);
    return ValueRange{mn, mx};
}

BlockPtr chart(const std::vector<ChartSeries>& series, double t0, double t1,
               const std::string& unit, const std::vector<ChartRef>& refs,
               const std::vector<ChartGap>& gaps, double w, double h, int dec) {
    if (dec < 0 || dec > 12) throw std::invalid_argument("bad number of decimals");
    // Colours are checked now, so a bad one fails the report, not a half-drawn page.
    std::vector<Rgb> colors;
    for (std::size_t i = 0; i < series.size(); ++i) colors.push_back(color_of(series_color(series[i], i)));
    for (const auto& r : refs) color_of(r.color);
    auto range = value_range(series, refs);

    return drawing(w, h, [=](cairo_t* cr) {
        // The chart is specified with y up from the drawing's lower left; Cairo's y runs down.
        auto fy = [h](double y) { return h - y; };
        const Rgb mut = rgb(MUT);
        if (!range) {
            set_color(cr, mut);
            draw_text(cr, "No readings in this time range", w / 2, fy(h / 2), 9, false,
                      Align::center);
            return;
        }
        const double mn = range->mn, mx = range->mx;
        const double pw = w - kL - kR, ph = h - kT - kB;
        const double span = std::max(1.0, t1 - t0);
        auto X = [&](double t) { return kL + (t - t0) / span * pw; };
        auto Y = [&](double v) { return fy(kB + (v - mn) / (mx - mn) * ph); };

        // Frame.
        cairo_rectangle(cr, kL, fy(kB + ph), pw, ph);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill_preserve(cr);
        set_color(cr, rgb(LINE));
        cairo_set_line_width(cr, 0.6);
        cairo_stroke(cr);

        // Value levels: grid line, then label.
        for (int i = 0; i <= 4; ++i) {
            double v = mn + (mx - mn) * i / 4;
            set_color(cr, rgb(GRID));
            cairo_set_line_width(cr, 0.5);
            cairo_move_to(cr, kL, Y(v));
            cairo_line_to(cr, kL + pw, Y(v));
            cairo_stroke(cr);
            set_color(cr, mut);
            draw_text(cr, fixed(v, dec), kL - 4, Y(v) + 3, 7, false, Align::right);
        }

        // Time labels.
        set_color(cr, mut);
        for (int i = 0; i <= 5; ++i) {
            double t = t0 + span * i / 5;
            Align a = i == 0 ? Align::left : i == 5 ? Align::right : Align::center;
            draw_text(cr, tick_label(t, span), X(t), fy(6), 7, false, a);
        }

        // Silent stretches, clipped to the window and merged when close.
        std::vector<ChartGap> sorted(gaps);
        std::sort(sorted.begin(), sorted.end(), [](const ChartGap& x, const ChartGap& y) {
            return x.a != y.a ? x.a < y.a : x.b < y.b;
        });
        std::vector<std::pair<double, double>> merged;
        for (auto g : sorted) {
            double a = std::max(g.a, t0), b = std::min(g.b, t1);
            if (b - a <= 0) continue;
            if (!merged.empty() && a - merged.back().second < span / 400)
                merged.back().second = std::max(merged.back().second, b);
            else
                merged.emplace_back(a, b);
        }
        for (auto [a, b] : merged) {
            cairo_rectangle(cr, X(a), fy(kB + ph), std::max(1.2, X(b) - X(a)), ph);
            set_color(cr, rgb("#eceff3"));
            cairo_fill(cr);
            if (X(b) - X(a) > 40) {
                set_color(cr, mut);
                draw_text(cr, "no data", (X(a) + X(b)) / 2, fy(kB + ph - 10), 7, false,
                          Align::center, true);
            }
        }

        // Reference lines, labels kept apart.
        std::vector<std::pair<double, double>> used;
        for (const auto& r : refs) {
            if (!r.y || !(mn <= *r.y && *r.y <= mx)) continue;
            Rgb c = *parse_hex(r.color);
            set_color(cr, c);
            cairo_set_line_width(cr, 0.8);
            const double dash[] = {3, 2};
            cairo_set_dash(cr, dash, 2, 0);
            cairo_move_to(cr, kL, Y(*r.y));
            cairo_line_to(cr, kL + pw, Y(*r.y));
            cairo_stroke(cr);
            cairo_set_dash(cr, nullptr, 0, 0);
            double ty = kB + (*r.y - mn) / (mx - mn) * ph + 2, tx = kL + 4;
            for (bool moved = true; moved;) {
                moved = false;
                for (auto [ux, uy] : used)
                    if (std::abs(ty - uy) < 9 && std::abs(tx - ux) < 110) {
                        tx += 115;
                        moved = true;
                    }
            }
            used.emplace_back(tx, ty);
            draw_text(cr, r.label, tx, fy(ty), 6.8, false, Align::left);
        }

        // Series: a band under each segment, then its line; long silences split the line.
        const double gapmax = std::max(1800.0, span / 150);
        for (std::size_t i = 0; i < series.size(); ++i) {
            std::vector<const ChartPoint*> kept;
            for (const auto& p : series[i].pts)
                if (p.avg && p.t >= t0 && p.t <= t1) kept.push_back(&p);
            if (kept.empty()) continue;
            double step = kept.size() > 1
                              ? (kept.back()->t - kept.front()->t) / double(kept.size() - 1)
                              : 0;
            std::vector<std::vector<const ChartPoint*>> segs{{kept[0]}};
            for (std::size_t k = 1; k < kept.size(); ++k) {
                if (kept[k]->t - kept[k - 1]->t > std::max(gapmax, 3 * step)) segs.emplace_back();
                segs.back().push_back(kept[k]);
            }
            const Rgb c = colors[i];
            for (const auto& seg : segs) {
                if (draws_band(seg)) {
                    std::vector<Pt> upper, lower;
                    band_edges(seg, X, Y, upper, lower);
                    add_polyline(cr, simplify(upper, kTolerance), false);
                    add_polyline(cr, simplify(lower, kTolerance), !upper.empty());
                    cairo_close_path(cr);
                    cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.16);
                    cairo_fill(cr);
                }
                set_color(cr, c);
                if (seg.size() == 1) {
                    cairo_rectangle(cr, X(seg[0]->t) - 1, Y(*seg[0]->avg) - 1, 2, 2);
                    cairo_fill(cr);
                    continue;
                }
                cairo_set_line_width(cr, 1.1);
                cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                std::vector<Pt> line;
                line.reserve(seg.size());
                for (auto* p : seg) line.push_back({X(p->t), Y(*p->avg)});
                add_polyline(cr, simplify(line, kTolerance), false);
                cairo_stroke(cr);
            }
        }

        set_color(cr, mut);
        draw_text(cr, unit, kL, fy(h - 7), 7, false, Align::left);
    });
}

}  // namespace tollamere::report_pdf
