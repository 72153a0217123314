// The Qt toolkit under Qt's offscreen platform: the menus, the pair window's
// widgets, alerts, the clipboard and the task queue as Qt shows them.
#include "menubar/qt_toolkit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "menubar/menubar.hpp"
#include "menubar/test_agent.hpp"

// Fontconfig keeps a cache that it never frees; the leak checker of the
// sanitizer build is told so, for this program only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kestrimon::menubar {
namespace {

using namespace std::chrono_literals;

QApplication& application() {
    static int argc = 1;
    static char name[] = "menubar_qt_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* created = new QApplication(argc, argv);  // lives until the process ends
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return *app;
}

class QtToolkitTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    // Runs the event loop until `done` is called or a generous limit passes.
    void spin(const std::function<void(std::function<void()>)>& start) {
        QEventLoop loop;
        QTimer::singleShot(10s, &loop, [&] {
            ADD_FAILURE() << "the event loop was never told to stop";
            loop.quit();
        });
        start([&] { loop.quit(); });
        loop.exec();
    }

    QtToolkit toolkit;
};

std::vector<QString> texts(const QMenu& menu) {
    std::vector<QString> out;
    for (const QAction* action : menu.actions()) {
        out.push_back(action->isSeparator() ? QStringLiteral("---") : action->text());
    }
    return out;
}

TEST_F(QtToolkitTest, TheBuiltMenuIsTheTrayIconsContextMenu) {
    testing::TestAgentOptions options;
    options.devices = {{.id = "d1", .name = "Kitchen & Hall", .token_hash = std::string(64, 'a'), .paired_at = 0}};
    auto test = testing::make_test_agent(options);
    ASSERT_TRUE(test->agent);
    store::testing::TempDir config;
    const login::LoginItem login(config.path(), "/usr/bin/kestrimon-agent");
    ASSERT_TRUE(login.enable());

    BuiltMenu built = build_menu(toolkit, *test->agent, login, test->agent->state_message(), std::nullopt);
    const Items items = built.items;
    std::unique_ptr<StatusItem> status =
        toolkit.create_status_item(icon(false), "", "Kestrimon", std::move(built.menu));
    QSystemTrayIcon* tray = QtToolkit::tray_of(*status);
    EXPECT_EQ(tray->toolTip(), "Kestrimon");
    EXPECT_FALSE(tray->icon().isNull());
    QMenu* menu = tray->contextMenu();
    ASSERT_NE(menu, nullptr);
    const std::vector<QString> expected{
        QString::fromUtf8("MacBook Pro Speakers \u2013 50%"),
        "Listening on studio.local:47801",
        "---",
        QString::fromUtf8("Pair iPhone\u2026"),
        "Paired iPhones",
        "Kitchen && Hall",  // shown with one ampersand, not as a mnemonic
        "---",
        "Launch at Login",
        "---",
        "Quit Kestrimon",
    };
    EXPECT_EQ(texts(*menu), expected);
    const QList<QAction*> actions = menu->actions();
    const std::vector<bool> enabled{false, false, true, true, false, true, true, true, true, true};
    for (int i = 0; i < actions.size(); ++i) {
        if (!actions[i]->isSeparator()) {
            EXPECT_EQ(actions[i]->isEnabled(), enabled[i]) << i;
        }
    }
    QAction* login_action = actions[7];
    EXPECT_TRUE(login_action->isCheckable());
    EXPECT_TRUE(login_action->isChecked());
    EXPECT_EQ(actions[9]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    QMenu* device = actions[5]->menu();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(texts(*device), (std::vector<QString>{"Paired 1970-01-01", "---", QString::fromUtf8("Revoke\u2026")}));
    EXPECT_FALSE(device->actions()[0]->isEnabled());
    EXPECT_EQ(device->actions()[2]->objectName().toStdString(), items.revoke.at(0).item);

    // Clicks arrive as identifiers; a check mark follows the program only.
    std::vector<ItemId> chosen;
    toolkit.set_activation_handler([&](const ItemId& item) { chosen.push_back(item); });
    login_action->trigger();
    device->actions()[2]->trigger();
    EXPECT_EQ(chosen, (std::vector<ItemId>{items.login, items.revoke[0].item}));
    EXPECT_TRUE(login_action->isChecked());
    status->set_item_checked(items.login, false);
    EXPECT_FALSE(login_action->isChecked());
    status->set_item_text(items.server, "Not listening on port 47801: Address in use");
    EXPECT_EQ(actions[1]->text(), "Not listening on port 47801: Address in use");

    // A new menu replaces the old one.
    status->set_menu(build_menu(toolkit, *test->agent, login, test->agent->state_message(), "down").menu);
    EXPECT_NE(tray->contextMenu(), menu);
    EXPECT_EQ(tray->contextMenu()->actions()[1]->text(), "down");
}

TEST_F(QtToolkitTest, TheTrayIconDrawsTheTemplateAndATitleBadge) {
    auto render = [&](bool muted, std::string_view title) {
        std::unique_ptr<StatusItem> item = toolkit.create_status_item(icon(muted), title, "Kestrimon", toolkit.create_menu());
        return QtToolkit::tray_of(*item)->icon().pixmap(QSize(44, 44), 2.0).toImage();
    };
    const QImage normal = render(false, "");
    const QImage muted = render(true, "");
    const QImage error = render(false, "!");
    ASSERT_EQ(normal.size(), QSize(44, 44));
    EXPECT_NE(normal, muted);
    auto reddish = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                count += c.alpha() > 200 && c.red() > 150 && c.green() < 100;
            }
        return count;
    };
    EXPECT_EQ(reddish(normal), 0);
    EXPECT_GT(reddish(error), 50);

    // Kept for a look: the three icons on a light and on a dark panel.
    QImage sheet(44 * 3, 88, QImage::Format_ARGB32);
    sheet.fill(QColor(0xf0, 0xf0, 0xf0));
    QPainter painter(&sheet);
    painter.fillRect(0, 44, sheet.width(), 44, QColor(0x30, 0x30, 0x30));
    for (int row = 0; row < 2; ++row) {
        painter.drawImage(0, row * 44, normal);
        painter.drawImage(44, row * 44, muted);
        painter.drawImage(88, row * 44, error);
    }
    painter.end();
    const std::filesystem::path artifacts = std::filesystem::path(KESTRIMON_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(sheet.save(QString::fromStdString((artifacts / "tray-icons.png").string())));
}

TEST_F(QtToolkitTest, ThePairWindowShowsItsWidgetsAndReportsItsButtons) {
    const std::string link =
        "kestrimon://pair?v=1&host=studio.local&port=47801&id=0123456789abcdef&code=" + std::string(32, 'c');
    int closed = 0, new_code = 0, copy = 0;
    std::unique_ptr<PairView> view = toolkit.open_pair_view(
        {.qr = qr_image(link), .message = instruction_text(), .link = link},
        {.closed = [&] { ++closed; }, .new_code = [&] { ++new_code; }, .copy_link = [&] { ++copy; }});
    QWidget* window = QtToolkit::window_of(*view);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Pair iPhone");
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";

    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    const QPixmap qr = labels[0]->pixmap();
    const int half = static_cast<int>(qr_image(link).width / 2);
    EXPECT_EQ(qr.deviceIndependentSize().toSize(), QSize(half, half)) << "half the image's pixel size";
    EXPECT_EQ(labels[1]->text().toStdString(), instruction_text());
    QTextEdit* link_view = window->findChild<QTextEdit*>();
    ASSERT_NE(link_view, nullptr);
    EXPECT_EQ(link_view->toPlainText().toStdString(), link);
    EXPECT_TRUE(link_view->isReadOnly());
    EXPECT_TRUE(QFontInfo(link_view->font()).fixedPitch());
    EXPECT_LT(link_view->height(), 60) << "the link wraps within the window's width";

    QPushButton* new_button = nullptr;
    QPushButton* copy_button = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        (button->text() == "New Code" ? new_button : copy_button) = button;
    }
    ASSERT_NE(new_button, nullptr);
    ASSERT_NE(copy_button, nullptr);
    EXPECT_EQ(copy_button->text(), "Copy Link");
    EXPECT_TRUE(copy_button->isEnabled());
    new_button->click();
    copy_button->click();
    EXPECT_EQ(new_code, 1);
    EXPECT_EQ(copy, 1);

    view->set_image_alpha(0.15);
    view->set_link("");
    view->set_copy_enabled(false);
    const auto* fade = dynamic_cast<QGraphicsOpacityEffect*>(labels[0]->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    EXPECT_DOUBLE_EQ(fade->opacity(), 0.15);
    EXPECT_EQ(link_view->toPlainText(), "");
    EXPECT_FALSE(copy_button->isEnabled());

    view->close();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(view->is_visible());
    view->bring_forward();
    EXPECT_TRUE(view->is_visible());
}

TEST_F(QtToolkitTest, AlertsAnswerTrueOnlyForTheConfirmButton) {
    struct Case {
        std::optional<std::string_view> confirm;
        QString press;
        bool answer;
    };
    const Case cases[] = {
        {"Revoke", "Revoke", true},
        {"Revoke", "Cancel", false},
        {std::nullopt, "OK", false},
    };
    for (const Case& c : cases) {
        QStringList shown;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            shown << box->text() << box->informativeText();
            for (QAbstractButton* button : box->buttons()) {
                shown << button->text().remove('&');
            }
            for (QAbstractButton* button : box->buttons()) {
                if (button->text().remove('&') == c.press) {
                    button->click();
                }
            }
        });
        EXPECT_EQ(toolkit.alert("Revoke \u201cKitchen\u201d?", "Gone for good.", c.confirm), c.answer) << c.press.toStdString();
        ASSERT_GE(shown.size(), 3);
        EXPECT_EQ(shown[0], QString::fromUtf8("Revoke \u201cKitchen\u201d?"));
        EXPECT_EQ(shown[1], "Gone for good.");
        EXPECT_EQ(shown.size(), c.confirm ? 4 : 3) << shown.join(",").toStdString();
    }
}

TEST_F(QtToolkitTest, TasksRunOnTheMainThreadInOrderAndDelayedOnesAfterTheirDelay) {
    EXPECT_TRUE(toolkit.is_main_thread());
    std::vector<std::string> ran;
    spin([&](std::function<void()> done) {
        const auto start = toolkit.now();
        toolkit.post_after(50ms, [&, start, done] {
            EXPECT_GE(toolkit.now() - start, 50ms);
            ran.push_back("delayed");
            done();
        });
        std::thread([&] {
            EXPECT_FALSE(toolkit.is_main_thread());
            for (int i = 0; i < 3; ++i) {
                toolkit.post([&, i] {
                    EXPECT_TRUE(toolkit.is_main_thread());
                    ran.push_back(std::to_string(i));
                });
            }
        }).join();
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "2", "delayed"}));
}

TEST_F(QtToolkitTest, TheClipboardHoldsExactlyTheText) {
    QGuiApplication::clipboard()->setText("older");
    toolkit.set_clipboard_text("kestrimon://pair?v=1&code=x");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kestrimon://pair?v=1&code=x");
}

TEST(DisplayAvailable, FollowsTheQtPlatformAndTheDisplay) {
    const char* saved_platform = std::getenv("QT_QPA_PLATFORM");
    const char* saved_display = std::getenv("DISPLAY");
    const std::string platform = saved_platform ? saved_platform : "";
    const std::string display = saved_display ? saved_display : "";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_TRUE(display_available());
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(display_available());
    ::setenv("DISPLAY", ":4242", 1);  // nothing listens there
    EXPECT_FALSE(display_available());
    ::setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    EXPECT_TRUE(display_available());
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    if (saved_display) {
        ::setenv("DISPLAY", display.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace
}  // namespace kestrimon::menubar
