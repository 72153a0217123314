// Draws the two status-item images and writes them as the byte arrays that
// the menu bar embeds:
//   make_icons <output.inc> [<folder for normal.png and muted.png>]
// Both images are 44 x 44 8-bit RGBA, black everywhere, with the shape in
// alpha: a downward chevron with three sound-wave arcs (normal) or with a
// cross (muted). Edges are anti-aliased by 16 x 16 supersampling.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kEdge = 44;
constexpr int kSamples = 16;
constexpr double kPi = 3.14159265358979323846;

struct Point {
    double x;
    double y;
};

double distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// An arc around `centre` opening to the right, from -span to +span radians,
// with round ends.
double distance_to_arc(Point p, Point centre, double radius, double span) {
    const double angle = std::atan2(p.y - centre.y, p.x - centre.x);
    if (std::abs(angle) <= span) {
        return std::abs(std::hypot(p.x - centre.x, p.y - centre.y) - radius);
    }
    const double end = angle > 0 ? span : -span;
    return std::hypot(p.x - (centre.x + radius * std::cos(end)), p.y - (centre.y + radius * std::sin(end)));
}

// A stroke: the points within half its width of a centre line.
struct Stroke {
    std::function<double(Point)> distance;
    double width;
};

std::vector<Stroke> chevron() {
    const Point left{5.5, 18.5}, tip{12.25, 25.25}, right{19.0, 18.5};
    return {
        {[=](Point p) { return distance_to_segment(p, left, tip); }, 4.0},
        {[=](Point p) { return distance_to_segment(p, tip, right); }, 4.0},
    };
}

std::vector<Stroke> normal_shape() {
    std::vector<Stroke> strokes = chevron();
    const Point centre{16.5, 21.75};
    const std::array<std::pair<double, double>, 3> arcs{{{10.0, 0.74}, {16.0, 0.76}, {22.0, 0.78}}};
    for (const auto& [radius, span] : arcs) {
        strokes.push_back({[=](Point p) { return distance_to_arc(p, centre, radius, span); }, 3.2});
    }
    return strokes;
}

std::vector<Stroke> muted_shape() {
    std::vector<Stroke> strokes = chevron();
    const Point centre{31.5, 21.75};
    const double half = 6.0;
    strokes.push_back({[=](Point p) {
                           return distance_to_segment(p, {centre.x - half, centre.y - half},
                                                      {centre.x + half, centre.y + half});
                       },
                       3.6});
    strokes.push_back({[=](Point p) {
                           return distance_to_segment(p, {centre.x - half, centre.y + half},
                                                      {centre.x + half, centre.y - half});
                       },
                       3.6});
    return strokes;
}

std::vector<std::uint8_t> rasterise(const std::vector<Stroke>& strokes) {
    std::vector<std::uint8_t> rgba(kEdge * kEdge * 4, 0);
    for (int y = 0; y < kEdge; ++y) {
        for (int x = 0; x < kEdge; ++x) {
            int inside = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
                    for (const Stroke& stroke : strokes) {
                        if (stroke.distance(p) <= stroke.width / 2) {
                            ++inside;
                            break;
                        }
                    }
                }
            }
            rgba[(y * kEdge + x) * 4 + 3] =
                static_cast<std::uint8_t>(std::lround(255.0 * inside / (kSamples * kSamples)));
        }
    }
    return rgba;
}

// A big-endian TIFF block with one Exif IFD giving PixelXDimension and
// PixelYDimension.
std::vector<std::uint8_t> exif_pixel_size(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out;
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    };
    out = {'M', 'M', 0, 42};
    u32(8);                   // IFD0 right after the header
    u16(1);                   // one entry:
    u16(0x8769), u16(4), u32(1), u32(26);  // ExifIFDPointer, LONG, at offset 26
    u32(0);                   // no next IFD
    u16(2);                   // Exif IFD, two entries:
    u16(0xA002), u16(4), u32(1), u32(width);
    u16(0xA003), u16(4), u32(1), u32(height);
    u32(0);
    return out;
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding failed");
    }
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t size) {
            auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + size);
        },
        nullptr);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, kEdge, kEdge, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    std::vector<std::uint8_t> exif = exif_pixel_size(kEdge, kEdge);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
    std::vector<png_bytep> rows(kEdge);
    for (int y = 0; y < kEdge; ++y) {
        rows[y] = const_cast<png_bytep>(rgba.data() + y * kEdge * 4);
    }
    png_write_info(png, info);
    png_write_image(png, rows.data());
    // No info here: the ancillary chunks stay before the image data, once.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

void write_array(std::ostream& out, const char* name, const std::vector<std::uint8_t>& bytes) {
    out << "inline constexpr unsigned char " << name << "[" << bytes.size() << "] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 16 == 0 ? "\n    " : " ") << static_cast<int>(bytes[i]) << ",";
    }
    out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_icons <output.inc> [<png folder>]\n";
        return 2;
    }
    try {
        const std::vector<std::uint8_t> normal = encode_png(rasterise(normal_shape()));
        const std::vector<std::uint8_t> muted = encode_png(rasterise(muted_shape()));
        std::ofstream inc(argv[1], std::ios::binary);
        inc << "// The status-item images as PNG files. Generated by icons/make_icons.cpp; do not edit.\n";
        write_array(inc, "kNormalIconPng", normal);
        write_array(inc, "kMutedIconPng", muted);
        if (!inc) {
            std::cerr << "make_icons: cannot write " << argv[1] << "\n";
            return 1;
        }
        if (argc == 3) {
            const std::string folder = argv[2];
            std::ofstream(folder + "/normal.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(normal.data()), static_cast<std::streamsize>(normal.size()));
            std::ofstream(folder + "/muted.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(muted.data()), static_cast<std::streamsize>(muted.size()));
        }
    } catch (const std::exception& error) {
        std::cerr << "make_icons: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
