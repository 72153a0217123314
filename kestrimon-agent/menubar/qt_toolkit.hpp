// The toolkit on a Linux desktop: Qt 6 Widgets. The status item is a
// QSystemTrayIcon (a StatusNotifier item, or an XEmbed icon on older trays)
// with one context menu for its life (a left click opens it too), alerts are
// QMessageBoxes, the pair window is a fixed-size dialog window, tasks are
// queued invocations and single-shot timers on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>

#include "menubar/toolkit.hpp"

class QIcon;
class QSystemTrayIcon;
class QWidget;

namespace kestrimon::menubar {

// The application icon (the mark on a rounded square): the installed one
// from the icon theme, else the same drawn here.
QIcon application_icon();

class QtToolkit final : public Toolkit {
public:
    // A QApplication must exist, on this thread, for the toolkit's life.
    QtToolkit();
    ~QtToolkit() override;
    QtToolkit(const QtToolkit&) = delete;
    QtToolkit& operator=(const QtToolkit&) = delete;

    bool is_main_thread() const override;
    std::unique_ptr<Menu> create_menu() override;
    std::unique_ptr<StatusItem> create_status_item(const Image& image, std::string_view title,
                                                   std::string_view tooltip, std::unique_ptr<Menu> menu) override;
    void set_activation_handler(std::function<void(const ItemId&)> handler) override;
    void activate_application() override;
    bool alert(std::string_view message, std::string_view informative,
               std::optional<std::string_view> confirm) override;
    std::unique_ptr<PairView> open_pair_view(const PairViewContent& content, PairViewEvents events) override;
    std::unique_ptr<MainView> create_main_view(MainViewEvents events) override;
    bool tray_available() const override;
    bool notify(std::string_view summary, std::string_view body) override;
    void set_clipboard_text(std::string_view text) override;
    void post(Task task) override;
    void post_after(std::chrono::nanoseconds delay, Task task) override;
    std::chrono::steady_clock::time_point now() const override;
    int run() override;
    void quit() override;

    // The Qt objects behind the seam, for tests. The tray's context menu is
    // the same QMenu for its whole life.
    static QSystemTrayIcon* tray_of(StatusItem& item);
    static QWidget* window_of(PairView& view);
    static QWidget* window_of(MainView& view);
    // Replaces the question whether a tray is there (for tests).
    void set_tray_probe(std::function<bool()> probe) { tray_probe_ = std::move(probe); }

    // Called by the menus' actions.
    void activated(const ItemId& item) const;
    ItemId next_item_id() { return "item-" + std::to_string(++item_count_); }

private:
    std::function<void(const ItemId&)> handler_;
    std::function<bool()> tray_probe_;
    std::uint64_t item_count_ = 0;
};

}  // namespace kestrimon::menubar
