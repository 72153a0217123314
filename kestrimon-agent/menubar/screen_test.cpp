// The real pair window on the test display: photographed from the X server
// with ImageMagick's import, its QR code read back with zbarimg, and the
// link it carries used to pair, which closes the window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <filesystem>

#include "menubar/menubar.hpp"
#include "menubar/qt_toolkit.hpp"
#include "kestrimon/testkit/run.hpp"
#include "menubar/test_agent.hpp"

// Fontconfig's cache and libdbus's connection data live until the process
// ends; the leak checker of the sanitizer build is told so, here only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace kestrimon::menubar {
namespace {

using namespace std::chrono_literals;

// Runs a command and answers its standard output, or nothing when it fails.
std::optional<std::string> output_of(const std::string& command) {
    kestrimon::testkit::CommandResult result = kestrimon::testkit::run(command);
    if (result.status != 0) return std::nullopt;
    return std::move(result.out);
}

// zbarimg reading QR codes only, as a phone's camera does: its other
// decoders now and then find a short barcode (interleaved 2 of 5, say)
// among a QR code's modules and print it as a second line.
const std::string kReadQrCodes = "zbarimg --raw -q -Sdisable -Sqrcode.enable ";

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
    testkit::TempDir config;
    auto started = MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/x"), true);
    ASSERT_TRUE(started) << started.error();
    const std::shared_ptr<MenuBar> menubar = *started;

    const std::filesystem::path artifacts = std::filesystem::path(KESTRIMON_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    // The small screen's run names its pictures apart.
    const std::string prefix = std::getenv("QT_SCALE_FACTOR") != nullptr ? "small-screen-" : "";
    const std::filesystem::path shot = artifacts / (prefix + "pair-window.png");
    std::string shown;
    std::optional<std::string> window_hints;
    std::optional<std::string> decoded;
    std::optional<std::string> decoded_expired;
    bool paired = false;
    QRect window_frame;
    QRect screen_area;
    int qr_edge = 0;
    // Once the window has been mapped and painted, photograph the screen:
    // first with its code shown as expired, then with the code.
    toolkit.post_after(1500ms, [&] {
        ASSERT_TRUE(menubar->pair_window());
        QWidget* window = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->isVisible() && top->windowTitle() == "Pair iPhone") {
                window = top;
            }
        }
        ASSERT_NE(window, nullptr);
        window_frame = window->frameGeometry();
        screen_area = window->screen()->availableGeometry();
        if (const auto* qr = window->findChild<QLabel*>()) {
            qr_edge = qr->width();
        }
        const std::filesystem::path expired_shot = artifacts / (prefix + "pair-window-expired.png");
        auto& shown_window = const_cast<PairWindow&>(*menubar->pair_window());
        shown_window.show_expired();
        // Painted and on the X server before the photograph, however busy
        // the machine is.
        window->repaint();
        QApplication::processEvents();
        ::usleep(300000);
        QApplication::processEvents();
        ASSERT_EQ(std::system(("import -display " + std::string(display) + " -window root " + expired_shot.string()).c_str()), 0);
        decoded_expired = output_of(kReadQrCodes + expired_shot.string() + " || true");
        shown_window.show_code(menubar->pair_window()->code());
        window->repaint();
        QApplication::processEvents();
        ::usleep(300000);
        QApplication::processEvents();
        shown = menubar->pair_window()->code().link;
        window_hints = output_of("xprop -display " + std::string(display) +
                                 " -name 'Pair iPhone' _MOTIF_WM_HINTS WM_NORMAL_HINTS _NET_WM_ICON | head -12");
        // A busy machine may show the window late: a few tries, apart.
        for (int attempt = 0; attempt < 10 && !(decoded && !decoded->empty()); ++attempt) {
            if (attempt > 0) {
                QApplication::processEvents();
                ::usleep(300000);
            }
            ASSERT_EQ(std::system(("import -display " + std::string(display) + " -window root " + shot.string()).c_str()),
                      0);
            decoded = output_of(kReadQrCodes + shot.string());
        }
        if (decoded && !decoded->empty() && decoded->back() == '\n') {
            decoded->pop_back();
        }
        paired = decoded && test->agent->pairing().pair(testing::link_code(*decoded), "Screen").has_value();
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

    // Whole on the screen, buttons included, with a QR code a phone reads.
    EXPECT_TRUE(screen_area.contains(window_frame)) << "window " << window_frame.x() << "," << window_frame.y() << " "
                                                    << window_frame.width() << "x" << window_frame.height();
    EXPECT_GE(qr_edge, 160);
    // An expired code shows nothing a camera could read.
    EXPECT_EQ(decoded_expired.value_or("?"), "") << "the expired window still carries a code";

    ASSERT_TRUE(decoded) << "zbarimg found no QR code in " << shot;
    EXPECT_EQ(*decoded, shown);
    EXPECT_TRUE(paired);
    EXPECT_FALSE(menubar->pair_window()) << "a paired device closes the window";
    EXPECT_EQ(test->agent->registry().devices().size(), 1u);
}

// The same window on a small laptop screen at double scale (1280 x 800
// pixels, 640 x 400 points): a private Xvfb of that size, and this test
// binary run again on it with QT_SCALE_FACTOR=2, since Qt reads the scale
// once per process.
TEST(PairWindowOnScreen, FitsASmallScreenAtDoubleScale) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t xvfb = ::fork();
    ASSERT_GE(xvfb, 0);
    if (xvfb == 0) {
        ::dup2(fds[1], 3);  // -displayfd writes the display number here
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    const std::string display = ":" + number;
    const std::string command = "KESTRIMON_DISPLAY=" + display +
                                " QT_SCALE_FACTOR=2 timeout 60 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=PairWindowOnScreen.ItsQrCodeReadsBackAsTheLinkAndPairs 2>&1; echo \"exit $?\"";
    const std::optional<std::string> out = output_of(command);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("\nexit 0\n"), std::string::npos) << "the run on " << display << ":\n" << *out;
}

}  // namespace
}  // namespace kestrimon::menubar
