/*
 * Shows one pairing code in a toolkit view and swaps its picture, text and link when the code is
 * renewed or expires. A link is encoded to PNG and decoded back into RGBA pixels; an expired one
 * gives way to a tile drawn here pixel by pixel. The code stays stored after it expires, because
 * its link still gives that tile its size.
 */
#include "menubar/pair_window.hpp"

#include <algorithm>
#include <cmath>

#include "kestrimon/log.hpp"
#include "menubar/png.hpp"
#include "qr/qr.hpp"

namespace kestrimon::menubar {

std::string instruction_text() {
    // The cast drops any part of a minute: 300 seconds read as 5, and so would 330.
    constexpr auto minutes = std::chrono::duration_cast<std::chrono::minutes>(agent::kPairingLifetime).count();
    return "Scan the code with the Camera app on your iPhone. It works once and expires in " +
           std::to_string(minutes) + " minutes.";
}

Image qr_image(std::string_view link) {
    const auto [png, edge] = qr::to_png(link, 480);
    Result<Image, std::string> image = decode_png(png, 2);
    if (!image || image->width != edge) {
        log::internal_fault("our own PNG decodes");
    }
    return std::move(image).value();
}

Image expired_image(unsigned edge, unsigned pixel_ratio) {
    Image image{.width = edge, .height = edge, .rgba = std::vector<std::uint8_t>(std::size_t{edge} * edge * 4),
                .pixel_ratio = pixel_ratio, .renditions = {}};
    // A light tile with a mid-grey "no entry" sign: a ring and one diagonal
    // bar, both anti-aliased by their distance to the pixel's centre.
    const double centre = edge / 2.0;
    const double radius = edge * 0.22;
    const double stroke = std::max(2.0, edge * 0.035);
    for (unsigned y = 0; y < edge; ++y) {
        for (unsigned x = 0; x < edge; ++x) {
            const double dx = x + 0.5 - centre;
            const double dy = y + 0.5 - centre;
            const double ring = std::abs(std::hypot(dx, dy) - radius);
            // The bar runs from upper left to lower right, inside the ring.
            const double along = (dx + dy) / std::sqrt(2.0);
            const double across = std::abs(dx - dy) / std::sqrt(2.0);
            // Beyond the ring's radius, 1e9 keeps the bar out of the minimum below, so only the
            // ring can ink there.
            const double bar = std::abs(along) <= radius ? across : 1e9;
            // Ink fades over one pixel with the distance to the nearer stroke's middle line. For
            // an edge of 480 the stroke is 16.8 wide: full ink up to 7.9 away, half at 8.4, none
            // from 8.9.
            const double ink = std::clamp(stroke / 2 + 0.5 - std::min(ring, bar), 0.0, 1.0);
            // Grey 238 without ink, 183 at half, 128 at full ink.
            const auto channel = static_cast<std::uint8_t>(std::lround(0xee + (0x80 - 0xee) * ink));
            std::uint8_t* pixel = &image.rgba[(std::size_t{y} * edge + x) * 4];
            pixel[0] = pixel[1] = pixel[2] = channel;
            pixel[3] = 0xff;
        }
    }
    return image;
}

PairWindow PairWindow::open(Toolkit& toolkit, agent::PairingCode code, PairViewEvents events) {
    PairViewContent content{.qr = qr_image(code.link), .message = instruction_text(), .link = code.link};
    std::unique_ptr<PairView> view = toolkit.open_pair_view(content, std::move(events));
    return PairWindow(std::move(code), std::move(view));
}

void PairWindow::show_code(agent::PairingCode code) {
    view_->set_image(qr_image(code.link));
    view_->set_message(instruction_text());
    view_->set_link(code.link);
    view_->set_copy_enabled(true);
    // Moved last, since the lines above still read the link from `code`.
    code_ = std::move(code);
}

void PairWindow::show_expired() {
    const Image shown = qr_image(code_.link);
    view_->set_image(expired_image(shown.width, shown.pixel_ratio));
    view_->set_message(kExpiredText);
    view_->set_link("");
    view_->set_copy_enabled(false);
}

void PairWindow::copy_link(Toolkit& toolkit) const { toolkit.set_clipboard_text(code_.link); }

}  // namespace kestrimon::menubar
