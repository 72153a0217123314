/*
 * Keeps the whole user interface in memory: menus, windows and alerts become plain records, and
 * tasks wait in queues until the test runs them. The handles given to the caller write into
 * records the toolkit holds too, so a test sees each change at once and can play the user through
 * the same records. Tasks go from post() into one queue and from post_after() into another, and
 * run_pending() merges the two against a clock that only advance() moves. One mutex guards the
 * queues, the clock and the hold on posts; the interface records have no lock.
 */
#include "menubar/scripted_toolkit.hpp"

#include <algorithm>

namespace kestrimon::menubar {

// ---- Menus -----------------------------------------------------------------

namespace {

ScriptedEntry make_entry(ScriptedEntry::Kind kind, ItemId id, std::string_view text, bool enabled) {
    ScriptedEntry entry;
    entry.kind = kind;
    entry.id = std::move(id);
    entry.text = std::string(text);
    entry.enabled = enabled;
    return entry;
}

}  // namespace

ItemId ScriptedMenu::add_item(std::string_view text, bool enabled, std::optional<char> shortcut) {
    entries_.push_back(make_entry(ScriptedEntry::Kind::Item, next_id_(), text, enabled));
    entries_.back().shortcut = shortcut;
    return entries_.back().id;
}

ItemId ScriptedMenu::add_check(std::string_view text, bool enabled, bool checked) {
    entries_.push_back(make_entry(ScriptedEntry::Kind::Check, next_id_(), text, enabled));
    entries_.back().checked = checked;
    return entries_.back().id;
}

void ScriptedMenu::add_separator() { entries_.push_back(make_entry(ScriptedEntry::Kind::Separator, {}, {}, false)); }

Menu& ScriptedMenu::add_submenu(std::string_view title, bool enabled) {
    entries_.push_back(make_entry(ScriptedEntry::Kind::Submenu, {}, title, enabled));
    // The submenu gets a copy of the same identifier source, so identifiers stay distinct across
    // the whole menu tree. It lives on the heap, so the returned reference stays valid when
    // entries_ grows and moves its elements.
    entries_.back().submenu = std::make_shared<ScriptedMenu>(next_id_);
    return *entries_.back().submenu;
}

ScriptedEntry* ScriptedMenu::find(const ItemId& id) {
    for (ScriptedEntry& entry : entries_) {
        // Separators and submenus have empty identifiers; without the first test an empty id would
        // match one of them.
        if (!entry.id.empty() && entry.id == id) {
            return &entry;
        }
        if (entry.submenu) {
            if (ScriptedEntry* found = entry.submenu->find(id)) {
                return found;
            }
        }
    }
    return nullptr;
}

// Searches depth first, and a submenu's own title is compared before its contents. When a text
// occurs twice, the first in menu order wins. The pointer holds only until an entry is added to
// the menu it points into.
const ScriptedEntry* ScriptedMenu::find_text(std::string_view text) const {
    for (const ScriptedEntry& entry : entries_) {
        if (entry.text == text) {
            return &entry;
        }
        if (entry.submenu) {
            if (const ScriptedEntry* found = entry.submenu->find_text(text)) {
                return found;
            }
        }
    }
    return nullptr;
}

// ---- Status item and pair view ---------------------------------------------

namespace {

// Writes through to the toolkit's single status record, which it holds by reference: the toolkit
// must outlive the item, and an old item must be gone before the next is created, as its
// destructor clears that same record.
class ScriptedStatusItem final : public StatusItem {
public:
    explicit ScriptedStatusItem(ScriptedStatus& status) : status_(status) {}
    ~ScriptedStatusItem() override {
        status_.exists = false;
        status_.menu.reset();
    }
    void set_image(const Image& image) override {
        status_.image = image;
        ++status_.image_changes;
    }
    void set_title(std::string_view title) override { status_.title = std::string(title); }
    void set_menu(std::unique_ptr<Menu> menu) override {
        // Ownership passes from the unique pointer to the shared one. The cast is unchecked, so
        // the menu must come from this toolkit's create_menu().
        status_.menu.reset(static_cast<ScriptedMenu*>(menu.release()));
        ++status_.menu_changes;
    }
    void set_item_text(const ItemId& item, std::string_view text) override {
        // An identifier that is not in the current menu, or a missing menu, leaves everything as
        // it was.
        if (ScriptedEntry* entry = status_.menu ? status_.menu->find(item) : nullptr) {
            entry->text = std::string(text);
        }
    }
    void set_item_checked(const ItemId& item, bool checked) override {
        if (ScriptedEntry* entry = status_.menu ? status_.menu->find(item) : nullptr) {
            entry->checked = checked;
        }
    }

private:
    ScriptedStatus& status_;
};

class ScriptedPairViewHandle final : public PairView {
public:
    explicit ScriptedPairViewHandle(std::shared_ptr<ScriptedPairView> view) : view_(std::move(view)) {}
    ~ScriptedPairViewHandle() override {
        view_->destroyed = true;
        view_->visible = false;
    }
    void set_image(const Image& image) override { view_->image = image; }
    void set_message(std::string_view text) override { view_->message = std::string(text); }
    void set_link(std::string_view text) override { view_->link = std::string(text); }
    void set_copy_enabled(bool enabled) override { view_->copy_enabled = enabled; }
    bool is_visible() const override { return view_->visible; }
    void bring_forward() override {
        view_->visible = true;
        ++view_->brought_forward;
    }
    // Takes the same path as the user's click, so the closed event fires here too; destroying the
    // handle fires none.
    void close() override { view_->click_close(); }

private:
    std::shared_ptr<ScriptedPairView> view_;
};

}  // namespace

void ScriptedPairView::click_close() {
    if (visible && !destroyed) {
        // Hidden before the event goes out, so a handler that calls close() again finds nothing to
        // do instead of recursing.
        visible = false;
        events.closed();
    }
}

// ---- Toolkit ---------------------------------------------------------------

ScriptedToolkit::ScriptedToolkit()
    : main_(std::this_thread::get_id()), now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)) {}

std::unique_ptr<Menu> ScriptedToolkit::create_menu() {
    // The counter rises before use, so the first identifier is "item-1". It is never reset, so a
    // rebuilt menu shares no identifier with the one it replaces.
    return std::make_unique<ScriptedMenu>([this] { return "item-" + std::to_string(++next_id_); });
}

std::unique_ptr<StatusItem> ScriptedToolkit::create_status_item(const Image& image, std::string_view title,
                                                                std::string_view tooltip, std::unique_ptr<Menu> menu) {
    // Assigned in place, which also sets the change counters back to zero.
    status = ScriptedStatus{};
    status.exists = true;
    status.image = image;
    status.title = std::string(title);
    status.tooltip = std::string(tooltip);
    status.menu.reset(static_cast<ScriptedMenu*>(menu.release()));
    return std::make_unique<ScriptedStatusItem>(status);
}

void ScriptedToolkit::set_activation_handler(std::function<void(const ItemId&)> handler) {
    handler_ = std::move(handler);
}

bool ScriptedToolkit::alert(std::string_view message, std::string_view informative,
                            std::optional<std::string_view> confirm) {
    alerts.push_back({std::string(message), std::string(informative),
                      confirm ? std::optional<std::string>(*confirm) : std::nullopt});
    // An alert without a confirm button still uses up a scripted answer but returns false: with
    // true and false queued, such an alert takes the true, and the next one gets the false.
    bool answer = false;
    if (!alert_answers.empty()) {
        answer = alert_answers.front();
        alert_answers.pop_front();
    }
    return confirm.has_value() && answer;
}

std::unique_ptr<PairView> ScriptedToolkit::open_pair_view(const PairViewContent& content, PairViewEvents events) {
    auto view = std::make_shared<ScriptedPairView>();
    view->image = content.qr;
    view->message = content.message;
    view->link = content.link;
    view->events = std::move(events);
    pair_views.push_back(view);
    return std::make_unique<ScriptedPairViewHandle>(std::move(view));
}

namespace {

class ScriptedMainViewHandle final : public MainView {
public:
    explicit ScriptedMainViewHandle(std::shared_ptr<ScriptedMainView> view) : view_(std::move(view)) {}
    ~ScriptedMainViewHandle() override { view_->visible = false; }
    void show(const MainViewContent& content) override {
        view_->content = content;
        view_->visible = true;
        ++view_->shown;
    }
    void update(const MainViewContent& content) override { view_->content = content; }
    bool is_visible() const override { return view_->visible; }
    void bring_forward() override { view_->visible = true; }

private:
    std::shared_ptr<ScriptedMainView> view_;
};

}  // namespace

std::unique_ptr<MainView> ScriptedToolkit::create_main_view(MainViewEvents events) {
    main_view = std::make_shared<ScriptedMainView>();
    main_view->events = std::move(events);
    return std::make_unique<ScriptedMainViewHandle>(main_view);
}

void ScriptedToolkit::post(Task task) {
    {
        std::unique_lock lock(lock_);
        // The main thread is let through, since it would otherwise block itself with nobody left
        // to release it.
        if (posts_held_ && std::this_thread::get_id() != main_) {
            ++held_posters_;
            posted_.notify_all();
            // Waiting gives up the lock, so the test can go on meanwhile. The task joins the queue
            // only after the release, and until then wait_for_posts() does not count it.
            released_.wait(lock, [&] { return !posts_held_; });
            --held_posters_;
        }
        tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
}

void ScriptedToolkit::hold_posts() {
    const std::lock_guard lock(lock_);
    posts_held_ = true;
}

void ScriptedToolkit::release_posts() {
    {
        const std::lock_guard lock(lock_);
        posts_held_ = false;
    }
    released_.notify_all();
}

void ScriptedToolkit::post_after(std::chrono::nanoseconds delay, Task task) {
    const std::lock_guard lock(lock_);
    // The order number separates tasks due at the same instant, which then run in the order they
    // were posted.
    delayed_.push_back({now_ + delay, delayed_order_++, std::move(task)});
}

std::chrono::steady_clock::time_point ScriptedToolkit::now() const {
    const std::lock_guard lock(lock_);
    return now_;
}

// Returns as soon as nothing is ready to run, without waiting for quit() or for delayed tasks that
// are not yet due.
int ScriptedToolkit::run() {
    run_pending();
    return 0;
}

void ScriptedToolkit::activate(const ItemId& item) {
    if (handler_) {
        handler_(item);
    }
}

std::size_t ScriptedToolkit::run_pending(std::size_t limit) {
    std::size_t ran = 0;
    while (ran < limit) {
        Task task;
        {
            const std::lock_guard lock(lock_);
            // Delayed tasks that are due join the queue in the order they fall due.
            std::stable_sort(delayed_.begin(), delayed_.end(), [](const Delayed& a, const Delayed& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            // Due tasks go behind those already queued, even if they fell due earlier.
            while (!delayed_.empty() && delayed_.front().due <= now_) {
                tasks_.push_back(std::move(delayed_.front().task));
                delayed_.erase(delayed_.begin());
            }
            if (tasks_.empty()) {
                return ran;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the lock, because a task may itself call post(), post_after() or now(),
        // which take it. A task that always posts another keeps this going until the limit.
        task();
        ++ran;
    }
    return ran;
}

void ScriptedToolkit::advance(std::chrono::nanoseconds by) {
    std::chrono::steady_clock::time_point target;
    {
        const std::lock_guard lock(lock_);
        target = now_ + by;
    }
    // Work that is ready now runs before the clock moves, so any delay it sets counts from the old
    // time.
    run_pending();
    for (;;) {
        {
            const std::lock_guard lock(lock_);
            const auto next = std::min_element(delayed_.begin(), delayed_.end(), [](const Delayed& a, const Delayed& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (next == delayed_.end() || next->due > target) {
                now_ = target;
                break;
            }
            // The clock stops at each due time, so a task sees its own moment and sets new delays
            // from there. Advancing 10 s over a task due at 3 s that posts another 4 s later runs
            // them at 3 s and 7 s, then ends at 10 s. The maximum keeps the clock from going back
            // for a task already overdue.
            now_ = std::max(now_, next->due);
        }
        run_pending();
    }
    run_pending();
}

bool ScriptedToolkit::wait_for_held_post(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    // Shares its condition variable with wait_for_posts(); post() signals it both when a caller is
    // held and when a task is queued. A caller already held counts at once.
    return posted_.wait_for(lock, timeout, [&] { return held_posters_ > 0; });
}

bool ScriptedToolkit::wait_for_posts(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    return posted_.wait_for(lock, timeout, [&] { return tasks_.size() >= count; });
}

std::size_t ScriptedToolkit::delayed_count() const {
    const std::lock_guard lock(lock_);
    return delayed_.size();
}

}  // namespace kestrimon::menubar
