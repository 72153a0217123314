/*
 * Decodes a PNG held in memory with libpng's simplified API, in two steps: the header gives the
 * size, then the pixels are read into a buffer of that size.
 */
#include "menubar/png.hpp"

#include <png.h>

namespace kestrimon::menubar {

Result<Image, std::string> decode_png(std::span<const std::uint8_t> png, unsigned pixel_ratio) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        return fail(std::string("PNG: ") + image.message);
    }
    // Must be set before PNG_IMAGE_SIZE, which depends on it: 480 by 480 at four bytes a pixel
    // makes 921600.
    image.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.pixel_ratio = pixel_ratio;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
        std::string message = std::string("PNG: ") + image.message;
        png_image_free(&image);
        return fail(std::move(message));
    }
    return out;
}

}  // namespace kestrimon::menubar
