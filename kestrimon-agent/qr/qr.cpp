#include "qr/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "kestrimon/log.hpp"

namespace kestrimon::qr {
namespace {

// Modules of quiet zone around the symbol in the PNG rendering.
constexpr unsigned png_quiet_zone = 4;

// Bytes that fit in one byte segment of a version 40 symbol at level M.
constexpr std::size_t max_bytes = 2331;

// The encoded symbol: level M, the encoder's mode mix, the smallest version
// and the mask with the lowest penalty.
class Symbol {
public:
    explicit Symbol(std::string_view text) : code_(encode(text)) {}

    int width() const { return code_->width; }

    // Positions outside the symbol are light.
    bool dark(int x, int y) const {
        const int w = width();
        if (x < 0 || y < 0 || x >= w || y >= w) return false;
        return (code_->data[y * w + x] & 1) != 0;
    }

private:
    struct Free {
        void operator()(QRcode* code) const { QRcode_free(code); }
    };
    using Code = std::unique_ptr<QRcode, Free>;

    static Code encode(std::string_view text) {
        // The encoder cannot make a symbol of no data at all.
        if (text.empty()) log::internal_fault("a non-empty text to encode");
        errno = 0;
        QRcode* code = nullptr;
        if (text.find('\0') != std::string_view::npos) {
            if (text.size() > max_bytes) log::internal_fault("pairing link fits in a QR code");
            // The string parser takes C strings; the whole text as one byte
            // segment keeps every byte, NULs included.
            code = QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), 0,
                                     QR_ECLEVEL_M);
        } else {
            // The text is UTF-8, never Shift-JIS, so non-alphanumeric bytes go
            // into byte segments as they are (a Kanji segment would make a
            // reader turn them into other characters); numeric and
            // alphanumeric runs are split out wherever that shortens the stream.
            const std::string c_string(text);
            code = QRcode_encodeString(c_string.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
        }
        if (code == nullptr) {
            log::internal_fault(errno == ENOMEM ? "memory for the QR encoder" : "pairing link fits in a QR code");
        }
        return Code(code);
    }

    Code code_;
};

// The cell for an upper and a lower module.
std::string_view half_block(bool upper, bool lower) {
    if (upper && lower) return "\u2588";
    if (upper) return "\u2580";
    if (lower) return "\u2584";
    return " ";
}

// libpng's output, and the step that an error would abandon.
struct PngSink {
    std::vector<std::uint8_t> bytes;
    const char* step = "PNG header into a Vec";
};

void on_png_error(png_structp png, png_const_charp) {
    log::internal_fault(static_cast<const PngSink*>(png_get_error_ptr(png))->step);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    auto& bytes = static_cast<PngSink*>(png_get_io_ptr(png))->bytes;
    bytes.insert(bytes.end(), data, data + length);
}

void on_png_flush(png_structp) {}

class PngWriter {
public:
    PngWriter() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink_, on_png_error, on_png_warning);
        if (png_ == nullptr) log::internal_fault(sink_.step);
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) log::internal_fault(sink_.step);
        png_set_write_fn(png_, &sink_, on_png_write, on_png_flush);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    ~PngWriter() { png_destroy_write_struct(&png_, &info_); }

    // One byte a pixel, edge × edge, top row first.
    std::vector<std::uint8_t> write_grey(const std::vector<std::uint8_t>& pixels, unsigned edge) && {
        png_set_IHDR(png_, info_, edge, edge, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png_, 6);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE,
                       PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
        png_write_info(png_, info_);

        sink_.step = "PNG data into a Vec";
        std::vector<png_bytep> rows(edge);
        for (unsigned y = 0; y < edge; ++y) {
            rows[y] = const_cast<png_bytep>(pixels.data() + std::size_t{y} * edge);
        }
        png_write_image(png_, rows.data());

        sink_.step = "PNG end into a Vec";
        png_write_end(png_, nullptr);
        return std::move(sink_.bytes);
    }

private:
    PngSink sink_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

std::string to_terminal(std::string_view text) {
    const Symbol symbol(text);
    const int w = symbol.width();
    std::string out;
    out.reserve(static_cast<std::size_t>((w + 3) / 2) * (3 * (w + 2) + 1));
    // Line n pairs module rows 2n - 1 and 2n; the first upper row and the
    // last rows are the light quiet zone.
    for (int upper = -1; upper <= w; upper += 2) {
        for (int x = -1; x <= w; ++x) {
            out += half_block(symbol.dark(x, upper), symbol.dark(x, upper + 1));
        }
        out += '\n';
    }
    return out;
}

std::pair<std::vector<std::uint8_t>, unsigned> to_png(std::string_view text, unsigned target) {
    const Symbol symbol(text);
    const unsigned w = static_cast<unsigned>(symbol.width());
    const unsigned span = w + 2 * png_quiet_zone;
    const unsigned module = std::max(1u, target / span + (target % span != 0 ? 1u : 0u));
    const unsigned edge = span * module;

    std::vector<std::uint8_t> pixels(std::size_t{edge} * edge, 255);
    for (unsigned y = 0; y < w; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            if (!symbol.dark(static_cast<int>(x), static_cast<int>(y))) continue;
            const std::size_t left = std::size_t{x + png_quiet_zone} * module;
            const std::size_t top = std::size_t{y + png_quiet_zone} * module;
            for (std::size_t row = top; row < top + module; ++row) {
                std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(row * edge + left), module, 0);
            }
        }
    }
    return {PngWriter().write_grey(pixels, edge), edge};
}

}  // namespace kestrimon::qr
