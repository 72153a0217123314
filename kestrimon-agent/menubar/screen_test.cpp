// The real pair window on the test display: photographed from the X server
// with ImageMagick's import, its QR code read back with zbarimg, and the
// link it carries used to pair, which closes the window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <array>
#include <cstdio>
#include <filesystem>

#include "menubar/menubar.hpp"
#include "menubar/qt_toolkit.hpp"
#include "menubar/test_agent.hpp"

// Fontconfig's cache and libdbus's connection data live until the process
// ends; the leak checker of the sanitizer build is told so, here only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace kestrimon::menubar {
namespace {

using namespace std::chrono_literals;

// Runs a command and answers its standard output, or nothing when it fails.
std::optional<std::string> output_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    return out;
}

TEST(PairWindowOnScreen, ItsQrCodeReadsBackAsTheLinkAndPairs) {
    const char* display = std::getenv("KESTRIMON_DISPLAY");
    ASSERT_NE(display, nullptr) << "KESTRIMON_DISPLAY is not set: run scripts/services.sh start and source "
                                   "/tmp/kestrimon-services/env";
    ::setenv("DISPLAY", display, 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // An X server resets when its last client leaves and refuses connections
    // meanwhile; holding one open keeps the display steady for the probes,
    // Qt, import and zbarimg below.
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> keep(xcb_connect(display, nullptr),
                                                                            xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(keep.get()), 0) << "cannot open display " << display;
    ASSERT_TRUE(display_available()) << "cannot open display " << display;

    int argc = 1;
    char name[] = "menubar_screen_test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QtToolkit toolkit;
    auto test = testing::make_test_agent();
    ASSERT_TRUE(test->agent);
    store::testing::TempDir config;
    auto started = MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/x"), true);
    ASSERT_TRUE(started) << started.error();
    const std::shared_ptr<MenuBar> menubar = *started;

    const std::filesystem::path artifacts = std::filesystem::path(KESTRIMON_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    const std::filesystem::path shot = artifacts / "pair-window.png";
    std::string shown;
    std::optional<std::string> window_hints;
    std::optional<std::string> decoded;
    bool paired = false;
    // Once the window has been mapped and painted, photograph the screen.
    toolkit.post_after(1500ms, [&] {
        ASSERT_TRUE(menubar->pair_window());
        shown = menubar->pair_window()->code().link;
        window_hints = output_of("xprop -display " + std::string(display) +
                                 " -name 'Pair iPhone' _MOTIF_WM_HINTS WM_NORMAL_HINTS _NET_WM_ICON | head -12");
        ASSERT_EQ(std::system(("import -display " + std::string(display) + " -window root " + shot.string()).c_str()), 0);
        decoded = output_of("zbarimg --raw -q " + shot.string());
        if (decoded && !decoded->empty() && decoded->back() == '\n') {
            decoded->pop_back();
        }
        paired = decoded && test->agent->pair(testing::link_code(*decoded), "Screen").has_value();
        // The paired event closes the window; then the loop ends.
        toolkit.post_after(1000ms, [&] { toolkit.quit(); });
    });
    toolkit.post_after(20s, [&] { toolkit.quit(); });
    toolkit.run();

    // What the window manager is told: move, resize (to the one size) and
    // close only, no minimise or maximise; a fixed size; an icon.
    ASSERT_TRUE(window_hints);
    EXPECT_NE(window_hints->find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x26, "), std::string::npos) << *window_hints;
    const auto size_of = [&](const std::string& label) {
        const std::size_t at = window_hints->find(label);
        return at == std::string::npos ? std::string() : window_hints->substr(at + label.size(), 12);
    };
    EXPECT_FALSE(size_of("minimum size: ").empty()) << *window_hints;
    EXPECT_EQ(size_of("minimum size: "), size_of("maximum size: ")) << *window_hints;
    EXPECT_NE(window_hints->find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << *window_hints;

    ASSERT_TRUE(decoded) << "zbarimg found no QR code in " << shot;
    EXPECT_EQ(*decoded, shown);
    EXPECT_TRUE(paired);
    EXPECT_FALSE(menubar->pair_window()) << "a paired device closes the window";
    EXPECT_EQ(test->agent->devices().size(), 1u);
}

}  // namespace
}  // namespace kestrimon::menubar
