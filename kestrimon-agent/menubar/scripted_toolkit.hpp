// An in-memory toolkit for tests: it records the status item, its menus,
// alerts, the pair window and the clipboard; alerts are answered from a
// script; posted tasks run when the test says so, against a clock the test
// moves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "menubar/toolkit.hpp"

namespace kestrimon::menubar {

class ScriptedMenu;

struct ScriptedEntry {
    enum class Kind { Item, Check, Separator, Submenu };
    Kind kind = Kind::Item;
    ItemId id;  // empty for separators and submenus
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<char> shortcut;
    std::shared_ptr<ScriptedMenu> submenu;
};

class ScriptedMenu final : public Menu {
public:
    explicit ScriptedMenu(std::function<ItemId()> next_id) : next_id_(std::move(next_id)) {}
    ItemId add_item(std::string_view text, bool enabled, std::optional<char> shortcut) override;
    ItemId add_check(std::string_view text, bool enabled, bool checked) override;
    void add_separator() override;
    Menu& add_submenu(std::string_view title, bool enabled) override;

    const std::vector<ScriptedEntry>& entries() const { return entries_; }
    // The item with this identifier, here or in a submenu.
    ScriptedEntry* find(const ItemId& id);
    const ScriptedEntry* find_text(std::string_view text) const;

private:
    std::function<ItemId()> next_id_;
    std::vector<ScriptedEntry> entries_;
};

// What the status item shows.
struct ScriptedStatus {
    bool exists = false;
    Image image;
    std::string title;
    std::string tooltip;
    std::shared_ptr<ScriptedMenu> menu;
    int image_changes = 0;  // set_image calls after creation
    int menu_changes = 0;   // set_menu calls after creation
};

// What one pair window shows; kept after the window is dropped.
struct ScriptedPairView {
    Image image;
    std::string message;
    std::string link;
    bool copy_enabled = true;
    bool visible = true;
    bool destroyed = false;
    int brought_forward = 0;
    PairViewEvents events;

    // The user's actions.
    void click_new_code() { events.new_code(); }
    void click_copy_link() { events.copy_link(); }
    void click_close();
};

// What the main window shows; kept after the window is dropped.
struct ScriptedMainView {
    MainViewContent content;
    bool visible = false;
    int shown = 0;  // show() calls
    MainViewEvents events;

    // The user closes it (it only hides).
    void click_close() {
        visible = false;
        events.closed();
    }
};

struct ScriptedNotification {
    std::string summary;
    std::string body;
};

struct ScriptedAlert {
    std::string message;
    std::string informative;
    std::optional<std::string> confirm;
};

class ScriptedToolkit final : public Toolkit {
public:
    ScriptedToolkit();

    // Toolkit.
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
    std::unique_ptr<Menu> create_menu() override;
    std::unique_ptr<StatusItem> create_status_item(const Image& image, std::string_view title,
                                                   std::string_view tooltip, std::unique_ptr<Menu> menu) override;
    void set_activation_handler(std::function<void(const ItemId&)> handler) override;
    void activate_application() override { ++activations; }
    bool alert(std::string_view message, std::string_view informative,
               std::optional<std::string_view> confirm) override;
    std::unique_ptr<PairView> open_pair_view(const PairViewContent& content, PairViewEvents events) override;
    std::unique_ptr<MainView> create_main_view(MainViewEvents events) override;
    bool tray_available() const override { return tray; }
    bool notify(std::string_view summary, std::string_view body) override {
        notifications.push_back({std::string(summary), std::string(body)});
        return notifications_answer;
    }
    void set_clipboard_text(std::string_view text) override { clipboard = std::string(text); }
    void post(Task task) override;
    void post_after(std::chrono::nanoseconds delay, Task task) override;
    std::chrono::steady_clock::time_point now() const override;
    int run() override;
    void quit() override { quit_requested = true; }

    // Driving.
    // Chooses a menu item as the user would.
    void activate(const ItemId& item);
    // Runs posted tasks, and delayed ones that are due, until none is left
    // or `limit` have run; answers how many ran.
    std::size_t run_pending(std::size_t limit = SIZE_MAX);
    // While held, post() blocks its caller (a thread that forwards events
    // then falls behind); release lets it go on.
    void hold_posts();
    void release_posts();
    // Blocks until a thread waits in post() while posts are held.
    bool wait_for_held_post(std::chrono::milliseconds timeout);
    // Moves the clock forward, running each delayed task when its time
    // comes, in order.
    void advance(std::chrono::nanoseconds by);
    // Blocks until at least `count` tasks wait to run (posted from another
    // thread), or the timeout passes; answers whether they did.
    bool wait_for_posts(std::size_t count, std::chrono::milliseconds timeout);
    std::size_t delayed_count() const;

    // Inspection.
    ScriptedStatus status;
    std::vector<ScriptedAlert> alerts;
    std::deque<bool> alert_answers;  // popped by each alert; false when empty
    std::string clipboard;
    std::vector<std::shared_ptr<ScriptedPairView>> pair_views;  // every window opened, oldest first
    std::shared_ptr<ScriptedMainView> main_view;  // once created
    bool tray = true;                             // what tray_available() answers
    std::vector<ScriptedNotification> notifications;
    bool notifications_answer = true;
    int activations = 0;
    bool quit_requested = false;

    ScriptedMenu* menu() { return status.menu.get(); }

private:
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::uint64_t order;
        Task task;
    };

    const std::thread::id main_;
    std::uint64_t next_id_ = 0;
    std::function<void(const ItemId&)> handler_;
    mutable std::mutex lock_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;
    bool posts_held_ = false;
    std::size_t held_posters_ = 0;
    std::condition_variable released_;
    std::vector<Delayed> delayed_;
    std::uint64_t delayed_order_ = 0;
    std::chrono::steady_clock::time_point now_;
};

}  // namespace kestrimon::menubar
