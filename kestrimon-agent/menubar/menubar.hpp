// The agent's desktop face: the status item with its menu (current output
// and volume, where the server listens, the paired iPhones with "Revoke…",
// "Pair iPhone…", "Launch at Login", quit), its alerts and the pair window.
// All of it lives on the main thread; other threads reach it by posting
// tasks to the toolkit.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "kestrimon/result.hpp"
#include "login/login.hpp"
#include "menubar/module.hpp"
#include "menubar/pair_window.hpp"
#include "menubar/toolkit.hpp"
#include "protocol/protocol.hpp"

namespace kestrimon::menubar {

// ---- The two entry points for main -----------------------------------------

// Whether a graphical session can be reached (an X display or a Wayland
// compositor, or a non-windowing Qt platform chosen by QT_QPA_PLATFORM).
bool display_available();

// Runs the status item and its menu on the calling thread, which must be the
// process's main thread, until the user quits or quit() is called; `stop`
// is then called on that thread and returns once the agent has stopped in
// order, and the process exits with status 0. Returns only when the menu
// bar cannot start: the error is one line that names --headless (no
// display can be opened, or not called on the main thread).
Status run(std::shared_ptr<agent::Agent> agent, const TrayStart& start, std::function<void()> stop);

// Shows `text` in place of the server line ("Listening on …"), also across
// later rebuilds of the menu. Callable from any thread, also before run()
// has started: the text is kept until the menu bar exists.
void report_server_error(std::string text);

// Ends run()'s event loop as the menu's Quit does, from any thread: how a
// signal that stops the agent takes the status item away. Asked before the
// loop has started, the loop ends as soon as it starts.
void quit();

// ---- The menu --------------------------------------------------------------

// "{output} – {level}" for a state, "Audio error: {message}" for an error,
// empty for anything else.
std::string status_text(const protocol::Message& message);
// "!" for anything but a state message.
std::string_view status_title(const protocol::Message& message);
// A state message whose muted value is known and true.
bool shows_muted(const protocol::Message& message);
// `name` when it has at most `limit` characters; else its start and end
// around "…", `limit` characters in all, cut between characters (UTF-8
// sequences stay whole). Long device names stay recognisable by both ends.
inline constexpr std::size_t kNameLimit = 40;
std::string elide_middle(std::string_view name, std::size_t limit = kNameLimit);
// The local calendar date of `seconds` since the epoch as YYYY-MM-DD, or "?".
std::string date_text(std::uint64_t seconds);
// The decoded status image, muted or normal (44 pixels, 22 points), with
// renditions drawn for the sizes panels ask for.
Image icon(bool muted);
inline constexpr unsigned kStatusSizes[] = {16, 22, 24, 32, 48, 64, 96};
// How long after start a tray has to appear before the main window opens
// in its place.
inline constexpr std::chrono::seconds kTrayGrace{3};

// Handles into one built menu.
struct Items {
    struct Revoke {
        ItemId item;
        std::string device_id;
        std::string device_name;
    };
    ItemId status;
    ItemId server;
    ItemId pair;
    ItemId login;
    ItemId quit;
    std::vector<Revoke> revoke;
};

struct BuiltMenu {
    std::unique_ptr<Menu> menu;
    Items items;
};

// The whole menu from the state, the server error (shown in place of the
// listening address), the agent's endpoint and paired devices, and the
// launch-at-login state.
BuiltMenu build_menu(Toolkit& toolkit, const agent::Agent& agent, const login::LoginItem& login,
                     const protocol::Message& state, const std::optional<std::string>& server_error);

// ---- The running menu bar --------------------------------------------------

// The user-interface state and its reactions. Created on the main thread;
// every method but report_server_error runs there. Tasks it posts hold it
// weakly and do nothing once it is gone.
class MenuBar : public std::enable_shared_from_this<MenuBar> {
public:
    // Builds the menu and status item, starts the "ui-events" thread that
    // forwards the agent's events, and installs the click handling; with
    // `pair`, posts the opening of the pair window. An autostart entry that
    // is on but starts the agent with other arguments is rewritten first.
    // The toolkit must outlive the menu bar.
    static Result<std::shared_ptr<MenuBar>, std::string> start(Toolkit& toolkit, std::shared_ptr<agent::Agent> agent,
                                                               login::LoginItem login, bool pair);
    ~MenuBar();
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    // Any thread: posts the server-line update.
    void report_server_error(std::string text);
    // Makes this the menu bar that menubar::report_server_error reaches, and
    // hands it an error reported before it existed.
    static void make_current(const std::shared_ptr<MenuBar>& menubar);
    // Opens the pair window, or brings the open one forward with its code.
    void show_pairing();
    // Shows the main window, or brings it forward.
    void show_window();
    // What the main window shows now.
    MainViewContent window_content() const;

    // For inspection.
    const protocol::Message& state() const { return state_; }
    const Items& items() const { return items_; }
    const std::optional<std::string>& server_error() const { return server_error_; }
    const std::optional<PairWindow>& pair_window() const { return pair_window_; }
    bool window_open() const { return main_view_ && main_view_->is_visible(); }
    bool muted_icon() const { return muted_icon_; }

private:
    struct Private {};

public:
    MenuBar(Private, Toolkit& toolkit, std::shared_ptr<agent::Agent> agent, login::LoginItem login,
            protocol::Message state, BuiltMenu menu, std::unique_ptr<StatusItem> tray, bool muted);

private:
    // Posts `work` to run on the main thread against this menu bar, if it
    // still exists then.
    template <class F>
    void post(F work);
    void forward_events();
    void handle_event(const agent::Event& event);
    void set_state(protocol::Message message);
    void rebuild();
    void on_activate(const ItemId& item);
    void toggle_login();
    void revoke(const std::string& device_id, const std::string& device_name);
    void schedule_expiry_check(std::chrono::steady_clock::time_point expires);
    void check_expiry();
    void new_code();
    void copy_link();
    void pair_window_closed();
    void main_window_closed();
    void refresh_window();
    void send(protocol::Command command);
    void notify_paired(const std::string& device_id);
    void notify_revoked(const std::string& device_id);
    void remember_devices();

    Toolkit& toolkit_;
    const std::shared_ptr<agent::Agent> agent_;
    const login::LoginItem login_;
    protocol::Message state_;
    std::unique_ptr<StatusItem> tray_;
    Items items_;
    std::optional<std::string> server_error_;
    std::optional<PairWindow> pair_window_;
    std::unique_ptr<MainView> main_view_;
    bool told_how_to_reopen_ = false;
    protocol::Message outputs_;
    // Names of the paired devices as last seen, for a device that is gone by
    // the time its revocation is told; ids this menu bar revoked itself.
    std::vector<std::pair<std::string, std::string>> device_names_;
    std::vector<std::string> revoked_here_;
    bool muted_icon_ = false;
    struct Commands;
    std::shared_ptr<Commands> commands_;  // the thread that applies the window's commands
    std::jthread events_;  // "ui-events"; stopped and joined first when dropped
};

}  // namespace kestrimon::menubar
