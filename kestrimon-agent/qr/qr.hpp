// QR codes of a text (the pairing link) for a terminal and as a PNG image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrimon::qr {

// Half-block rendering, two module rows per line, ending with a line feed.
std::string to_terminal(std::string_view text);

// A square greyscale PNG with a 4-module quiet zone, at least `target` pixels
// wide; returns the PNG bytes and the edge length in pixels.
std::pair<std::vector<std::uint8_t>, unsigned> to_png(std::string_view text, unsigned target);

}  // namespace kestrimon::qr
