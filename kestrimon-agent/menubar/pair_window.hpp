// The pair window: the current pairing link as a QR code and as text, with
// "New Code" and "Copy Link". The menu bar keeps at most one open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/pairing_offers.hpp"
#include "menubar/toolkit.hpp"

namespace kestrimon::menubar {

// "Scan the code … expires in 5 minutes."
std::string instruction_text();
inline constexpr std::string_view kExpiredText = "This code has expired. Click New Code to get another one.";

// The QR code of `link`, 480 pixels or a little more, shown at half its
// pixel size.
Image qr_image(std::string_view link);
// What an expired offer shows in place of its QR code: a plain tile of the
// same size with a crossed-out circle, nothing a camera could read as a code.
Image expired_image(unsigned edge, unsigned pixel_ratio);

class PairWindow {
public:
    // Builds and shows the window for `code`, centred, with "Copy Link"
    // enabled.
    static PairWindow open(Toolkit& toolkit, agent::PairingCode code, PairViewEvents events);

    // Shows a fresh code and keeps a copy of it.
    void show_code(agent::PairingCode code);
    // Replaces the QR code by the expired tile, says the code has expired,
    // empties the link line and disables "Copy Link". The stored code stays.
    void show_expired();
    // Puts exactly the stored link on the clipboard.
    void copy_link(Toolkit& toolkit) const;

    const agent::PairingCode& code() const { return code_; }
    bool is_visible() const { return view_->is_visible(); }
    void bring_forward() { view_->bring_forward(); }
    void close() { view_->close(); }

private:
    PairWindow(agent::PairingCode code, std::unique_ptr<PairView> view)
        : code_(std::move(code)), view_(std::move(view)) {}

    agent::PairingCode code_;
    std::unique_ptr<PairView> view_;
};

}  // namespace kestrimon::menubar
