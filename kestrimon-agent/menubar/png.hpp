// PNG files decoded into the toolkit's RGBA images.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kestrimon/result.hpp"
#include "menubar/toolkit.hpp"

namespace kestrimon::menubar {

// Any PNG (greyscale, palette, RGB, with or without alpha) as 8-bit RGBA.
Result<Image, std::string> decode_png(std::span<const std::uint8_t> png, unsigned pixel_ratio = 1);

}  // namespace kestrimon::menubar
