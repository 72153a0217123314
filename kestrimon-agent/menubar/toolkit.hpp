// The desktop toolkit the menu bar is written against: a status item with
// its menu, alerts, the pair window's widgets, the clipboard and the main
// thread's task queue. QtToolkit is the desktop one; ScriptedToolkit is the
// in-memory one that tests drive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimon::menubar {

// 8-bit RGBA pixels, row-major, top row first. Shown at `pixel_ratio` pixels
// per point (a 44-pixel status image is 22 points high). `renditions` are the
// same picture drawn for other pixel sizes (at one pixel a point), for
// toolkits that hand a panel a drawing per size instead of scaling one.
struct Image {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgba;
    unsigned pixel_ratio = 1;
    std::vector<Image> renditions;

    bool operator==(const Image&) const = default;
};

// Opaque, unique for the life of the item; assigned by the toolkit.
using ItemId = std::string;

// A menu under construction and, once handed to a status item, the live menu.
// Submenus belong to the menu they were added to.
class Menu {
public:
    virtual ~Menu() = default;
    // `shortcut`: a key pressed with the platform's command modifier
    // (Command on macOS, Ctrl elsewhere).
    virtual ItemId add_item(std::string_view text, bool enabled, std::optional<char> shortcut = std::nullopt) = 0;
    virtual ItemId add_check(std::string_view text, bool enabled, bool checked) = 0;
    virtual void add_separator() = 0;
    // A section heading: cannot be chosen, and is drawn as a heading where
    // the toolkit has a way to.
    virtual ItemId add_heading(std::string_view text) { return add_item(text, false); }
    virtual Menu& add_submenu(std::string_view title, bool enabled) = 0;
};

// The icon in the menu bar or system tray; a click opens its menu.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // A template image: only its alpha counts; the toolkit colours it.
    virtual void set_image(const Image& image) = 0;
    // Shown beside the image; empty for none.
    virtual void set_title(std::string_view title) = 0;
    // Replaces the menu; the old one is released.
    virtual void set_menu(std::unique_ptr<Menu> menu) = 0;
    // Items of the current menu; an unknown identifier is ignored.
    virtual void set_item_text(const ItemId& item, std::string_view text) = 0;
    virtual void set_item_checked(const ItemId& item, bool checked) = 0;
};

// What the pair window reports. Called on the main thread, possibly from
// inside another toolkit call (close() reports `closed` before it returns).
struct PairViewEvents {
    std::function<void()> closed;
    std::function<void()> new_code;
    std::function<void()> copy_link;
};

// What the pair window shows when it opens.
struct PairViewContent {
    Image qr;
    std::string message;
    std::string link;
};

// The pair window "Pair iPhone": the QR code, the message, the link as
// selectable small monospaced text, and the "New Code" and "Copy Link"
// buttons. Titled and closable only; centred when opened. Dropping it
// destroys the window.
class PairView {
public:
    virtual ~PairView() = default;
    virtual void set_image(const Image& image) = 0;
    virtual void set_message(std::string_view text) = 0;
    virtual void set_link(std::string_view text) = 0;
    virtual void set_copy_enabled(bool enabled) = 0;
    virtual bool is_visible() const = 0;
    virtual void bring_forward() = 0;
    virtual void close() = 0;
};

// What the main window reports; same rules as PairViewEvents.
struct MainViewEvents {
    std::function<void(float)> set_volume;  // 0 to 1
    std::function<void(bool)> set_muted;
    std::function<void(const std::string& uid)> select_output;
    std::function<void()> pair;
    std::function<void(const std::string& device_id, const std::string& device_name)> revoke;
    std::function<void()> toggle_login;
    std::function<void()> quit;
    std::function<void()> closed;
};

// One line of the main window's device list.
struct MainViewDevice {
    std::string id;
    std::string name;
    std::string paired;  // "Paired YYYY-MM-DD"
    bool operator==(const MainViewDevice&) const = default;
};

// One choice of the main window's output list.
struct MainViewOutput {
    std::string uid;
    std::string name;
    bool operator==(const MainViewOutput&) const = default;
};

// What the main window shows: the same as the menu, with controls.
struct MainViewContent {
    std::string status;  // the menu's status line
    std::optional<float> volume;  // none: no volume control
    std::optional<bool> muted;    // none: cannot be muted
    std::vector<MainViewOutput> outputs;
    std::string current_output;  // uid
    std::string server;          // the menu's server line
    std::vector<MainViewDevice> devices;
    bool login_available = false;
    bool login_enabled = false;
    bool operator==(const MainViewContent&) const = default;
};

// The main window "Kestrimon", for desktops without a tray and for a second
// launch. Closing it only hides it; dropping it destroys it.
class MainView {
public:
    virtual ~MainView() = default;
    // Shows the window with `content`, brought forward.
    virtual void show(const MainViewContent& content) = 0;
    // Changes what the window shows, without showing it.
    virtual void update(const MainViewContent& content) = 0;
    virtual bool is_visible() const = 0;
    virtual void bring_forward() = 0;
};

using Task = std::function<void()>;

class Toolkit {
public:
    virtual ~Toolkit() = default;

    virtual bool is_main_thread() const = 0;

    virtual std::unique_ptr<Menu> create_menu() = 0;
    virtual std::unique_ptr<StatusItem> create_status_item(const Image& image, std::string_view title,
                                                           std::string_view tooltip, std::unique_ptr<Menu> menu) = 0;
    // The one receiver of item activations, called on the main thread with
    // the chosen item's identifier.
    virtual void set_activation_handler(std::function<void(const ItemId&)> handler) = 0;

    // Brings the application to the front.
    virtual void activate_application() = 0;
    // A modal alert. With a confirm title it has that button and "Cancel"
    // and answers true only when the confirm button was pressed; without
    // one it has a single default button and answers false.
    virtual bool alert(std::string_view message, std::string_view informative,
                       std::optional<std::string_view> confirm) = 0;

    virtual std::unique_ptr<PairView> open_pair_view(const PairViewContent& content, PairViewEvents events) = 0;
    // Creates the main window, hidden.
    virtual std::unique_ptr<MainView> create_main_view(MainViewEvents events) = 0;
    // Whether a tray is there to show the status item.
    virtual bool tray_available() const = 0;
    // A passing note from the desktop's notification service; false when
    // none answered.
    virtual bool notify(std::string_view summary, std::string_view body) = 0;

    // Replaces the clipboard's contents with plain text.
    virtual void set_clipboard_text(std::string_view text) = 0;

    // Runs `task` on the main thread later, after the tasks posted before it.
    // Callable from any thread.
    virtual void post(Task task) = 0;
    // Runs `task` on the main thread once `delay` has passed. Main thread only.
    virtual void post_after(std::chrono::nanoseconds delay, Task task) = 0;
    // The monotonic clock that post_after counts on.
    virtual std::chrono::steady_clock::time_point now() const = 0;

    // Runs the event loop until quit(); returns its exit code.
    virtual int run() = 0;
    virtual void quit() = 0;
};

}  // namespace kestrimon::menubar
