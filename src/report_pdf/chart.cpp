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
    if (pad == 0) pad = std::max(1.0, std::abs(mx) * 0.1);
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
                bool band = seg.size() > 1 && std::any_of(seg.begin(), seg.end(), [](auto* p) {
                                return p->min && p->max && *p->min != *p->max;
                            });
                if (band) {
                    bool started = false;
                    for (auto* p : seg)
                        if (p->max) {
                            if (!started) cairo_move_to(cr, X(p->t), Y(*p->max));
                            else cairo_line_to(cr, X(p->t), Y(*p->max));
                            started = true;
                        }
                    for (auto it = seg.rbegin(); it != seg.rend(); ++it)
                        if ((*it)->min) cairo_line_to(cr, X((*it)->t), Y(*(*it)->min));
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
                cairo_move_to(cr, X(seg[0]->t), Y(*seg[0]->avg));
                for (std::size_t k = 1; k < seg.size(); ++k)
                    cairo_line_to(cr, X(seg[k]->t), Y(*seg[k]->avg));
                cairo_stroke(cr);
            }
        }

        set_color(cr, mut);
        draw_text(cr, unit, kL, fy(h - 7), 7, false, Align::left);
    });
}

}  // namespace tollamere::report_pdf
