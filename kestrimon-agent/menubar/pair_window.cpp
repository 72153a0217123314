#include "menubar/pair_window.hpp"

#include "menubar/fault.hpp"
#include "menubar/png.hpp"
#include "qr/qr.hpp"

namespace kestrimon::menubar {

std::string instruction_text() {
    constexpr auto minutes = std::chrono::duration_cast<std::chrono::minutes>(agent::kPairingLifetime).count();
    return "Scan the code with the Camera app on your iPhone. It works once and expires in " +
           std::to_string(minutes) + " minutes.";
}

Image qr_image(std::string_view link) {
    const auto [png, edge] = qr::to_png(link, 480);
    Result<Image, std::string> image = decode_png(png, 2);
    if (!image || image->width != edge) {
        internal_fault("our own PNG decodes");
    }
    return std::move(image).value();
}

PairWindow PairWindow::open(Toolkit& toolkit, agent::PairingCode code, PairViewEvents events) {
    PairViewContent content{.qr = qr_image(code.link), .message = instruction_text(), .link = code.link};
    std::unique_ptr<PairView> view = toolkit.open_pair_view(content, std::move(events));
    return PairWindow(std::move(code), std::move(view));
}

void PairWindow::show_code(agent::PairingCode code) {
    view_->set_image(qr_image(code.link));
    view_->set_image_alpha(1.0);
    view_->set_message(instruction_text());
    view_->set_link(code.link);
    view_->set_copy_enabled(true);
    code_ = std::move(code);
}

void PairWindow::show_expired() {
    view_->set_image_alpha(kExpiredAlpha);
    view_->set_message(kExpiredText);
    view_->set_link("");
    view_->set_copy_enabled(false);
}

void PairWindow::copy_link(Toolkit& toolkit) const { toolkit.set_clipboard_text(code_.link); }

}  // namespace kestrimon::menubar
