/*
 * Describes the mark as a short list of strokes on the grid and turns that list into either pixels
 * or SVG text. For pixels, strokes() feeds signed_distance(), coverage() samples that into a value
 * from 0 to 1 per pixel, and draw_mark() and draw_app_icon() pack the result as RGBA. The SVG
 * functions start from the same strokes() list but write geometry instead: app_icon_svg() as
 * stroked paths, symbolic_svg() as filled outlines. No state is kept between calls, so they can
 * run in any order.
 */
#include "menubar/mark.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace kestrimon::menubar {
namespace {

// The mark is laid out on a 24 x 24 grid, y downwards; the slot it fills is
// that grid scaled to the pixel size.
constexpr double kGrid = 24.0;

struct Point {
    double x;
    double y;
};

// A centre line with round caps and joins: a polyline, or an arc around
// `centre` opening to the right from -span to +span radians.
struct Stroke {
    // Decides which fields are read: distance() looks at `points` for a polyline and at centre,
    // radius and span for an arc.
    enum class Kind { polyline, arc } kind;
    std::vector<Point> points;  // polyline
    Point centre{};              // arc
    double radius = 0;
    double span = 0;
    double width = 0;      // in grid units
    // In screen pixels, unlike the width above, so it has to be multiplied by the grid units per
    // pixel before the two can be compared.
    double min_pixels = 0; // never thinner than this on screen
};

// The tip has the largest y because y grows downwards. Both arms span 4.5 units in x, from 1.4 to
// 5.9 and from 5.9 to 10.4.
const Point kChevron[] = {{1.4, 8.7}, {5.9, 13.6}, {10.4, 8.7}};
constexpr double kChevronWidth = 3.1;
constexpr Point kWaveCentre{9.3, 11.6};
struct Wave {
    double radius;
    double span;
};
constexpr Wave kWaves[] = {{5.0, 0.60}, {8.9, 0.70}, {12.8, 0.74}};
constexpr double kWaveWidth = 1.8;
constexpr Point kCrossCentre{16.8, 11.6};
constexpr double kCrossHalf = 4.0;
constexpr double kCrossWidth = 2.8;

// `box`: the mark's size in pixels. Below kAllWavesFrom the middle wave goes,
// so that the other two stay apart.
constexpr double kAllWavesFrom = 14;

// The box size only decides whether the middle wave is kept. The strokes returned stay in grid
// units, and the caller scales them.
std::vector<Stroke> strokes(Mark mark, double box) {
    std::vector<Stroke> out;
    out.push_back({.kind = Stroke::Kind::polyline,
                   .points = {std::begin(kChevron), std::end(kChevron)},
                   .width = kChevronWidth,
                   .min_pixels = 2.0});
    if (mark == Mark::normal) {
        for (const Wave& wave : kWaves) {
            // Compares addresses, so the loop variable has to be a reference into kWaves; a copy
            // would never match and the wave would stay.
            if (box < kAllWavesFrom && &wave == &kWaves[1]) {
                continue;
            }
            out.push_back({.kind = Stroke::Kind::arc,
                           .points = {},
                           .centre = kWaveCentre,
                           .radius = wave.radius,
                           .span = wave.span,
                           .width = kWaveWidth,
                           .min_pixels = 1.3});
        }
    } else {
        const Point c = kCrossCentre;
        const double h = kCrossHalf;
        // The two diagonals of a square around the centre: (12.8, 7.6) to (20.8, 15.6), and (12.8,
        // 15.6) to (20.8, 7.6).
        for (const auto& [a, b] : {std::pair<Point, Point>{{c.x - h, c.y - h}, {c.x + h, c.y + h}},
                                   std::pair<Point, Point>{{c.x - h, c.y + h}, {c.x + h, c.y - h}}}) {
            out.push_back({.kind = Stroke::Kind::polyline, .points = {a, b}, .width = kCrossWidth, .min_pixels = 1.6});
        }
    }
    return out;
}

double distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    // Projects p on the line through a and b; t is the position along it, 0 at a and 1 at b.
    // Clamping makes points beyond an end measure to that end, which is what gives round caps. The
    // two points must differ, or this divides zero by zero.
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

double distance(const Stroke& stroke, Point p) {
    if (stroke.kind == Stroke::Kind::polyline) {
        // With fewer than two points the loop does not run and the distance stays infinite, so
        // such a stroke covers nothing.
        double best = INFINITY;
        for (std::size_t i = 0; i + 1 < stroke.points.size(); ++i) {
            best = std::min(best, distance_to_segment(p, stroke.points[i], stroke.points[i + 1]));
        }
        return best;
    }
    const Point c = stroke.centre;
    const double angle = std::atan2(p.y - c.y, p.x - c.x);
    // Inside the span the nearest point of the arc lies straight in or out along the radius, so
    // the difference of the radii is the distance.
    if (std::abs(angle) <= stroke.span) {
        return std::abs(std::hypot(p.x - c.x, p.y - c.y) - stroke.radius);
    }
    // Outside the span the nearest point is one of the ends. The sign of the angle picks the one
    // on the same side of the horizontal through the centre; positive is below, as y grows
    // downwards.
    const double end = angle > 0 ? stroke.span : -stroke.span;
    return std::hypot(p.x - (c.x + stroke.radius * std::cos(end)), p.y - (c.y + stroke.radius * std::sin(end)));
}

// How far outside the shape `p` lies (negative inside), in grid units.
double signed_distance(const std::vector<Stroke>& shape, Point p, double pixel) {
    double best = INFINITY;
    for (const Stroke& stroke : shape) {
        // `pixel` is the size of a screen pixel in grid units. For a wave in a 16-pixel box it is
        // 1.5, so the minimum is 1.3 * 1.5 = 1.95 and beats the nominal 1.8; in a 48-pixel box it
        // is 0.5, the minimum falls to 0.65 and the nominal width holds.
        const double half = std::max(stroke.width, stroke.min_pixels * pixel) / 2;
        best = std::min(best, distance(stroke, p) - half);
    }
    return best;
}

// Coverage of each pixel of a square of `pixels` by the shape placed in the
// box [origin, origin + extent) of that square (in pixels), 0 to 1.
std::vector<double> coverage(const std::vector<Stroke>& shape, unsigned pixels, double origin, double extent) {
    constexpr int kSamples = 8;
    const double unit = kGrid / extent;  // grid units per pixel
    std::vector<double> out(static_cast<std::size_t>(pixels) * pixels, 0.0);
    for (unsigned y = 0; y < pixels; ++y) {
        for (unsigned x = 0; x < pixels; ++x) {
            const Point centre{(x + 0.5 - origin) * unit, (y + 0.5 - origin) * unit};
            // Distance changes no faster than the point moves, and a pixel's corner is about 0.71
            // pixels from its centre. A centre more than one pixel from the outline therefore
            // settles the whole pixel, and only those near an edge pay for the 64 samples.
            const double d = signed_distance(shape, centre, unit);
            double value = 0;
            if (d > unit) {
                value = 0;  // the whole pixel lies outside
            } else if (d < -unit) {
                value = 1;
            } else {
                int inside = 0;
                for (int sy = 0; sy < kSamples; ++sy) {
                    for (int sx = 0; sx < kSamples; ++sx) {
                        const Point p{(x + (sx + 0.5) / kSamples - origin) * unit,
                                      (y + (sy + 0.5) / kSamples - origin) * unit};
                        inside += signed_distance(shape, p, unit) <= 0;
                    }
                }
                // The share of samples on or inside the outline: 16 of 64 give 0.25.
                value = static_cast<double>(inside) / (kSamples * kSamples);
            }
            out[static_cast<std::size_t>(y) * pixels + x] = value;
        }
    }
    return out;
}

// Clamps before scaling so that the cast cannot wrap, and rounds to nearest: 0.5 becomes 127.5 and
// then 128.
std::uint8_t byte(double value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255)); }

// The application icon's square: inset from the edge, with round corners,
// and where the mark sits inside it (fractions of the icon's edge).
constexpr double kSquareInset = 1.0 / 16;
constexpr double kSquareRadius = 0.2;
constexpr double kMarkInset = 0.2;
constexpr double kSmallMarkInset = 0.12;
constexpr std::uint8_t kSquareColour[3] = {0x1d, 0x5f, 0xb8};

// Coverage of a pixel by the rounded square, with 4 x 4 samples.
double square_coverage(unsigned pixels, unsigned x, unsigned y) {
    // For 64 pixels the square runs from 4 to 60 with a corner radius of 12.8. Each sample is
    // clamped to the core from 16.8 to 47.2, and the distance to that core must not exceed the
    // radius: beside the core this gives straight sides, off its corners it gives round ones.
    const double lo = kSquareInset * pixels;
    const double hi = pixels - lo;
    const double r = kSquareRadius * pixels;
    constexpr int kSamples = 4;
    int inside = 0;
    for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
            const double px = x + (sx + 0.5) / kSamples;
            const double py = y + (sy + 0.5) / kSamples;
            const double cx = std::clamp(px, lo + r, hi - r);
            const double cy = std::clamp(py, lo + r, hi - r);
            inside += px >= lo && px <= hi && py >= lo && py <= hi && std::hypot(px - cx, py - cy) <= r;
        }
    }
    return static_cast<double>(inside) / (kSamples * kSamples);
}

// Three significant digits keep the SVG short: 8.5333 is written as 8.53. Values from 1000 up
// would switch to exponent form; the coordinates written here stay below that.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

std::string point(Point p) { return number(p.x) + " " + number(p.y); }

}  // namespace

Image draw_mark(Mark mark, unsigned pixels) {
    Image image;
    image.width = pixels;
    image.height = pixels;
    image.rgba.assign(static_cast<std::size_t>(pixels) * pixels * 4, 0);
    const std::vector<double> alpha = coverage(strokes(mark, pixels), pixels, 0.0, pixels);
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        // Only alpha is written; the colour bytes keep the zero they were assigned, which is
        // black.
        image.rgba[i * 4 + 3] = byte(alpha[i]);
    }
    return image;
}

Image draw_app_icon(unsigned pixels) {
    Image image;
    image.width = pixels;
    image.height = pixels;
    image.rgba.assign(static_cast<std::size_t>(pixels) * pixels * 4, 0);
    // Small icons give the mark more of the square.
    const double origin = (pixels <= 24 ? kSmallMarkInset : kMarkInset) * pixels;
    // The mark is laid out for the part of the icon it fills, not for the whole edge. At 16 pixels
    // the origin is 1.92 and the extent 12.16, below kAllWavesFrom, so the middle wave is left
    // out; at 22 pixels the extent is 16.72 and it stays.
    const std::vector<double> mark =
        coverage(strokes(Mark::normal, pixels - 2 * origin), pixels, origin, pixels - 2 * origin);
    for (unsigned y = 0; y < pixels; ++y) {
        for (unsigned x = 0; x < pixels; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * pixels + x;
            const double square = square_coverage(pixels, x, y);
            // Limits the mark to the square's coverage.
            const double white = std::min(mark[i], square);
            // White over the square's colour; the square's edge gives alpha.
            for (int c = 0; c < 3; ++c) {
                // The colour is not multiplied by alpha: a pixel half covered by the square keeps
                // the full square colour and gets its transparency from the alpha byte alone.
                image.rgba[i * 4 + c] = byte((kSquareColour[c] / 255.0) * (1 - white) + white);
            }
            image.rgba[i * 4 + 3] = byte(square);
        }
    }
    return image;
}

std::string app_icon_svg() {
    constexpr double kEdge = 256;
    const double inset = kSquareInset * kEdge;
    const double side = kEdge - 2 * inset;
    const double origin = kMarkInset * kEdge;
    // With an edge of 256 the origin is 51.2 and the mark gets 153.6 units, so one grid unit is
    // scaled by 6.4.
    const double scale = (kEdge - 2 * origin) / kGrid;
    // Room for the hash sign, six hex digits and the terminating zero.
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", kSquareColour[0], kSquareColour[1], kSquareColour[2]);

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n";
    svg += "  <rect x=\"" + number(inset) + "\" y=\"" + number(inset) + "\" width=\"" + number(side) + "\" height=\"" +
           number(side) + "\" rx=\"" + number(kSquareRadius * kEdge) + "\" fill=\"" + colour + "\"/>\n";
    svg += "  <g transform=\"translate(" + number(origin) + " " + number(origin) + ") scale(" + number(scale) +
           ")\" fill=\"none\" stroke=\"#ffffff\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n";
    for (const Stroke& stroke : strokes(Mark::normal, kEdge)) {
        std::string d;
        if (stroke.kind == Stroke::Kind::polyline) {
            for (std::size_t i = 0; i < stroke.points.size(); ++i) {
                d += (i == 0 ? "M" : " L") + point(stroke.points[i]);
            }
        } else {
            const Point c = stroke.centre;
            const Point from{c.x + stroke.radius * std::cos(-stroke.span), c.y + stroke.radius * std::sin(-stroke.span)};
            const Point to{c.x + stroke.radius * std::cos(stroke.span), c.y + stroke.radius * std::sin(stroke.span)};
            // The flags ask for the short way round (0) in the direction of growing angle (1).
            // That suits spans up to a quarter turn each way; the widest here is 0.74 radians,
            // 1.48 in total.
            d = "M" + point(from) + " A" + number(stroke.radius) + " " + number(stroke.radius) + " 0 0 1 " + point(to);
        }
        svg += "    <path d=\"" + d + "\" stroke-width=\"" + number(stroke.width) + "\"/>\n";
    }
    svg += "  </g>\n</svg>\n";
    return svg;
}

// An error takes precedence: muted together with an error gives the error name.
std::string symbolic_name(Mark mark, bool error) {
    std::string name = "com.trellowen.kestrimon.agent";
    if (error) {
        name += "-error";
    } else if (mark == Mark::muted) {
        name += "-muted";
    }
    return name + "-symbolic";
}

std::string symbolic_svg(Mark mark, bool error) {
    auto circle = [](Point c, double r) {
        return "<circle cx=\"" + number(c.x) + "\" cy=\"" + number(c.y) + "\" r=\"" + number(r) + "\"/>";
    };
    auto polygon = [](const std::vector<Point>& points) {
        std::string d;
        for (std::size_t i = 0; i < points.size(); ++i) {
            d += (i == 0 ? "M" : " L") + point(points[i]);
        }
        return "<path d=\"" + d + " Z\"/>";
    };
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 24 24\">\n"
        "  <g fill=\"#2e3436\">\n";
    // Drawn for a 16-pixel slot: the strokes keep the widths they have there.
    constexpr double kBox = 16;
    const double pixel = kGrid / kBox;
    for (const Stroke& stroke : strokes(mark, kBox)) {
        // The same width rule as in signed_distance(), applied here once for the fixed 16-pixel
        // box because a filled outline has no stroke width to set later.
        const double half = std::max(stroke.width, stroke.min_pixels * pixel) / 2;
        if (stroke.kind == Stroke::Kind::polyline) {
            // Each segment a bar with round ends; the joins overlap.
            for (std::size_t i = 0; i + 1 < stroke.points.size(); ++i) {
                const Point a = stroke.points[i];
                const Point b = stroke.points[i + 1];
                const double length = std::hypot(b.x - a.x, b.y - a.y);
                // The segment's normal, scaled to half the stroke width; adding and subtracting it
                // at both ends gives the bar's corners. The segment must have some length, or this
                // divides by zero.
                const Point n{-(b.y - a.y) / length * half, (b.x - a.x) / length * half};
                svg += "    " + polygon({{a.x + n.x, a.y + n.y}, {b.x + n.x, b.y + n.y}, {b.x - n.x, b.y - n.y},
                                         {a.x - n.x, a.y - n.y}}) + "\n";
                svg += "    " + circle(a, half) + "\n    " + circle(b, half) + "\n";
            }
            continue;
        }
        // An arc: the band between two concentric arcs, with round ends.
        constexpr int kSteps = 24;
        std::vector<Point> band;
        const Point c = stroke.centre;
        for (int side = 0; side < 2; ++side) {
            const double r = side == 0 ? stroke.radius + half : stroke.radius - half;
            for (int i = 0; i <= kSteps; ++i) {
                // Runs along the outer edge from -span to +span, then back along the inner edge,
                // so that the 50 points form one outline that does not cross itself.
                const double t = -stroke.span + 2 * stroke.span * (side == 0 ? i : kSteps - i) / kSteps;
                band.push_back({c.x + r * std::cos(t), c.y + r * std::sin(t)});
            }
        }
        svg += "    " + polygon(band) + "\n";
        for (const double end : {-stroke.span, stroke.span}) {
            svg += "    " + circle({c.x + stroke.radius * std::cos(end), c.y + stroke.radius * std::sin(end)}, half) + "\n";
        }
    }
    // The group ends before the badge, which brings its own fill and class.
    svg += "  </g>\n";
    if (error) {
        // A disc with an exclamation mark cut out of it (even-odd).
        const Point c{18.5, 18.5};
        const double r = 5.5;
        // Two half circles, because an SVG arc that ends where it starts draws nothing.
        std::string d = "M" + point({c.x - r, c.y}) + " A" + number(r) + " " + number(r) + " 0 1 0 " +
                        point({c.x + r, c.y}) + " A" + number(r) + " " + number(r) + " 0 1 0 " + point({c.x - r, c.y}) +
                        " Z";
        // The bar and, after it, the dot lie wholly inside the disc, so the even-odd rule counts
        // them as outside and leaves them open.
        d += " M" + point({c.x - 0.9, c.y - 3.6}) + " L" + point({c.x + 0.9, c.y - 3.6}) + " L" +
             point({c.x + 0.9, c.y + 0.9}) + " L" + point({c.x - 0.9, c.y + 0.9}) + " Z";
        d += " M" + point({c.x - 0.9, c.y + 2.0}) + " L" + point({c.x + 0.9, c.y + 2.0}) + " L" +
             point({c.x + 0.9, c.y + 3.6}) + " L" + point({c.x - 0.9, c.y + 3.6}) + " Z";
        svg += "  <path class=\"error\" fill=\"#cc0000\" fill-rule=\"evenodd\" d=\"" + d + "\"/>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace kestrimon::menubar
