/*
 * Checks both renderings of qr.cpp by reading them back instead of comparing stored output. PNG
 * bytes are decoded by libpng's simplified API or by the external zbarimg program, which must be
 * runnable for the round-trip tests. Terminal text is parsed into module rows, then painted into a
 * fresh PNG so that the same decoder can read it. Parameterised tests run a table of texts through
 * these paths, and the remaining tests pin symbol sizes, the PNG layout, the quiet zones and the
 * messages of fatal errors.
 */
#include "qr/qr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "kestrimon/testkit/files.hpp"
#include "kestrimon/testkit/run.hpp"

namespace qr = kestrimon::qr;
using ::testing::Each;
using ::testing::ElementsAre;

namespace {

const std::string pairing_link =
    "kestrimon://pair?v=1&host=studio.local&port=47801&id=0123456789abcdef"
    "&code=00112233445566778899aabbccddeeff"
    "&fp=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

using kestrimon::testkit::TempDir;

// What zbarimg reads from a PNG file's bytes, without its final line feed;
// QR codes only, as a phone's camera reads them.
std::string zbar_decode(const std::vector<std::uint8_t>& png) {
    const TempDir dir;
    const auto file = dir.path() / "code.png";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before zbarimg opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    // Order matters: the first -S turns every symbology off, the second turns QR codes back on.
    const std::string command = "zbarimg --raw -q -Sdisable -Sqrcode.enable " + file.string();
    kestrimon::testkit::CommandResult result = kestrimon::testkit::run(command);
    // The placeholders differ from the texts under test, so a failed run shows up in the EXPECT_EQ
    // output with its cause.
    if (result.status == -1) return "<zbarimg did not run>";
    if (result.status != 0) return "<zbarimg found no code>";
    std::string& out = result.out;
    // Removes one line feed at most, so a text that itself ends in a line feed would keep its own.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One byte a pixel, rows top to bottom without padding; at() does no bounds check, so callers keep
// x and y inside the image.
struct GreyImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> pixels;
    std::uint8_t at(unsigned x, unsigned y) const { return pixels[std::size_t{y} * width + x]; }
};

// Decodes to 8-bit grey. ADD_FAILURE does not stop the test, so after a bad header the caller
// carries on with a 0 × 0 image.
GreyImage read_png(const std::vector<std::uint8_t>& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return {};
    }
    image.format = PNG_FORMAT_GRAY;
    GreyImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << "unreadable PNG: " << image.message;
    }
    return out;
}

// Encodes in two passes: the first has no output buffer and only yields the size needed, the
// second writes the file and sets size to the bytes really used.
std::vector<std::uint8_t> write_png(const GreyImage& image) {
    png_image header{};
    header.version = PNG_IMAGE_VERSION;
    header.width = image.width;
    header.height = image.height;
    header.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    png_image_write_get_memory_size(header, size, 0, image.pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    EXPECT_NE(png_image_write_to_memory(&header, out.data(), &size, 0, image.pixels.data(), 0, nullptr), 0);
    out.resize(size);
    return out;
}

// Reads four bytes, most significant first, as PNG stores its integers; at + 3 must lie inside the
// vector.
std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The chunk types of a PNG file, in order, consecutive IDATs counted once.
std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& png) {
    std::vector<std::string> types;
    // Starts after the 8-byte signature. The condition guarantees that a chunk's length and type
    // can be read, though not its data.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const std::uint32_t length = big_endian(png, at);
        std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        // Only a repeated IDAT is folded, because libpng may split the image data over several;
        // any other repeated chunk stays visible to the test.
        if (types.empty() || types.back() != type || type != "IDAT") types.push_back(type);
        // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so an IHDR with 13 bytes
        // of data takes 25.
        at += 12 + length;
    }
    return types;
}

// Dark modules, row by row; row 0 is the first row of the rendering.
using Modules = std::vector<std::vector<bool>>;

// The terminal rendering back as module rows (two per line), quiet zone
// included; fails on any character other than the four cells.
Modules terminal_modules(const std::string& text) {
    Modules rows;
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            // Each line feed closes two module rows. The vectors are cleared after the move
            // because a moved-from vector has no specified content.
            rows.push_back(std::move(upper));
            rows.push_back(std::move(lower));
            upper.clear();
            lower.clear();
            ++i;
        } else if (text[i] == ' ') {
            upper.push_back(false);
            lower.push_back(false);
            ++i;
        } else if (text.compare(i, 3, "\u2580") == 0 || text.compare(i, 3, "\u2584") == 0 ||
                   text.compare(i, 3, "\u2588") == 0) {
            const std::string cell = text.substr(i, 3);
            // The upper module is dark in every block but the lower half, and the lower one in
            // every block but the upper half. Each block takes three bytes in UTF-8.
            upper.push_back(cell != "\u2584");
            lower.push_back(cell != "\u2580");
            i += 3;
        } else {
            ADD_FAILURE() << "unexpected byte " << int(static_cast<unsigned char>(text[i])) << " at " << i;
            return {};
        }
    }
    EXPECT_TRUE(upper.empty()) << "last line without a line feed";
    return rows;
}

// The modules of the PNG rendering, quiet zone included, sampled at the
// middle of each module.
Modules png_modules(const GreyImage& image, unsigned module) {
    // With 17 pixels a module the sample is 8 pixels in from the module's left and top edges; with
    // one pixel a module it is that pixel.
    Modules rows;
    for (unsigned y = 0; y < image.height / module; ++y) {
        std::vector<bool> row;
        for (unsigned x = 0; x < image.width / module; ++x) {
            row.push_back(image.at(x * module + module / 2, y * module + module / 2) == 0);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Modules as a PNG with a wide white margin, `scale` pixels a module.
std::vector<std::uint8_t> modules_to_png(const Modules& rows, unsigned scale) {
    // Comes on top of the single light module that to_terminal leaves at the left, right and top,
    // since a reader needs a wider quiet zone.
    const unsigned margin = 4;
    // Takes the first row's length for all rows, and at(0) throws when there are none, so callers
    // check for an empty result first.
    const unsigned columns = static_cast<unsigned>(rows.at(0).size());
    GreyImage image{(columns + 2 * margin) * scale, static_cast<unsigned>(rows.size() + 2 * margin) * scale, {}};
    image.pixels.assign(std::size_t{image.width} * image.height, 255);
    for (unsigned y = 0; y < rows.size(); ++y) {
        for (unsigned x = 0; x < columns; ++x) {
            if (!rows[y][x]) continue;
            for (unsigned py = 0; py < scale; ++py) {
                for (unsigned px = 0; px < scale; ++px) {
                    // At scale 4, module (0, 0) covers pixels 16 to 19 in both directions.
                    image.pixels[std::size_t{(y + margin) * scale + py} * image.width + (x + margin) * scale + px] = 0;
                }
            }
        }
    }
    return write_png(image);
}

// Symbol width of a text, from the PNG at one pixel a module.
unsigned symbol_width(const std::string& text) { return qr::to_png(text, 1).second - 8; }

struct RoundTrip {
    const char* name;
    std::string text;
};

class QrRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Copies pairing_link, so it must stay below that definition. The names become test name suffixes
// and must be unique, using only letters, digits and underscores.
const RoundTrip round_trips[] = {
    {"pairing_link", pairing_link},
    {"digits", "31415926535897932384626433832795"},
    {"alphanumeric", "HTTP://EXAMPLE.ORG/A B-C"},
    {"mixed_case_and_digits", "Office-Mac.local:47801/Pair?Code=0042"},
    {"utf8", "K\u00fcche \u2013 caf\u00e9 \u20ac \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"},
    {"single_byte", "x"},
    {"largest_byte_text", std::string(2331, 'q')},
};

// Runs the whole path at a realistic size: encoding, scaling, PNG writing and an independent
// reader.
TEST_P(QrRoundTrip, PngDecodesToTheText) {
    const auto& text = GetParam().text;
    const auto [png, edge] = qr::to_png(text, 480);
    EXPECT_EQ(zbar_decode(png), text);
}

TEST_P(QrRoundTrip, TerminalRenderingDecodesToTheText) {
    const auto& text = GetParam().text;
    const Modules rows = terminal_modules(qr::to_terminal(text));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(zbar_decode(modules_to_png(rows, 4)), text);
}

// Both renderings draw the same symbol at the same place within their quiet zones.
TEST_P(QrRoundTrip, TerminalAndPngShowTheSameModules) {
    const auto& text = GetParam().text;
    const auto [png, edge] = qr::to_png(text, 1);
    const Modules from_png = png_modules(read_png(png), 1);
    const unsigned w = edge - 8;

    Modules from_terminal = terminal_modules(qr::to_terminal(text));
    // For a 21-module symbol that is 24 rows: one light row above and two below.
    ASSERT_EQ(from_terminal.size(), w + 3);  // (w + 3) / 2 lines, two rows each
    for (unsigned y = 0; y < w; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            // The terminal rendering has a quiet zone of one module at the top and left, the PNG
            // one of four, hence the different offsets.
            ASSERT_EQ(from_terminal[y + 1][x + 1], from_png[y + 4][x + 4]) << "module " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, QrRoundTrip, ::testing::ValuesIn(round_trips),
                         [](const auto& info) { return std::string(info.param.name); });

// Version v is 17 + 4v modules wide, so 21, 25 and 177 stand for versions 1, 2 and 40.
TEST(QrEncoding, ChoosesTheSmallestVersionForTheShortestModeMix) {
    // Version 1 at level M holds 34 digits, 20 alphanumeric characters or 14
    // bytes; one more needs version 2.
    EXPECT_EQ(symbol_width(std::string(34, '7')), 21u);
    EXPECT_EQ(symbol_width(std::string(35, '7')), 25u);
    EXPECT_EQ(symbol_width("HELLO WORLD 12345678"), 21u);
    // Splitting off the digits does not help: 12 bytes take 4 + 8 + 96 bits and 4 digits 4 + 10 +
    // 14, which makes 136 against the 128 that version 1 holds.
    EXPECT_EQ(symbol_width("hello world 1234"), 25u);  // 16 bytes: lower case is not alphanumeric
    EXPECT_EQ(symbol_width(std::string(14, 'q')), 21u);
    EXPECT_EQ(symbol_width(std::string(2331, 'q')), 177u);
}

TEST(QrEncoding, TextWithNulKeepsEveryByte) {
    // The explicit length is needed, as a string built from the bare literal would end at the NUL.
    const std::string text("a\0b", 3);
    EXPECT_EQ(zbar_decode(qr::to_png(text, 480).first), text);
}

// The first two texts are refused by the encoder itself; the one of NULs takes the byte-segment
// branch and stops at the size check before it. Both ways end with the same message.
TEST(QrEncodingDeathTest, TextTooLongForAnySymbolIsAnInternalError) {
    EXPECT_DEATH(qr::to_terminal(std::string(2332, 'q')), "pairing link fits in a QR code");
    EXPECT_DEATH(qr::to_png(std::string(2332, 'q'), 480), "pairing link fits in a QR code");
    EXPECT_DEATH(qr::to_png(std::string(3000, '\0'), 480), "pairing link fits in a QR code");
}

TEST(QrEncodingDeathTest, EmptyTextIsAnInternalError) {
    // The encoder makes no symbol without data; a pairing link is never empty.
    EXPECT_DEATH(qr::to_terminal(""), "a non-empty text to encode");
}

TEST(QrTerminal, VersionOneShape) {
    const std::string out = qr::to_terminal("HELLO");
    std::vector<std::string> lines;
    // Splits at line feeds and drops them; text after the last one would be ignored, which is why
    // the final byte is checked separately.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    ASSERT_EQ(out.back(), '\n');
    // (21 + 3) / 2 lines for the 21 modules of version 1.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(out.find('\r'), std::string::npos);

    const Modules rows = terminal_modules(out);
    for (const auto& row : rows) EXPECT_EQ(row.size(), 23u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.front(), ' ');
        EXPECT_EQ(line.back(), ' ');
    }
    // The last line pairs rows 21 and 22, both below the symbol.
    EXPECT_EQ(lines[11], std::string(23, ' '));
    // The first line's upper half is quiet zone, so no cell with a dark upper module may appear in
    // it.
    EXPECT_EQ(lines[0].find("\u2580"), std::string::npos);
    EXPECT_EQ(lines[0].find("\u2588"), std::string::npos);
    // Row 0 of a symbol starts with the seven dark modules of a finder pattern.
    EXPECT_EQ(lines[0].substr(0, 1 + 7 * 3), " \u2584\u2584\u2584\u2584\u2584\u2584\u2584");
}

TEST(QrPng, HeaderChunksAndPixels) {
    const auto [png, edge] = qr::to_png(pairing_link, 480);
    // The signature takes 8 bytes and the IHDR chunk 25, which makes the fixed offsets below
    // valid.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    EXPECT_THAT(chunk_types(png), ElementsAre("IHDR", "IDAT", "IEND"));
    // IHDR: width, height, bit depth, colour type, compression, filter, interlace.
    EXPECT_EQ(big_endian(png, 16), edge);
    EXPECT_EQ(big_endian(png, 20), edge);
    EXPECT_THAT(std::vector<std::uint8_t>(png.begin() + 24, png.begin() + 29), ElementsAre(8, 0, 0, 0, 0));

    const GreyImage image = read_png(png);
    // Pure black and white only: scaling by whole pixels leaves no grey edges.
    EXPECT_EQ(std::set<std::uint8_t>(image.pixels.begin(), image.pixels.end()),
              (std::set<std::uint8_t>{0, 255}));
}

TEST(QrPng, EdgeIsTheSmallestMultipleOfTheSpanNotBelowTheTarget) {
    struct Case {
        std::string text;
        unsigned target, edge;
    };
    // Target 30 over a span of 29 gives 1 remainder 1, rounded up to 2 pixels a module, so 58.
    // Target 0 is raised to one pixel.
    const Case cases[] = {
        {"HELLO", 480, 493},                    // 21 modules: 29 × 17
        {std::string(50, 'q'), 480, 492},       // 33 modules: 41 × 12
        {"HELLO", 0, 29},                       // one pixel a module
        {"HELLO", 1, 29},
        {"HELLO", 29, 29},                      // exact multiple
        {"HELLO", 30, 58},
        {std::string(2331, 'q'), 480, 555},     // 177 modules: 185 × 3
    };
    for (const auto& c : cases) {
        const auto [png, edge] = qr::to_png(c.text, c.target);
        // The returned edge is checked here and the decoded image's own size below, so the two
        // cannot drift apart.
        EXPECT_EQ(edge, c.edge) << c.text.size() << " bytes, target " << c.target;
        const GreyImage image = read_png(png);
        EXPECT_EQ(image.width, edge);
        EXPECT_EQ(image.height, edge);
    }
}

TEST(QrPng, QuietZoneIsFourWhiteModules) {
    const auto [png, edge] = qr::to_png(pairing_link, 480);
    const GreyImage image = read_png(png);
    const unsigned w = symbol_width(pairing_link);
    ASSERT_EQ(edge % (w + 8), 0u);
    const unsigned module = edge / (w + 8);
    const unsigned border = 4 * module;
    for (unsigned y = 0; y < edge; ++y) {
        for (unsigned x = 0; x < edge; ++x) {
            const bool inside = x >= border && y >= border && x < edge - border && y < edge - border;
            if (!inside) {
                ASSERT_EQ(image.at(x, y), 255) << x << "," << y;
            }
        }
    }
    // The top-left finder pattern starts right inside the quiet zone, and
    // every module is a solid square.
    EXPECT_EQ(image.at(border, border), 0);
    EXPECT_EQ(image.at(border - 1, border), 255);
    // Comparing every pixel with the centre of its module proves that no module is ragged or
    // shifted.
    const Modules sampled = png_modules(image, module);
    for (unsigned y = 0; y < edge; ++y) {
        for (unsigned x = 0; x < edge; ++x) {
            ASSERT_EQ(image.at(x, y) == 0, sampled[y / module][x / module]) << x << "," << y;
        }
    }
}

TEST(QrPng, SameTextGivesTheSameBytes) {
    EXPECT_EQ(qr::to_png(pairing_link, 480), qr::to_png(pairing_link, 480));
    EXPECT_EQ(qr::to_terminal(pairing_link), qr::to_terminal(pairing_link));
}

}  // namespace
