// The Qt toolkit under Qt's offscreen platform: the menus, the pair window's
// widgets, alerts, the clipboard and the task queue as Qt shows them.
#include "menubar/qt_toolkit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QEventLoop>
#include <QFontDatabase>
#include <QShortcut>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <cmath>
#include <QPushButton>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <tuple>

#include "menubar/mark.hpp"
#include "menubar/menubar.hpp"
#include "menubar/test_agent.hpp"
#include "menubar/tone.hpp"

// Fontconfig keeps a cache that it never frees; the leak checker of the
// sanitizer build is told so, for this program only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kestrimon::menubar {
namespace {

using namespace std::chrono_literals;

// Creates the process's one QApplication on the first call and returns the same object afterwards,
// since Qt allows a single instance at a time. QApplication keeps references to argc and argv
// beyond its constructor, so these are static rather than locals of the call.
QApplication& application() {
    static int argc = 1;
    static char name[] = "menubar_qt_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt chooses its platform plugin inside this constructor, so QT_QPA_PLATFORM has to be set
        // before it; set afterwards it would change nothing, and a machine without a display could
        // not run the tests.
        auto* created = new QApplication(argc, argv);  // lives until the process ends
        // Tests here hide their last visible window and go on. With Qt's default, that would ask
        // the application to quit and could end an event loop that a later step is waiting in.
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return *app;
}

// Gives each test its own toolkit, while the QApplication behind it is shared by the whole
// process. What a test changes on the application itself, such as its palette, therefore lasts
// into the next test unless it is put back.
class QtToolkitTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    // Runs the event loop until `done` is called or a generous limit passes.
    void spin(const std::function<void(std::function<void()>)>& start) {
        QEventLoop loop;
        // The loop is the timer's context object: when spin returns and the loop is destroyed, a
        // timer that has not fired is dropped with it, so the callback cannot touch a dead loop.
        QTimer::singleShot(10s, &loop, [&] {
            ADD_FAILURE() << "the event loop was never told to stop";
            loop.quit();
        });
        // Runs before exec(), so `start` should only queue work. A quit() made before exec() is
        // forgotten, so calling `done` directly from `start` would leave the loop running until
        // the ten-second limit.
        start([&] { loop.quit(); });
        loop.exec();
    }

    // The toolkit needs the application before it is made.
    const bool started_ = (application(), true);
    // Members are built in the order they are declared, so this must stay below started_. SetUp()
    // runs only after the fixture is constructed, which is too late for the toolkit.
    QtToolkit toolkit;
};

// Writes a menu as a list of strings with "---" for a separator, so that one comparison checks the
// rows' wording, order and grouping together. Submenus are not entered; a test passes them in
// separately.
std::vector<QString> texts(const QMenu& menu) {
    std::vector<QString> out;
    for (const QAction* action : menu.actions()) {
        out.push_back(action->isSeparator() ? QStringLiteral("---") : action->text());
    }
    return out;
}

TEST_F(QtToolkitTest, TheBuiltMenuIsTheTrayIconsContextMenu) {
    testing::TestAgentOptions options;
    // The ampersand tests the escaping of mnemonics, and a paired_at of 0 is the Unix epoch, which
    // the device's submenu must show as "Paired 1970-01-01".
    options.devices = {{.id = "d1", .name = "Kitchen & Hall", .token_hash = std::string(64, 'a'), .paired_at = 0}};
    auto test = testing::make_test_agent(options);
    ASSERT_TRUE(test->agent);
    testkit::TempDir config;
    const login::LoginItem login(config.path(), "/usr/bin/kestrimon-agent");
    // Enabled before the menu is built, because the check mark of "Launch at Login" is expected to
    // be on from the start.
    ASSERT_TRUE(login.enable());

    BuiltMenu built = build_menu(toolkit, *test->agent, login, test->agent->audio().state_message(), std::nullopt);
    // Only the menu is moved into the status item. The identifiers are kept aside, as the test
    // needs them to address rows and to recognise clicks.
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
    // Runs parallel to `expected`, one entry per row. The entries at 2, 6 and 8 belong to
    // separators and are only there to keep the indices aligned; the loop skips them.
    const std::vector<bool> enabled{false, false, true, true, false, true, true, true, true, true};
    for (int i = 0; i < actions.size(); ++i) {
        if (!actions[i]->isSeparator()) {
            EXPECT_EQ(actions[i]->isEnabled(), enabled[i]) << i;
        }
    }
    // Positions come from `expected`: 7 is "Launch at Login", 9 is "Quit Kestrimon", 4 the
    // heading, 3 the pairing command and 5 the device. A row added to the menu shifts these
    // numbers and the ones in the rounds below.
    QAction* login_action = actions[7];
    EXPECT_TRUE(login_action->isCheckable());
    EXPECT_TRUE(login_action->isChecked());
    // A tray menu takes no keys: no shortcut is shown that would do nothing.
    EXPECT_TRUE(actions[9]->shortcut().isEmpty());
    // The heading reads as one: bold, and not a command.
    EXPECT_TRUE(actions[4]->font().bold());
    EXPECT_FALSE(actions[3]->font().bold());

    QMenu* device = actions[5]->menu();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(texts(*device), (std::vector<QString>{"Paired 1970-01-01", "---", QString::fromUtf8("Revoke\u2026")}));
    EXPECT_FALSE(device->actions()[0]->isEnabled());
    // An action carries its item's identifier as its object name. The search for a stale
    // identifier further down relies on this too.
    EXPECT_EQ(device->actions()[2]->objectName().toStdString(), items.revoke.at(0).item);

    // Clicks arrive as identifiers; a check mark follows the program only.
    std::vector<ItemId> chosen;
    // The handler belongs to the toolkit, not to one menu, so it is installed once here and still
    // receives the clicks made after the menu has been replaced.
    toolkit.set_activation_handler([&](const ItemId& item) { chosen.push_back(item); });
    // QAction::trigger() flips a checkable action by itself before reporting the click. The check
    // that it is still on afterwards therefore proves that the toolkit puts the mark back; only
    // set_item_checked() may move it.
    login_action->trigger();
    device->actions()[2]->trigger();
    EXPECT_EQ(chosen, (std::vector<ItemId>{items.login, items.revoke[0].item}));
    EXPECT_TRUE(login_action->isChecked());
    status->set_item_checked(items.login, false);
    EXPECT_FALSE(login_action->isChecked());
    status->set_item_text(items.server, "Not listening on port 47801: Address in use");
    // Read through the pointer taken before the change, so this also shows that the text was
    // changed on the existing action.
    EXPECT_EQ(actions[1]->text(), "Not listening on port 47801: Address in use");

    // A new menu is shown in the same QMenu, whose contents change in place
    // (panels reading the menu over D-Bus keep following that one object),
    // however often it happens; every item of the latest menu works.
    for (int round = 0; round < 5; ++round) {
        // "down" takes the place of the nullopt given in the first build and has to appear as the
        // text of row 1, where the listening address stood.
        BuiltMenu next = build_menu(toolkit, *test->agent, login, test->agent->audio().state_message(), "down");
        status->set_menu(std::move(next.menu));
        ASSERT_EQ(tray->contextMenu(), menu);
        ASSERT_EQ(texts(*menu).size(), expected.size());
        EXPECT_EQ(menu->actions()[1]->text(), "down");
        // findChildren searches the whole tree below the menu, so a submenu left over from an
        // earlier round would raise the count above the one device's.
        EXPECT_EQ(menu->findChildren<QMenu*>().size(), 1) << "the old device submenus are gone";
        // `items` still holds the first build's identifiers. Finding no action under the old quit
        // identifier shows that the rows were given the new menu's identifiers.
        EXPECT_EQ(menu->findChildren<QAction*>(QString::fromStdString(items.quit)).size(), 0);
        chosen.clear();
        menu->actions()[9]->trigger();
        menu->actions()[5]->menu()->actions()[2]->trigger();
        // The clicks must be reported with the identifiers of this round's build; one from an
        // earlier round would mean nothing to a program that holds only the latest Items.
        EXPECT_EQ(chosen, (std::vector<ItemId>{next.items.quit, next.items.revoke.at(0).item}));
        status->set_item_text(next.items.status, "Speakers – muted");
        EXPECT_EQ(menu->actions()[0]->text(), QString::fromUtf8("Speakers – muted"));
    }
    // Kept for a look: the menu as Qt draws it for trays that embed it.
    menu->adjustSize();
    const std::filesystem::path artifacts = std::filesystem::path(KESTRIMON_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(menu->grab().save(QString::fromStdString((artifacts / "tray-menu.png").string())));
    // Information lines cannot be chosen but are not drawn faded out.
    const QColor normal_text = menu->palette().color(QPalette::Active, QPalette::Text);
    const QColor disabled_text = menu->palette().color(QPalette::Disabled, QPalette::Text);
    // rgb() leaves the alpha out, so the colour is compared here and the opacity on its own in the
    // next check, where a slight transparency down to 0.8 is accepted.
    EXPECT_EQ(disabled_text.rgb(), normal_text.rgb());
    EXPECT_GE(disabled_text.alphaF(), 0.8f);
}

// Declared ahead of its definition because the dark panel test uses it first.
double contrast(const QColor& a, const QColor& b);

// A device paired or revoked changes a few rows of the menu, not the menu:
// the rows that stay keep their actions (and so the ids a panel showing the
// menu over D-Bus holds), and the rows of the new menu answer for its items.
TEST_F(QtToolkitTest, AChangedDeviceListChangesOnlyItsRows) {
    // Both agents share this device, and the second one adds Hall. Whatever differs between their
    // two menus is thus due to Hall alone.
    const store::PairedDevice kitchen{.id = "d1", .name = "Kitchen", .token_hash = std::string(64, 'a'), .paired_at = 0};
    const store::PairedDevice hall{.id = "d2", .name = "Hall", .token_hash = std::string(64, 'b'), .paired_at = 0};
    testing::TestAgentOptions one;
    one.devices = {kitchen};
    testing::TestAgentOptions two;
    two.devices = {kitchen, hall};
    auto with_one = testing::make_test_agent(one);
    auto with_two = testing::make_test_agent(two);
    ASSERT_TRUE(with_one->agent && with_two->agent);
    testkit::TempDir config;
    const login::LoginItem login(config.path(), "/usr/bin/kestrimon-agent");
    auto menu_of = [&](agent::Agent& agent) {
        return build_menu(toolkit, agent, login, agent.audio().state_message(), std::nullopt);
    };
    BuiltMenu first = menu_of(*with_one->agent);
    std::unique_ptr<StatusItem> status = toolkit.create_status_item(icon(false), "", "Kestrimon", std::move(first.menu));
    QMenu* menu = QtToolkit::tray_of(*status)->contextMenu();
    // Finds a top-level row by its text and returns null when there is none. The check on "Hall"
    // uses the null as its answer; the other callers name rows that must be there.
    auto row = [&](const QString& text) -> QAction* {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) return action;
        }
        return nullptr;
    };
    const QString kept[] = {QString::fromUtf8("Pair iPhone\u2026"), "Paired iPhones", "Kitchen", "Launch at Login",
                            "Quit Kestrimon"};
    std::vector<QAction*> before;
    // Remembers the action objects themselves, so that the loop can tell a row that was kept from
    // one that was made anew with the same text.
    for (const QString& text : kept) before.push_back(row(text));

    // Starts from the one-device menu, so the first pass inserts Hall's row and the second removes
    // it again. The order matters: the other way round, the first pass would change nothing.
    for (agent::Agent* agent : {with_two->agent.get(), with_one->agent.get()}) {
        BuiltMenu next = menu_of(*agent);
        status->set_menu(std::move(next.menu));
        // Compares pointers, not texts: a new action with the same words would fail.
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(row(kept[i]), before[i]) << kept[i].toStdString();
        const bool hall_shown = agent == with_two->agent.get();
        EXPECT_EQ(row("Hall") != nullptr, hall_shown);
        EXPECT_EQ(menu->findChildren<QMenu*>().size(), hall_shown ? 2 : 1) << "a gone device's submenu goes";
        std::vector<ItemId> chosen;
        toolkit.set_activation_handler([&](const ItemId& item) { chosen.push_back(item); });
        row("Quit Kestrimon")->trigger();
        row("Kitchen")->menu()->actions().back()->trigger();
        // Looked up by device id instead of by position, since the list has two entries in the
        // first pass and one in the second.
        const auto kitchen_revoke = std::find_if(next.items.revoke.begin(), next.items.revoke.end(),
                                                 [](const Items::Revoke& r) { return r.device_id == "d1"; });
        ASSERT_NE(kitchen_revoke, next.items.revoke.end());
        // The actions are the ones made for the first menu, yet they have to report the
        // identifiers of the menu set last.
        EXPECT_EQ(chosen, (std::vector<ItemId>{next.items.quit, kitchen_revoke->item}));
    }
}

// Where the panel is dark and Qt's palette is light (GNOME's top bar, or
// Xfce's dark panel over a light GTK theme), the menus Qt draws from the
// icon are dark too, their text as legible as on a light one.
TEST_F(QtToolkitTest, MenusQtDrawsAreDarkOnADarkPanel) {
    // Stops the test where the palette is dark already, as a dark menu would then say nothing
    // about the panel's influence.
    ASSERT_GE(QApplication::palette().color(QPalette::Window).lightness(), 128) << "the test expects a light palette";
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    auto test = testing::make_test_agent();
    ASSERT_TRUE(test->agent);
    testkit::TempDir config;
    const login::LoginItem login(config.path(), "/usr/bin/kestrimon-agent");
    BuiltMenu built = build_menu(toolkit, *test->agent, login, test->agent->audio().state_message(), std::nullopt);
    // The desktop variable is set only while the menu and the status item are made, so the dark
    // palette has to be decided by then. It is cleared right after, as the environment is shared
    // by the tests that follow.
    std::unique_ptr<StatusItem> status = toolkit.create_status_item(icon(false), "", "Kestrimon", std::move(built.menu));
    ::unsetenv("XDG_CURRENT_DESKTOP");
    const QPalette palette = QtToolkit::tray_of(*status)->contextMenu()->palette();
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    EXPECT_LT(window.lightness(), 80);
    // 7:1 is WCAG's enhanced level for ordinary text. The highlighted row further down is held to
    // 3:1, the level for large text and interface parts.
    EXPECT_GE(contrast(window, palette.color(QPalette::Active, QPalette::Text)), 7.0);
    EXPECT_GE(contrast(window, palette.color(QPalette::Active, QPalette::WindowText)), 7.0);
    EXPECT_GE(contrast(palette.color(QPalette::Active, QPalette::Highlight),
                       palette.color(QPalette::Active, QPalette::HighlightedText)),
              3.0);
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each sRGB channel is first made linear, with a straight segment near
    // black and a power curve above it, then weighted by how bright the eye finds it. The weights
    // add up to 1, so white gives 1 and black 0.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour always goes on top, so the order of the arguments does not matter. White
    // on black gives (1 + 0.05) / (0 + 0.05) = 21, the largest possible ratio, and two equal
    // colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Copies the application's palette and replaces the window colours only. setColor without a group
// sets the active, inactive and disabled colours together, so the tone does not depend on the
// window's state.
QPalette palette_of(const QColor& window, const QColor& text) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

TEST_F(QtToolkitTest, TheTrayIconFillsEachSlotAndContrastsWithLightAndDarkPanels) {
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // The palette belongs to the whole application, so it is saved here and put back at the end
    // for the tests that follow.
    const QPalette original = QApplication::palette();
    std::unique_ptr<StatusItem> normal = toolkit.create_status_item(icon(false), "", "Kestrimon", toolkit.create_menu());
    std::unique_ptr<StatusItem> muted = toolkit.create_status_item(icon(true), "", "Kestrimon", toolkit.create_menu());
    // The "!" title is what asks for the error state; the image is the same as that of the normal
    // icon.
    std::unique_ptr<StatusItem> error = toolkit.create_status_item(icon(false), "!", "Kestrimon", toolkit.create_menu());

    // A drawing made for each size panels ask for, not one scaled.
    const QList<QSize> sizes = QtToolkit::tray_of(*normal)->icon().availableSizes();
    for (const int edge : {16, 22, 24, 32, 44, 48, 64}) {
        EXPECT_TRUE(sizes.contains(QSize(edge, edge))) << edge;
    }

    struct Panel {
        const char* name;
        QColor background;
        QPalette palette;
    };
    const Panel panels[] = {
        {"light", QColor(0xf0, 0xf0, 0xf0), palette_of(QColor(0xef, 0xef, 0xef), QColor(0x20, 0x20, 0x20))},
        {"dark", QColor(0x2b, 0x2b, 0x2b), palette_of(QColor(0x30, 0x30, 0x30), QColor(0xee, 0xee, 0xee))},
    };
    const std::filesystem::path artifacts = std::filesystem::path(KESTRIMON_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    for (const Panel& panel : panels) {
        // The icon follows the palette as it changes.
        QApplication::setPalette(panel.palette);
        // Lets palette-change events that are still queued reach the toolkit before the icons are
        // read.
        QCoreApplication::processEvents();
        for (const int edge : {22, 32}) {
            // A strip of the panel with the three icons as it shows them.
            QImage strip(edge * 4, edge, QImage::Format_RGB32);
            // Filled with the panel's colour first, so that the icons' half-transparent pixels
            // blend as they would on the panel.
            strip.fill(panel.background);
            QPainter painter(&strip);
            int x = edge / 2;
            for (StatusItem* item : {normal.get(), muted.get(), error.get()}) {
                const QPixmap pixmap = QtToolkit::tray_of(*item)->icon().pixmap(QSize(edge, edge));
                // QIcon may return a smaller pixmap than asked for. The positions measured below
                // hold only for a full-size one.
                ASSERT_EQ(pixmap.size(), QSize(edge, edge));
                painter.drawPixmap(x, 0, pixmap);
                x += edge + edge / 4;
            }
            painter.end();
            const std::string name = std::string("tray-") + panel.name + "-" + std::to_string(edge) + ".png";
            EXPECT_TRUE(strip.save(QString::fromStdString((artifacts / name).string())));

            // The mark's pixels (where the template is solid) stand out from
            // the panel, and the mark fills its slot.
            const Image shape = [&] {
                for (const Image& size : icon(false).renditions) {
                    if (size.width == static_cast<unsigned>(edge)) return size;
                }
                return Image{};
            }();
            // The indexing below takes rows of exactly `edge` pixels, so a missing rendition has
            // to stop the test here.
            ASSERT_EQ(shape.width, static_cast<unsigned>(edge));
            // Starts above the possible maximum of 21, so the first solid pixel replaces it. With
            // no solid pixel it would stay at 100 and pass, which the check on `solid` prevents.
            double worst = 100;
            int solid = 0, left = edge, right = 0, top = edge, bottom = 0;
            for (int y = 0; y < edge; ++y) {
                for (int xx = 0; xx < edge; ++xx) {
                    // Four bytes a pixel with alpha last, row by row: pixel (2, 1) of a 22-pixel
                    // mark has its alpha at (22 + 2) * 4 + 3 = 99. Pixels under 200 are the
                    // softened edges, which blend with the panel and cannot reach the contrast.
                    if (shape.rgba[(y * edge + xx) * 4 + 3] < 200) continue;
                    ++solid;
                    // edge / 2 is where the first icon was drawn, so it is the normal icon that is
                    // measured; the muted and the error icon are only in the saved picture.
                    worst = std::min(worst, contrast(strip.pixelColor(edge / 2 + xx, y), panel.background));
                    left = std::min(left, xx), right = std::max(right, xx);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
            }
            EXPECT_GT(solid, edge * 2) << name;
            EXPECT_GE(worst, 7.0) << name;
            // Both end columns count, hence the + 1. With integer division a 22-pixel slot asks
            // for at least 17 columns and 15 rows, a 32-pixel one for 25 and 22.
            EXPECT_GE(right - left + 1, edge * 8 / 10) << name << ": the mark fills the slot's width";
            EXPECT_GE(bottom - top + 1, edge * 7 / 10) << name;
        }
    }
    // The red badge of the error state, and only there.
    auto reddish = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The comparison adds 1 or 0. Low green separates red from white and yellow, and
                // the alpha limit leaves out the badge's soft rim.
                count += c.alpha() > 200 && c.red() > 150 && c.green() < 100;
            }
        return count;
    };
    EXPECT_EQ(reddish(QtToolkit::tray_of(*normal)->icon().pixmap(QSize(32, 32)).toImage()), 0);
    EXPECT_GT(reddish(QtToolkit::tray_of(*error)->icon().pixmap(QSize(32, 32)).toImage()), 50);

    // GNOME's top bar is dark whatever the palette: the mark is light there.
    QApplication::setPalette(panels[0].palette);
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    // A changed environment variable sends no event as a palette change does, so setting the image
    // again makes the toolkit choose the tone anew. The variable is a colon-separated list, in
    // which GNOME has to be found after "ubuntu".
    normal->set_image(icon(false));
    const QImage on_gnome = QtToolkit::tray_of(*normal)->icon().pixmap(QSize(22, 22)).toImage();
    ::unsetenv("XDG_CURRENT_DESKTOP");
    const Image shape = draw_mark(Mark::normal, 22);
    for (int i = 0; i < 22 * 22; ++i) {
        // Only fully opaque pixels are compared, because the pixmap is read without a panel behind
        // it. Index 50, for example, is column 50 % 22 = 6 in row 50 / 22 = 2.
        if (shape.rgba[i * 4 + 3] == 255) {
            EXPECT_GT(on_gnome.pixelColor(i % 22, i / 22).lightness(), 200) << i;
        }
    }
    QApplication::setPalette(original);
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
    // Equal minimum and maximum sizes are how a fixed-size window shows in Qt.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";

    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    // findChildren gives no names, so the labels are told apart by their order: the image first,
    // the message second. A further label in the window has to be taken into account here.
    ASSERT_EQ(labels.size(), 2);
    const QPixmap qr = labels[0]->pixmap();
    const int half = static_cast<int>(qr_image(link).width / 2);
    // The pixmap is drawn at two image pixels per layout unit, so the code stays sharp on a
    // high-density screen while it takes up half the width in the window.
    EXPECT_EQ(qr.deviceIndependentSize().toSize(), QSize(half, half)) << "half the image's pixel size";
    // The message is broken into balanced lines: none of them a lone word.
    const QString message = labels[1]->text();
    // Turning the breaks back into spaces must give the original sentence, so breaking may only
    // replace spaces. The copy is needed because replace() changes the string it is called on.
    EXPECT_EQ(QString(message).replace('\n', ' ').toStdString(), instruction_text());
    for (const QString& line : message.split('\n')) {
        EXPECT_GE(line.split(' ').size(), 3) << message.toStdString();
    }
    // Equal cache keys mean that both icons share the same data: the window uses the application's
    // icon, not one of its own.
    EXPECT_EQ(window->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    EXPECT_FALSE(window->windowIcon().isNull());
    const QSize opened = window->size();
    QTextEdit* link_view = window->findChild<QTextEdit*>();
    ASSERT_NE(link_view, nullptr);
    EXPECT_EQ(link_view->toPlainText().toStdString(), link);
    EXPECT_TRUE(link_view->isReadOnly());
    // What the window asks for; which face the machine picks is its own
    // (Noto Sans Mono, say, which Qt does not call fixed-pitch).
    EXPECT_EQ(link_view->font().styleHint(), QFont::Monospace);
    EXPECT_EQ(link_view->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    // Secondary, yet 4.5:1 against the window.
    EXPECT_GE(contrast(link_view->palette().color(QPalette::Text), window->palette().color(QPalette::Window)), 4.5);
    EXPECT_NE(link_view->palette().color(QPalette::Text), window->palette().color(QPalette::WindowText));
    EXPECT_LT(link_view->height(), 60) << "the link wraps within the window's width";

    QPushButton* new_button = nullptr;
    QPushButton* copy_button = nullptr;
    // Whatever is not "New Code" lands in copy_button, so its text is checked after the loop.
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

    // Drawn at the width of the code it replaces, so the image label has no reason to change its
    // size.
    view->set_image(expired_image(qr_image(link).width, 2));
    view->set_message(kExpiredText);
    view->set_link("");
    view->set_copy_enabled(false);
    // Qt applies layout changes through posted events. Without running them, the size compared
    // next would be the old one whatever the new contents ask for.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), opened) << "the window keeps its size when the code expires";
    view->set_image(qr_image(link));
    view->set_message(instruction_text());
    view->set_link(link);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), opened) << "and when a new one comes";
    view->set_link("");
    EXPECT_EQ(link_view->toPlainText(), "");
    EXPECT_FALSE(copy_button->isEnabled());

    // Closing hides the window and reports it before close() returns. The view stays usable, as
    // bring_forward() shows the same window again.
    view->close();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(view->is_visible());
    view->bring_forward();
    EXPECT_TRUE(view->is_visible());

    // Escape and Ctrl+W close it like its close button.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        // Each pass needs an open window, because the pass before it ended with the window hidden.
        view->bring_forward();
        QCoreApplication::processEvents();
        const QList<QShortcut*> shortcuts = window->findChildren<QShortcut*>();
        bool fired = false;
        for (QShortcut* shortcut : shortcuts) {
            if (shortcut->key() == keys) {
                // Emitting the signal tests what the shortcut is connected to without depending on
                // which window has the keyboard focus. `fired` makes sure that a shortcut with
                // these keys exists at all.
                Q_EMIT shortcut->activated();
                fired = true;
            }
        }
        EXPECT_TRUE(fired) << keys.toString().toStdString();
        EXPECT_FALSE(view->is_visible()) << keys.toString().toStdString();
    }
    // One from close() above and one from each of the two key sequences; opening the window again
    // reports nothing.
    EXPECT_EQ(closed, 3);
}

TEST_F(QtToolkitTest, TheMainWindowShowsTheMenusContentsAndReportsThePersonsChanges) {
    // Every event leaves one line of text here, so an unexpected report shows up as readily as a
    // missing one.
    std::vector<std::string> got;
    // Rounded rather than cut off: a volume that arrives as a float just under 0.30 would
    // otherwise read as 29.
    MainViewEvents events{
        .set_volume = [&](float v) { got.push_back("volume " + std::to_string(static_cast<int>(std::lround(v * 100)))); },
        .set_muted = [&](bool on) { got.push_back(on ? "mute" : "unmute"); },
        .select_output = [&](const std::string& uid) { got.push_back("output " + uid); },
        .pair = [&] { got.push_back("pair"); },
        .revoke = [&](const std::string& id, const std::string& name) { got.push_back("revoke " + id + " " + name); },
        .toggle_login = [&] { got.push_back("login"); },
        .quit = [&] { got.push_back("quit"); },
        .closed = [&] { got.push_back("closed"); },
    };
    std::unique_ptr<MainView> view = toolkit.create_main_view(std::move(events));
    QWidget* window = QtToolkit::window_of(*view);
    EXPECT_FALSE(view->is_visible()) << "created hidden";
    // The two halves and the underscore make a name of 61 characters, long enough to be shortened
    // on its label. The label is compared with elide_middle() of it, while the revoke event has to
    // carry the full name.
    const std::string long_name(30, 'a');
    MainViewContent content{
        .status = "Speakers \u2013 50%",
        .volume = 0.5f,
        .muted = false,
        .outputs = {{.uid = "spk", .name = "Speakers"}, {.uid = "hdmi", .name = "HDMI"}},
        .current_output = "spk",
        .server = "Listening on studio.local:47801",
        .devices = {{.id = "d1", .name = long_name + "_" + long_name, .paired = "Paired 2026-01-02"}},
        .login_available = true,
        .login_enabled = false,
    };
    view->show(content);
    EXPECT_TRUE(view->is_visible());
    EXPECT_EQ(window->windowTitle(), "Kestrimon");
    EXPECT_FALSE(window->windowIcon().isNull());

    QStringList texts;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        texts << label->text();
        if (label->text() == "Sound" || label->text() == "Paired iPhones") {
            EXPECT_TRUE(label->font().bold()) << "a heading";
        }
    }
    EXPECT_TRUE(texts.contains(QString::fromUtf8("Speakers \u2013 50%")));
    EXPECT_TRUE(texts.contains("Listening on studio.local:47801"));
    EXPECT_TRUE(texts.contains(QString::fromStdString(elide_middle(long_name + "_" + long_name))));
    EXPECT_TRUE(texts.contains("Paired 2026-01-02"));

    // Set by the program: nothing reported.
    EXPECT_TRUE(got.empty());
    auto* slider = window->findChild<QSlider*>();
    auto* combo = window->findChild<QComboBox*>();
    ASSERT_NE(slider, nullptr);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(slider->value(), 50);
    EXPECT_EQ(combo->currentText(), "Speakers");
    slider->setValue(30);
    // activated is the signal of a person's choice, and index 1 is the HDMI output. Emitting it
    // leaves the box's own selection where it was.
    Q_EMIT combo->activated(1);
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        button->click();  // Mute, Pair iPhone…, Revoke…, Launch at Login, Quit Kestrimon
    }
    // The buttons are clicked in the order of the widget tree, which is layout and not behaviour,
    // so the reports are sorted before they are compared.
    std::sort(got.begin(), got.end());
    // Seven reports for seven controls: the slider, the output box and five buttons. A control
    // that reported twice would fail here.
    EXPECT_EQ(got, (std::vector<std::string>{"login", "mute", "output hdmi", "pair", "quit",
                                             "revoke d1 " + long_name + "_" + long_name, "volume 30"}));
    got.clear();

    // An update from the agent moves the controls without reporting.
    content.volume = 0.8f;
    content.muted = true;
    content.devices.clear();
    view->update(content);
    // The slider moves, yet `got` stays empty. If it reported such moves, the agent's own update
    // would come back to it as a request from the person.
    EXPECT_EQ(slider->value(), 80);
    EXPECT_TRUE(got.empty());
    bool none_shown = false;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        none_shown = none_shown || label->text() == "No paired iPhones";
    }
    EXPECT_TRUE(none_shown);

    // Escape closes it (it hides, and says so); Ctrl+Q quits.
    for (QShortcut* shortcut : window->findChildren<QShortcut*>()) {
        // Limited to these two keys so that another shortcut of the window cannot add to the
        // reports.
        if (shortcut->key() == QKeySequence(Qt::Key_Escape) || shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_Q)) {
            Q_EMIT shortcut->activated();
        }
    }
    std::sort(got.begin(), got.end());
    // Two shortcuts, two reports. Each report comes from its own key, so closing the window does
    // not quit the program.
    EXPECT_EQ(got, (std::vector<std::string>{"closed", "quit"}));
    EXPECT_FALSE(view->is_visible());
}

TEST_F(QtToolkitTest, AlertsAnswerTrueOnlyForTheConfirmButton) {
    // Without `confirm` the alert has a single OK button, and pressing that still answers false.
    // `press` is the text of the button the test clicks.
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
        // Queued before alert() is called, because alert() returns only once its box is answered.
        // The box's own event loop then runs this callback, which inspects the box and clicks the
        // button.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            shown << box->text() << box->informativeText();
            // A bold heading above the informative text, at a width that
            // reads as sentences, with the application's icon.
            const auto* heading = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            // These object names are the ones QMessageBox itself gives to its two labels.
            const auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
            ASSERT_NE(heading, nullptr);
            ASSERT_NE(text, nullptr);
            EXPECT_TRUE(heading->font().bold());
            EXPECT_FALSE(text->font().bold());
            EXPECT_LT(heading->geometry().bottom(), text->geometry().top());
            EXPECT_GE(text->width(), 340);
            EXPECT_GE(box->width(), 400);
            EXPECT_FALSE(box->iconPixmap().isNull());
            for (QAbstractButton* button : box->buttons()) {
                // Plain buttons: no stock icon, no mnemonic mark.
                EXPECT_TRUE(button->icon().isNull()) << button->text().toStdString();
                EXPECT_FALSE(button->text().contains('&')) << button->text().toStdString();
                shown << button->text();
            }
            // A second pass, because a click closes the box; the icons and texts have been read
            // from every button by then.
            for (QAbstractButton* button : box->buttons()) {
                // text() returns a copy, so removing the ampersand affects this comparison only
                // and not the button.
                if (button->text().remove('&') == c.press) {
                    button->click();
                }
            }
        });
        EXPECT_EQ(toolkit.alert("Revoke \u201cKitchen\u201d?", "Gone for good.", c.confirm), c.answer) << c.press.toStdString();
        // Guards the two lookups that follow. The final count is the two texts plus the buttons:
        // four entries with a confirm button, three with OK alone.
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
        // Posted first and expected last, so the order of the results shows that the delay was
        // kept. `start` and `done` are copied because the function they belong to has returned by
        // the time the task runs.
        toolkit.post_after(50ms, [&, start, done] {
            EXPECT_GE(toolkit.now() - start, 50ms);
            ran.push_back("delayed");
            done();
        });
        // The thread is joined before the event loop starts, so the three tasks are already
        // waiting when it does. They run on the main thread afterwards, which is why `ran` needs
        // no lock.
        std::thread([&] {
            EXPECT_FALSE(toolkit.is_main_thread());
            for (int i = 0; i < 3; ++i) {
                // `i` is taken by value, as the thread's loop variable no longer exists when the
                // task runs.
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
    // Puts other text there first, so the check cannot pass on what an earlier run left behind.
    QGuiApplication::clipboard()->setText("older");
    toolkit.set_clipboard_text("kestrimon://pair?v=1&code=x");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kestrimon://pair?v=1&code=x");
}

TEST(PanelTone, ThePanelsOwnSettingsComeBeforeTheApplications) {
    // The fields up to palette_dark are the inputs of ToneSources, with nullopt for a source that
    // gave no answer; `dark` is the expected result.
    struct Case {
        const char* name;
        bool gnome_shell;
        std::optional<bool> xfce_panel_dark;
        std::optional<bool> portal_dark;
        std::optional<std::string> gtk_theme;
        bool palette_dark;
        bool dark;
    };
    const auto none = std::nullopt;
    // The rows fix the order of precedence: GNOME's shell, a dark Xfce panel, the theme name if
    // the Xfce panel is light, the portal, the theme name, and last the palette. In "Xfce light
    // panel, light theme, portal dark" the portal says dark, but Greybird decides and the answer
    // is light.
    const Case cases[] = {
        {"nothing known, light palette", false, none, none, none, false, false},
        {"nothing known, dark palette", false, none, none, none, true, true},
        {"GNOME's top bar whatever else", true, none, false, "Adwaita", false, true},
        // Debian's stock Xfce: a dark panel with a light GTK theme and palette.
        {"Xfce dark panel, light theme", false, true, false, "Adwaita", false, true},
        {"Xfce light panel follows the theme", false, false, none, "Greybird-dark", false, true},
        {"Xfce light panel, light theme", false, false, none, "Greybird", true, false},
        {"Xfce light panel, light theme, portal dark", false, false, true, "Greybird", false, false},
        {"portal dark", false, none, true, "Adwaita", false, true},
        {"portal light over a dark palette", false, none, false, none, true, false},
        {"theme name before palette", false, none, none, "Arc-Dark", false, true},
    };
    for (const Case& c : cases) {
        ToneSources sources;
        sources.gnome_shell = c.gnome_shell;
        sources.xfce_panel_dark = c.xfce_panel_dark;
        sources.portal_dark = c.portal_dark;
        sources.gtk_theme = c.gtk_theme;
        sources.palette_dark = c.palette_dark;
        EXPECT_EQ(panel_is_dark(sources), c.dark) << c.name;
    }
    // Both spellings of the ending count, with a hyphen and without, in either case of the first
    // letter.
    for (const char* dark : {"Adwaita-dark", "Arc-Dark", "Yaru-dark", "HighContrastDark"}) {
        EXPECT_TRUE(theme_name_is_dark(dark)) << dark;
    }
    for (const char* light : {"Adwaita", "Greybird", "Arc", ""}) {
        EXPECT_FALSE(theme_name_is_dark(light)) << light;
    }
}

// An XSETTINGS property as a settings manager writes it.
std::string xsettings(bool big_endian, const std::vector<std::tuple<int, std::string, std::string>>& settings) {
    std::string out;
    auto card32 = [&](std::uint32_t v) {
        // Writes the bytes in the order asked for, whatever the machine's own order is: 7 becomes
        // 00 00 00 07 in big-endian and 07 00 00 00 in little-endian.
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (big_endian ? 24 - 8 * i : 8 * i)) & 0xff);
    };
    auto card16 = [&](std::uint16_t v) {
        out += static_cast<char>(big_endian ? v >> 8 : v & 0xff);
        out += static_cast<char>(big_endian ? v & 0xff : v >> 8);
    };
    // Fills up to the next multiple of four counted from the start of the property. That equals
    // padding the field alone, since a setting starts on such a boundary: four bytes and the 13 of
    // "Net/ThemeName" make 17, so three zeros follow.
    auto pad = [&] { while (out.size() % 4 != 0) out += '\0'; };
    // The byte order is a single byte, so a reader can take it in before it knows how to read the
    // numbers that follow.
    out += static_cast<char>(big_endian ? 1 : 0);
    out += std::string(3, '\0');
    card32(7);  // serial
    card32(static_cast<std::uint32_t>(settings.size()));
    for (const auto& [type, name, value] : settings) {
        out += static_cast<char>(type);
        out += '\0';
        // The length is written without the padding, so the reader has to work out the bytes to
        // skip by itself.
        card16(static_cast<std::uint16_t>(name.size()));
        out += name;
        pad();
        card32(1);  // last change
        if (type == 0) card32(1);
        if (type == 1) {
            card32(static_cast<std::uint32_t>(value.size()));
            out += value;
            pad();
        }
        // A colour is four 16-bit channels, eight bytes in all, and has no length in front. A
        // reader must know this size to find the next setting.
        if (type == 2) out += std::string(8, '\x7f');
    }
    return out;
}

TEST(PanelTone, TheGtkThemeNameIsReadFromXsettingsInEitherByteOrder) {
    for (const bool big : {false, true}) {
        // The theme name comes after an integer, a colour and another string, so it is found only
        // if the reader steps over each kind of value by its right size.
        const std::string property = xsettings(big, {{0, "Xft/DPI", ""}, {2, "Gtk/Color", ""},
                                                     {1, "Gtk/FontName", "Sans 10"}, {1, "Net/ThemeName", "Greybird-dark"},
                                                     {1, "Net/IconThemeName", "elementary"}});
        EXPECT_EQ(xsettings_theme_name(property), "Greybird-dark") << big;
        // The names must match as a whole: "Net/IconThemeName" also ends in "ThemeName" but names
        // the icon theme.
        EXPECT_EQ(xsettings_theme_name(xsettings(big, {{1, "Net/IconThemeName", "x"}})), std::nullopt);
        // Cut anywhere: nothing, never a read past the end.
        for (std::size_t size = 0; size < property.size(); ++size) {
            const auto name = xsettings_theme_name(std::string_view(property).substr(0, size));
            // A cut behind the theme's value may still give the name, and an earlier one must give
            // nothing. A part of the name, such as "Greybird", is never accepted.
            EXPECT_TRUE(!name || *name == "Greybird-dark") << size;
        }
    }
    EXPECT_EQ(xsettings_theme_name(""), std::nullopt);
}

TEST(DisplayAvailable, FollowsTheQtPlatformAndTheDisplay) {
    const char* saved_platform = std::getenv("QT_QPA_PLATFORM");
    const char* saved_display = std::getenv("DISPLAY");
    // Copied at once, because the setenv calls below may invalidate the memory that getenv pointed
    // to.
    const std::string platform = saved_platform ? saved_platform : "";
    const std::string display = saved_display ? saved_display : "";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The offscreen platform draws to memory, so it counts as available whatever DISPLAY says.
    EXPECT_TRUE(display_available());
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(display_available());
    ::setenv("DISPLAY", ":4242", 1);  // nothing listens there
    EXPECT_FALSE(display_available());
    ::setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    // Qt tries the platforms of this list in order. DISPLAY still names a server that does not
    // answer, so it is the offscreen entry that makes the result true.
    EXPECT_TRUE(display_available());
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    // Only whether the pointer was null is asked here. This keeps a variable that was not set
    // apart from one that was set, so that the environment is left as it was found.
    if (saved_display) {
        ::setenv("DISPLAY", display.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace
}  // namespace kestrimon::menubar
