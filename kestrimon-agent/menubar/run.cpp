// Menu-bar mode: the Qt application on the main thread, and the slot through
// which other threads reach the running menu bar.
#include <QApplication>
#include <QSystemTrayIcon>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "menubar/menubar.hpp"
#include "kestrimon/log.hpp"
#include "menubar/qt_toolkit.hpp"

namespace kestrimon::menubar {
namespace {

// The running menu bar, and a server error reported before it started; the
// application once it exists, and whether quit() came first.
struct Slot {
    std::mutex lock;
    std::weak_ptr<MenuBar> menubar;
    std::optional<std::string> early_error;
    QApplication* application = nullptr;
    bool quit_asked = false;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool x_display_opens() {
    if (env("DISPLAY").empty()) {
        return false;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

bool wayland_display_opens() {
    std::string name = env("WAYLAND_DISPLAY");
    if (name.empty()) {
        return false;
    }
    if (name.front() != '/') {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            return false;
        }
        name = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Tells the agent that this process can show a main window, so that its
// administration socket answers a second launch's "showWindow" with "shown"
// (the agent then emits event::ShowWindow, which the menu bar follows).
void offer_window(agent::Agent& agent) { agent.set_window_available(true); }

std::string no_display_text() {
    const std::string display = env("DISPLAY");
    const std::string where = display.empty() ? "no display is set (DISPLAY is empty)" : "cannot open display " + display;
    return "menu bar: " + where + "; run with --headless to serve without the menu bar";
}

}  // namespace

bool display_available() {
    const std::string platforms = env("QT_QPA_PLATFORM");
    if (platforms.empty()) {
        return x_display_opens() || wayland_display_opens();
    }
    // Qt tries the platforms in the order given.
    std::size_t start = 0;
    while (start <= platforms.size()) {
        const std::size_t end = std::min(platforms.find(';', start), platforms.size());
        const std::string platform = platforms.substr(start, end - start);
        const std::string base = platform.substr(0, platform.find(':'));
        if (base == "xcb" ? x_display_opens()
                          : base.rfind("wayland", 0) == 0 ? wayland_display_opens() : !base.empty()) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

Status run(std::shared_ptr<agent::Agent> agent, const TrayStart& start, std::function<void()> stop) {
    if (::gettid() != ::getpid()) {
        return fail("the menu bar runs on the main thread");
    }
    if (!display_available()) {
        return fail(no_display_text());
    }
    // An X server with no other client resets when the probe above leaves
    // and refuses connections meanwhile: keep one open until Qt has its own.
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> steady(
        env("DISPLAY").empty() ? nullptr : xcb_connect(nullptr, nullptr), xcb_disconnect);
    static int argc = 1;
    static char name[] = "kestrimon-agent";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    steady.reset();
    {
        Slot& running = slot();
        const std::lock_guard lock(running.lock);
        running.application = &application;
        if (running.quit_asked) {
            if (stop) stop();
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    QApplication::setApplicationName(QStringLiteral("Kestrimon"));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(login::kApplicationId.data(),
                                                          static_cast<qsizetype>(login::kApplicationId.size())));
    // Closing the pair window or an alert must not end a tray application.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log::line("menu bar: no system tray found; the status icon appears once the desktop offers one");
    }

    QtToolkit toolkit;
    const std::shared_ptr<agent::Agent> agent_handle = agent;
    Result<std::shared_ptr<MenuBar>, std::string> menubar =
        MenuBar::start(toolkit, std::move(agent), login::LoginItem::for_current_user(start.login_arguments),
                       start.pair);
    if (!menubar) {
        return fail(std::move(menubar).error());
    }
    MenuBar::make_current(*menubar);
    offer_window(*agent_handle);
    toolkit.run();
    // Quit, or a stop that ended the loop: the agent stops as it does on a
    // signal (its last save, the advertisement withdrawn, the admin socket
    // removed). The menu bar stays alive meanwhile, as the agent's threads
    // may still call into it; the process then leaves without tearing down
    // what they were using.
    if (stop) stop();
    std::fflush(nullptr);
    std::_Exit(0);
}

void quit() {
    Slot& running = slot();
    const std::lock_guard lock(running.lock);
    running.quit_asked = true;
    if (running.application != nullptr) {
        QMetaObject::invokeMethod(running.application, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

void MenuBar::make_current(const std::shared_ptr<MenuBar>& menubar) {
    Slot& running = slot();
    const std::lock_guard lock(running.lock);
    running.menubar = menubar;
    if (running.early_error) {
        menubar->report_server_error(*std::exchange(running.early_error, std::nullopt));
    }
}

void report_server_error(std::string text) {
    Slot& running = slot();
    const std::lock_guard lock(running.lock);
    if (const std::shared_ptr<MenuBar> menubar = running.menubar.lock()) {
        menubar->report_server_error(std::move(text));
    } else {
        running.early_error = std::move(text);
    }
}

}  // namespace kestrimon::menubar
