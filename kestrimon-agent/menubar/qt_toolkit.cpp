#include "menubar/qt_toolkit.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QFontDatabase>
#include <QFile>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTextLayout>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cctype>
#include <cmath>

#include "login/login.hpp"
#include "menubar/mark.hpp"
#include "menubar/menubar.hpp"
#include "menubar/pair_window.hpp"
#include "menubar/tone.hpp"

namespace kestrimon::menubar {
namespace {

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// How a menu text is written for the one who draws the menu, so that it
// shows literally: Qt reads an ampersand as a mnemonic marker, and a panel
// drawing it from com.canonical.dbusmenu reads an underscore as one too
// (Qt passes underscores through to it unchanged).
enum class Drawn { by_qt, over_dbus };

QString menu_text(std::string_view text, Drawn drawn = Drawn::by_qt) {
    QString out = qstring(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
    if (drawn == Drawn::over_dbus) {
        out.replace(QLatin1Char('_'), QStringLiteral("__"));
    }
    return out;
}

// Whether Qt shows the tray icon as a StatusNotifier item, whose menu the
// panel draws from D-Bus; Qt makes the same check once, at start.
bool tray_over_dbus() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() != nullptr &&
           bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

QImage to_qimage(const Image& image) {
    return QImage(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                  static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
        .copy();
}

// `image` at its intended size in points, rendered for the screen's density.
QPixmap to_pixmap(const Image& image, qreal screen_ratio) {
    QImage pixels = to_qimage(image);
    const qreal ratio = std::max<unsigned>(image.pixel_ratio, 1);
    if (screen_ratio < ratio) {
        const QSize size(static_cast<int>(std::lround(image.width / ratio * screen_ratio)),
                         static_cast<int>(std::lround(image.height / ratio * screen_ratio)));
        pixels = pixels.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPixmap pixmap = QPixmap::fromImage(pixels);
        pixmap.setDevicePixelRatio(screen_ratio);
        return pixmap;
    }
    QPixmap pixmap = QPixmap::fromImage(pixels);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// The palette of a menu Qt draws from the status icon: the application's,
// or, when the panel is dark and Qt's palette is not (Qt reads neither the
// GTK theme nor the panel's switch), a dark one, so that the left-click menu
// matches the one the panel draws.
// Disabled lines of the menu (the status and server lines, headings) are
// information, not dead controls: they keep the normal text colour, a little
// softened. Panels that draw the menu themselves from D-Bus show them their
// own way.
QPalette menu_palette(bool dark) {
    QPalette palette = QGuiApplication::palette();
    if (dark && palette.color(QPalette::Window).lightness() >= 128) {
        const QColor window(0x2d, 0x2d, 0x2d);
        const QColor text(0xf2, 0xf2, 0xf2);
        palette = QPalette(window);  // Qt derives the shades from the window colour
        for (const QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
            palette.setColor(QPalette::Active, role, text);
            palette.setColor(QPalette::Inactive, role, text);
        }
        palette.setColor(QPalette::Base, QColor(0x24, 0x24, 0x24));
        palette.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
        palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    }
    for (const QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        QColor colour = palette.color(QPalette::Active, role);
        colour.setAlphaF(0.85f);
        palette.setColor(QPalette::Disabled, role, colour);
    }
    return palette;
}


qreal screen_ratio() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->devicePixelRatio() : 1.0;
}

// ---- Menus ----------------------------------------------------------------

// A menu under construction is only a description: the status item keeps
// one QMenu for its whole life and rebuilds its contents from each new
// description. Panels that show the menu through D-Bus (StatusNotifier hosts
// reading com.canonical.dbusmenu) hold on to the menu object they were given
// first; changing that object in place makes Qt announce the new layout to
// them, where a new object would leave them showing, and clicking, the old.
class QtMenu final : public Menu {
public:
    struct Entry {
        enum class Kind { item, check, heading, separator, submenu } kind = Kind::item;
        ItemId id;
        std::string text;
        bool enabled = true;
        bool checked = false;
        std::unique_ptr<QtMenu> submenu;
    };

    explicit QtMenu(QtToolkit& toolkit) : toolkit_(toolkit) {}

    // A key equivalent does nothing in a tray menu, which has no window to
    // take keys: it is neither set nor shown there. The main window has its
    // own.
    ItemId add_item(std::string_view text, bool enabled, std::optional<char> /*shortcut*/) override {
        return add(Entry::Kind::item, text, enabled).id;
    }

    ItemId add_heading(std::string_view text) override { return add(Entry::Kind::heading, text, false).id; }

    ItemId add_check(std::string_view text, bool enabled, bool checked) override {
        Entry& entry = add(Entry::Kind::check, text, enabled);
        entry.checked = checked;
        return entry.id;
    }

    void add_separator() override { add(Entry::Kind::separator, "", false); }

    Menu& add_submenu(std::string_view title, bool enabled) override {
        Entry& entry = add(Entry::Kind::submenu, title, enabled);
        entry.submenu = std::make_unique<QtMenu>(toolkit_);
        return *entry.submenu;
    }

    // Brings `menu` to this description, written for whoever draws it, by
    // changing it in place: a row whose kind and text are already there, in
    // the same order, keeps its action (and so its D-Bus item id), and only
    // the rows that changed come or go. A panel showing the menu while the
    // device list changes then sees a row appear or vanish, not a new menu
    // under the pointer whose old ids no longer answer.
    void update(QMenu& menu, Drawn drawn) const {
        const QList<QAction*> old = menu.actions();
        qsizetype next = 0;  // the first old row neither kept nor dropped yet
        for (const Entry& entry : entries_) {
            const QString text = menu_text(entry.text, drawn);
            qsizetype match = next;
            while (match < old.size() && !(kind_of(*old[match]) == entry.kind && old[match]->text() == text)) {
                ++match;
            }
            // A row nowhere in the old menu takes the place of the next old
            // one of its kind: a status line whose level changed keeps its id.
            if (match == old.size() && next < old.size() && kind_of(*old[next]) == entry.kind) match = next;
            if (match == old.size()) {
                insert(menu, next < old.size() ? old[next] : nullptr, entry, text, drawn);
                continue;
            }
            for (qsizetype i = next; i < match; ++i) drop(*old[i]);
            next = match + 1;
            refresh(*old[match], entry, text, drawn);
        }
        for (qsizetype i = next; i < old.size(); ++i) drop(*old[i]);
    }

private:
    static constexpr const char* kKindProperty = "kestrimonRow";

    static Entry::Kind kind_of(const QAction& action) {
        return static_cast<Entry::Kind>(action.property(kKindProperty).toInt());
    }

    Entry& add(Entry::Kind kind, std::string_view text, bool enabled) {
        Entry& entry = entries_.emplace_back();
        entry.kind = kind;
        if (kind != Entry::Kind::separator && kind != Entry::Kind::submenu) {
            entry.id = toolkit_.next_item_id();
        }
        entry.text = std::string(text);
        entry.enabled = enabled;
        return entry;
    }

    // A new row for `entry`, before `before` (at the end when null).
    void insert(QMenu& menu, QAction* before, const Entry& entry, const QString& text, Drawn drawn) const {
        QAction* action = nullptr;
        if (entry.kind == Entry::Kind::submenu) {
            auto* submenu = new QMenu(text, &menu);  // owned by `menu`; its action by the submenu
            submenu->setPalette(menu.palette());
            action = menu.insertMenu(before, submenu);
        } else {
            action = new QAction(text, &menu);  // owned by `menu`
            if (entry.kind == Entry::Kind::separator) {
                action->setSeparator(true);
            } else {
                // A click stands for the item the row shows at that moment:
                // a kept row takes its id from each new description.
                QObject::connect(action, &QAction::triggered, action, [toolkit = &toolkit_, action] {
                    if (action->isCheckable()) {
                        action->setChecked(!action->isChecked());  // the mark follows the program, not the click
                    }
                    toolkit->activated(action->objectName().toStdString());
                });
            }
            menu.insertAction(before, action);
        }
        action->setProperty(kKindProperty, static_cast<int>(entry.kind));
        if (entry.kind == Entry::Kind::heading) {
            // Bold and a little smaller, so that it reads as the title of
            // what follows rather than as a greyed-out command.
            QFont font = menu.font();
            font.setBold(true);
            font.setPointSizeF(font.pointSizeF() * 0.9);
            action->setFont(font);
        }
        refresh(*action, entry, text, drawn);
    }

    static void refresh(QAction& action, const Entry& entry, const QString& text, Drawn drawn) {
        if (action.text() != text) action.setText(text);
        action.setEnabled(entry.enabled);
        if (entry.kind == Entry::Kind::submenu) {
            entry.submenu->update(*action.menu(), drawn);
            return;
        }
        action.setObjectName(QString::fromStdString(entry.id));
        if (entry.kind == Entry::Kind::check) {
            action.setCheckable(true);
            action.setChecked(entry.checked);
        }
    }

    static void drop(QAction& action) {
        if (QMenu* submenu = action.menu()) {
            delete submenu;  // its action goes with it
        } else {
            delete &action;
        }
    }

    QtToolkit& toolkit_;
    std::vector<Entry> entries_;
};

// ---- Status item -----------------------------------------------------------

// `shape`'s alpha filled with `colour`.
QImage tinted(const QImage& shape, const QColor& colour) {
    QImage out = shape.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(out.rect(), colour);
    return out;
}

// One size of the status icon: the template in the panel's text colour with
// a faint halo of the opposite tone (so that a wrong guess about the panel
// still leaves an outline), and the title as a red badge in the lower right
// corner.
QImage status_pixmap(const Image& shape_image, const QString& title, bool dark) {
    const QImage shape = to_qimage(shape_image);
    const QColor ink = dark ? QColor(0xf4, 0xf4, 0xf4) : QColor(0x1c, 0x1c, 0x1c);
    const QColor halo = dark ? QColor(0, 0, 0) : QColor(0xff, 0xff, 0xff);
    // The halo is the shape grown by a pixel or so, laid down once, faintly.
    QImage grown(shape.size(), QImage::Format_ARGB32_Premultiplied);
    grown.fill(Qt::transparent);
    {
        QPainter spread(&grown);
        const QImage halo_shape = tinted(shape, halo);
        const int reach = std::max(1, shape.height() / 22);
        for (const QPoint offset : {QPoint(-reach, 0), QPoint(reach, 0), QPoint(0, -reach), QPoint(0, reach)}) {
            spread.drawImage(offset, halo_shape);
        }
    }
    QImage canvas(shape.size(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setOpacity(0.45);
    painter.drawImage(0, 0, grown);
    painter.setOpacity(1.0);
    painter.drawImage(0, 0, tinted(shape, ink));
    if (!title.isEmpty()) {
        const int size = (canvas.height() + 1) / 2;
        const QRect badge(canvas.width() - size, canvas.height() - size, size, size);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xd7, 0x3a, 0x2f));
        painter.drawEllipse(badge);
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(std::max(6, size * 4 / 5));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, title);
    }
    painter.end();
    return canvas;
}

// Our own drawings of an icon under the name of a themed one: Qt exports the
// name to StatusNotifier hosts (IconName), which load the symbolic icon
// from the theme and recolour it to the panel's text colour themselves, and
// the drawings (IconPixmap) to hosts that do not, and to XEmbed trays.
class NamedIcon final : public QIconEngine {
public:
    NamedIcon(QIcon drawn, QString name) : drawn_(std::move(drawn)), name_(std::move(name)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        drawn_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawn_.pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawn_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return drawn_.availableSizes(mode, state);
    }
    QIconEngine* clone() const override { return new NamedIcon(drawn_, name_); }
    QString iconName() override { return name_; }

private:
    QIcon drawn_;
    QString name_;
};

// Whether the hicolor theme holds the symbolic icon `name`, where hosts
// look for it. Qt itself may not read SVG icons (that is a plugin of its
// own); the host draws this one, so the file is what counts.
bool installed_symbolic(const QString& name) {
    for (const QString& folder : QIcon::themeSearchPaths()) {
        if (QFile::exists(folder + QStringLiteral("/hicolor/symbolic/apps/") + name + QStringLiteral(".svg"))) {
            return true;
        }
    }
    return false;
}

// Tells the status item when the desktop's colours change.
class PaletteWatch final : public QObject {
public:
    explicit PaletteWatch(std::function<void()> changed) : changed_(std::move(changed)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() &&
            (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
            changed_();
        }
        return false;
    }

private:
    std::function<void()> changed_;
};

class QtStatusItem final : public StatusItem {
public:
    QtStatusItem(const Image& image, std::string_view title, std::string_view tooltip, std::unique_ptr<Menu> menu)
        : image_(image), title_(qstring(title)) {
        tray_.setToolTip(qstring(tooltip));
        tray_.setContextMenu(&menu_);  // for the icon's whole life
        set_menu(std::move(menu));
        restyle();
        // A left click opens the menu as well. Qt draws that one itself
        // (also on StatusNotifier hosts), so it is a menu of its own,
        // written for Qt.
        QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
                (drawn_ == Drawn::over_dbus ? popup_ : menu_).popup(QCursor::pos());
            }
        });
        tray_.show();
    }

    ~QtStatusItem() override { tray_.setContextMenu(nullptr); }

    void set_image(const Image& image) override {
        image_ = image;
        render(tone_.panel_is_dark());
    }

    void set_title(std::string_view title) override {
        const QString next = qstring(title);
        if (next != title_) {
            title_ = next;
            render(tone_.panel_is_dark());
        }
    }

    void set_menu(std::unique_ptr<Menu> menu) override {
        const auto& description = static_cast<QtMenu&>(*menu);
        description.update(menu_, drawn_);
        if (drawn_ == Drawn::over_dbus) {
            description.update(popup_, Drawn::by_qt);
        }
    }

    void set_item_text(const ItemId& item, std::string_view text) override {
        if (QAction* action = find(menu_, item)) {
            action->setText(menu_text(text, drawn_));
        }
        if (QAction* action = find(popup_, item)) {
            action->setText(menu_text(text));
        }
    }

    void set_item_checked(const ItemId& item, bool checked) override {
        for (QMenu* menu : {&menu_, &popup_}) {
            if (QAction* action = find(*menu, item)) {
                action->setChecked(checked);
            }
        }
    }

    QSystemTrayIcon* tray() { return &tray_; }

private:
    static QAction* find(const QMenu& menu, const ItemId& item) {
        return menu.findChild<QAction*>(QString::fromStdString(item), Qt::FindChildrenRecursively);
    }

    // The icon, and the menus Qt draws, follow the panel's tone, read once.
    void restyle() {
        const bool dark = tone_.panel_is_dark();
        const QPalette palette = menu_palette(dark);
        for (QMenu* menu : {&menu_, &popup_}) {
            menu->setPalette(palette);
            for (QMenu* submenu : menu->findChildren<QMenu*>()) {
                submenu->setPalette(palette);
            }
        }
        render(dark);
    }

    // One pixmap per size the image comes in, so that every panel (and
    // every screen density) gets a drawing made for its slot rather than a
    // scaled one. `dark`: whether the panel is.
    void render(bool dark) {
        QIcon icon;
        icon.addPixmap(QPixmap::fromImage(status_pixmap(image_, title_, dark)));
        for (const Image& size : image_.renditions) {
            icon.addPixmap(QPixmap::fromImage(status_pixmap(size, title_, dark)));
        }
        // On StatusNotifier hosts, also the symbolic icon of this state, when
        // the icon theme has it (the package installs it in hicolor).
        if (drawn_ == Drawn::over_dbus) {
            const QString name =
                QString::fromStdString(symbolic_name(image_ == menubar::icon(true) ? Mark::muted : Mark::normal,
                                                     !title_.isEmpty()));
            if (installed_symbolic(name)) {
                icon = QIcon(new NamedIcon(icon, name));
            }
        }
        tray_.setIcon(icon);
    }

    const Drawn drawn_ = tray_over_dbus() ? Drawn::over_dbus : Drawn::by_qt;
    QSystemTrayIcon tray_;
    QMenu menu_;   // the context menu, exported to StatusNotifier hosts
    QMenu popup_;  // the left-click menu when menu_ is drawn by the panel
    Image image_;
    QString title_;
    ToneWatch tone_{[this] { restyle(); }};
    PaletteWatch palette_watch_{[this] { restyle(); }};
};

// ---- Pair window -----------------------------------------------------------

// A plain window that reports its closing.
class PairWidget final : public QWidget {
public:
    std::function<void()> on_close;

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && on_close) {
            on_close();
        }
    }
};

constexpr int kTextWidth = 280;

// WCAG's contrast ratio of two colours, taken as opaque.
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text that reads as secondary but stays legible: the palette's placeholder
// colour, moved towards the normal text colour until it stands 4.5:1 from
// the window (many styles' placeholder grey is nearer 3:1).
QColor secondary_text(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    const QColor full = palette.color(QPalette::WindowText);
    // The placeholder colour is often the text colour made translucent:
    // what shows is that laid over the window.
    const QColor placeholder = palette.color(QPalette::PlaceholderText);
    const float a = placeholder.alphaF();
    const QColor soft = QColor::fromRgbF(placeholder.redF() * a + window.redF() * (1 - a),
                                         placeholder.greenF() * a + window.greenF() * (1 - a),
                                         placeholder.blueF() * a + window.blueF() * (1 - a));
    for (int step = 0; step <= 20; ++step) {
        const double t = step / 20.0;
        const QColor mixed = QColor::fromRgbF(static_cast<float>(soft.redF() + (full.redF() - soft.redF()) * t),
                                              static_cast<float>(soft.greenF() + (full.greenF() - soft.greenF()) * t),
                                              static_cast<float>(soft.blueF() + (full.blueF() - soft.blueF()) * t));
        if (contrast(mixed, window) >= 4.5) {
            return mixed;
        }
    }
    return full;
}
constexpr int kAlertTextWidth = 340;

// `text` broken into lines of nearly equal length that fit `width`: as few
// lines as plain wrapping gives, but no lone word left on the last one.
QString balanced_lines(const QString& text, const QFont& font, int width) {
    auto lines_at = [&](qreal limit) {
        QTextLayout layout(text, font);
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        QStringList lines;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(limit);
            lines << text.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        return lines;
    };
    const qsizetype count = lines_at(width).size();
    if (count <= 1) {
        return text;
    }
    int low = 1;
    int high = width;  // fits in `count` lines
    while (low < high) {
        const int middle = (low + high) / 2;
        if (lines_at(middle).size() <= count) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return lines_at(high).join(QLatin1Char('\n'));
}

// The height `text` takes when balanced into `width`.
int balanced_height(const QString& text, const QFont& font, int width) {
    return QFontMetrics(font).boundingRect(QRect(0, 0, width, 10000), Qt::AlignHCenter, balanced_lines(text, font, width))
        .height();
}

class QtPairView final : public PairView {
public:
    QtPairView(const PairViewContent& content, PairViewEvents events) : events_(std::move(events)) {
        window_->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        window_->setWindowTitle(QStringLiteral("Pair iPhone"));
        window_->on_close = [this] { events_.closed(); };

        // Escape and Ctrl+W close it, as they close a dialog.
        for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
            auto* shortcut = new QShortcut(keys, window_.get());
            QObject::connect(shortcut, &QShortcut::activated, window_.get(), [this] { window_->close(); });
        }

        image_ = new QLabel;

        message_ = new QLabel;
        message_->setTextFormat(Qt::PlainText);
        message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        message_->setFixedWidth(kTextWidth);
        // Room for the longer of the two messages, so that the window keeps
        // its size when the code expires and when a new one comes.
        message_->setFixedHeight(std::max(balanced_height(qstring(instruction_text()), message_->font(), kTextWidth),
                                          balanced_height(qstring(kExpiredText), message_->font(), kTextWidth)));

        // A text view rather than a label, so that the link wraps anywhere
        // and still copies without inserted break characters.
        link_ = new QTextEdit;
        link_->setReadOnly(true);
        link_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        link_->setFocusPolicy(Qt::ClickFocus);  // no caret until the user clicks into it
        link_->setWordWrapMode(QTextOption::WrapAnywhere);
        link_->setLineWrapMode(QTextEdit::WidgetWidth);
        link_->setFrameShape(QFrame::NoFrame);
        link_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        link_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        link_->viewport()->setAutoFillBackground(false);
        link_->setFixedWidth(kTextWidth);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setStyleHint(QFont::Monospace);
        mono.setPointSizeF(9);
        link_->setFont(mono);
        QPalette palette = link_->palette();
        palette.setColor(QPalette::Text, secondary_text(palette));
        palette.setColor(QPalette::Base, Qt::transparent);
        link_->setPalette(palette);

        auto* new_code = new QPushButton(QStringLiteral("New Code"));
        copy_ = new QPushButton(QStringLiteral("Copy Link"));
        new_code->setAutoDefault(false);
        copy_->setAutoDefault(false);
        QObject::connect(new_code, &QPushButton::clicked, window_.get(), [this] { events_.new_code(); });
        QObject::connect(copy_, &QPushButton::clicked, window_.get(), [this] { events_.copy_link(); });

        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(12);
        buttons->addWidget(new_code);
        buttons->addWidget(copy_);

        content_ = new QWidget;
        auto* stack = new QVBoxLayout(content_);
        stack->setSpacing(12);
        stack->setContentsMargins(20, 20, 20, 20);
        stack->setSizeConstraint(QLayout::SetFixedSize);
        stack->addWidget(image_, 0, Qt::AlignHCenter);
        stack->addWidget(message_, 0, Qt::AlignHCenter);
        stack->addWidget(link_, 0, Qt::AlignHCenter);
        stack->addLayout(buttons);
        stack->setAlignment(buttons, Qt::AlignHCenter);

        // On a screen too short for it, the content scrolls (after the QR
        // code has shrunk as far as a phone still reads it).
        scroll_ = new QScrollArea;
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setAlignment(Qt::AlignHCenter);
        scroll_->setWidget(content_);
        auto* outer = new QVBoxLayout(window_.get());
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(scroll_);

        set_image(content.qr);
        set_message(content.message);
        set_link(content.link);
        fit();

        const QRect area = available_area();
        window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
        bring_forward();
    }

    void set_image(const Image& image) override {
        shown_ = image;
        draw_image();
    }

    void set_message(std::string_view text) override {
        message_->setText(balanced_lines(qstring(text), message_->font(), kTextWidth));
        message_->setAccessibleName(qstring(text));
    }

    void set_link(std::string_view text) override {
        link_->setPlainText(qstring(text));
        link_->document()->setTextWidth(kTextWidth);
        // The empty link of an expired code keeps the room of the last one.
        const int needed = static_cast<int>(std::ceil(link_->document()->size().height()));
        link_->setFixedHeight(std::max(needed, link_->minimumHeight()));
    }

    void set_copy_enabled(bool enabled) override { copy_->setEnabled(enabled); }

    bool is_visible() const override { return window_->isVisible(); }

    void bring_forward() override {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

    void close() override { window_->close(); }

    QWidget* window() { return window_.get(); }

private:
    // The smallest QR code, in device-independent pixels, that a phone held
    // at arm's length still reads (about 4 cm on a 96 dpi screen).
    static constexpr int kMinQrEdge = 160;
    // Room left for the title bar and frame the window manager adds.
    static constexpr int kFrameAllowance = 32;

    static QRect available_area() {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    }

    // The image at the edge fit() chose (its own size until then).
    void draw_image() {
        const qreal ratio = screen_ratio();
        QPixmap pixmap = to_pixmap(shown_, ratio);
        const int natural = pixmap.deviceIndependentSize().toSize().width();
        if (qr_edge_ > 0 && qr_edge_ < natural) {
            const int pixels = static_cast<int>(std::lround(qr_edge_ * ratio));
            pixmap = QPixmap::fromImage(to_qimage(shown_).scaled(pixels, pixels, Qt::IgnoreAspectRatio,
                                                                 Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
        }
        image_->setPixmap(pixmap);
        image_->setFixedSize(pixmap.deviceIndependentSize().toSize());
    }

    // Sizes the window to its content within the screen's free area: the QR
    // code gives up what the content is too tall by, down to kMinQrEdge;
    // what still does not fit scrolls. The size then stays for the window's
    // life, whatever the code shows.
    void fit() {
        const QRect area = available_area();
        const int room = std::max(kMinQrEdge, area.height() - kFrameAllowance);
        content_->adjustSize();
        const int natural = image_->width();
        const int excess = content_->sizeHint().height() - room;
        if (excess > 0) {
            qr_edge_ = std::max(kMinQrEdge, natural - excess);
            draw_image();
            content_->adjustSize();
        }
        const QSize wanted = content_->sizeHint();
        const bool scrolls = wanted.height() > room;
        const int width = wanted.width() + (scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0);
        window_->setFixedSize(std::min(width, area.width()), std::min(wanted.height(), room));
    }

    PairViewEvents events_;
    std::unique_ptr<PairWidget> window_ = std::make_unique<PairWidget>();
    QWidget* content_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* image_ = nullptr;
    Image shown_;
    int qr_edge_ = 0;  // the QR code's edge when it had to shrink; 0: its own size
    QLabel* message_ = nullptr;
    QTextEdit* link_ = nullptr;
    QPushButton* copy_ = nullptr;
};

// ---- Main window -----------------------------------------------------------

// A window that hides when closed and reports it.
class MainWidget final : public QWidget {
public:
    std::function<void()> on_close;

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        hide();
        if (on_close) {
            on_close();
        }
    }
};

QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.1);
    label->setFont(font);
    label->setAccessibleName(text);
    return label;
}

QLabel* plain_label(const QString& text = {}) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// "Kestrimon": the menu's contents as a window. Sound (status line, output
// list, volume slider, mute switch), where the server listens, the paired
// iPhones with "Revoke…", "Pair iPhone…", "Launch at Login" and quit.
class QtMainView final : public MainView {
public:
    explicit QtMainView(MainViewEvents events) : events_(std::move(events)) {
        window_->setWindowTitle(QStringLiteral("Kestrimon"));
        window_->setWindowIcon(application_icon());
        window_->on_close = [this] { events_.closed(); };
        for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
            auto* shortcut = new QShortcut(keys, window_.get());
            QObject::connect(shortcut, &QShortcut::activated, window_.get(), [this] { window_->close(); });
        }
        auto* quit_keys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window_.get());
        QObject::connect(quit_keys, &QShortcut::activated, window_.get(), [this] { events_.quit(); });

        auto* stack = new QVBoxLayout(window_.get());
        stack->setContentsMargins(20, 20, 20, 20);
        stack->setSpacing(10);

        stack->addWidget(heading(QStringLiteral("Sound")));
        status_ = plain_label();
        status_->setObjectName(QStringLiteral("status"));
        stack->addWidget(status_);
        outputs_ = new QComboBox;
        outputs_->setAccessibleName(QStringLiteral("Output"));
        QObject::connect(outputs_, &QComboBox::activated, window_.get(), [this](int index) {
            const QString uid = outputs_->itemData(index).toString();
            if (!uid.isEmpty() && uid.toStdString() != current_output_) {
                events_.select_output(uid.toStdString());
            }
        });
        stack->addWidget(outputs_);
        auto* volume_row = new QHBoxLayout;
        volume_ = new QSlider(Qt::Horizontal);
        volume_->setRange(0, 100);
        volume_->setAccessibleName(QStringLiteral("Volume"));
        QObject::connect(volume_, &QSlider::valueChanged, window_.get(), [this](int value) {
            if (!updating_) {
                events_.set_volume(static_cast<float>(value) / 100.0f);
            }
        });
        mute_ = new QCheckBox(QStringLiteral("Mute"));
        QObject::connect(mute_, &QCheckBox::toggled, window_.get(), [this](bool on) {
            if (!updating_) {
                events_.set_muted(on);
            }
        });
        volume_row->addWidget(volume_, 1);
        volume_row->addWidget(mute_);
        stack->addLayout(volume_row);
        server_ = plain_label();
        server_->setObjectName(QStringLiteral("server"));
        server_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        stack->addWidget(server_);

        stack->addSpacing(8);
        stack->addWidget(heading(QStringLiteral("Paired iPhones")));
        devices_ = new QVBoxLayout;
        devices_->setSpacing(6);
        stack->addLayout(devices_);
        auto* pair = new QPushButton(QString::fromUtf8("Pair iPhone\u2026"));
        pair->setAutoDefault(false);
        QObject::connect(pair, &QPushButton::clicked, window_.get(), [this] { events_.pair(); });
        stack->addWidget(pair, 0, Qt::AlignLeft);

        stack->addSpacing(8);
        login_ = new QCheckBox(QStringLiteral("Launch at Login"));
        QObject::connect(login_, &QCheckBox::clicked, window_.get(), [this] {
            // The mark follows the program, not the click.
            login_->setChecked(!login_->isChecked());
            events_.toggle_login();
        });
        stack->addWidget(login_);
        stack->addStretch(1);
        auto* quit = new QPushButton(QStringLiteral("Quit Kestrimon"));
        quit->setAutoDefault(false);
        quit->setToolTip(QStringLiteral("Ctrl+Q"));
        QObject::connect(quit, &QPushButton::clicked, window_.get(), [this] { events_.quit(); });
        stack->addWidget(quit, 0, Qt::AlignRight);
        window_->setMinimumWidth(380);
    }

    void show(const MainViewContent& content) override {
        update(content);
        window_->adjustSize();
        if (!window_->isVisible()) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
            }
        }
        bring_forward();
    }

    void update(const MainViewContent& content) override {
        updating_ = true;
        status_->setText(qstring(content.status));
        outputs_->clear();
        for (const MainViewOutput& output : content.outputs) {
            outputs_->addItem(qstring(output.name), qstring(output.uid));
        }
        current_output_ = content.current_output;
        outputs_->setCurrentIndex(outputs_->findData(qstring(content.current_output)));
        outputs_->setEnabled(content.outputs.size() > 1);
        volume_->setEnabled(content.volume.has_value());
        if (content.volume && !volume_->isSliderDown()) {
            volume_->setValue(static_cast<int>(std::lround(*content.volume * 100.0f)));
        }
        mute_->setEnabled(content.muted.has_value());
        mute_->setChecked(content.muted.value_or(false));
        server_->setText(qstring(content.server));
        login_->setEnabled(content.login_available);
        login_->setChecked(content.login_enabled);
        if (!devices_shown_ || content.devices != *devices_shown_) {
            show_devices(content.devices);
        }
        updating_ = false;
    }

    bool is_visible() const override { return window_->isVisible(); }

    void bring_forward() override {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

    QWidget* window() { return window_.get(); }

private:
    void show_devices(const std::vector<MainViewDevice>& devices) {
        while (QLayoutItem* item = devices_->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->deleteLater();
            }
            delete item;
        }
        if (devices.empty()) {
            devices_->addWidget(plain_label(QStringLiteral("No paired iPhones")));
        }
        for (const MainViewDevice& device : devices) {
            auto* row = new QWidget;
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* name = plain_label(qstring(elide_middle(device.name)));
            name->setToolTip(qstring(device.name));
            name->setAccessibleName(qstring(device.name));
            auto* date = plain_label(qstring(device.paired));
            date->setForegroundRole(QPalette::PlaceholderText);
            QPalette palette = date->palette();
            palette.setColor(QPalette::WindowText, secondary_text(palette));
            date->setPalette(palette);
            auto* revoke = new QPushButton(QString::fromUtf8("Revoke\u2026"));
            revoke->setAutoDefault(false);
            revoke->setAccessibleName(QString::fromUtf8("Revoke \u201c%1\u201d").arg(qstring(device.name)));
            QObject::connect(revoke, &QPushButton::clicked, window_.get(),
                             [this, id = device.id, text = device.name] { events_.revoke(id, text); });
            line->addWidget(name, 1);
            line->addWidget(date);
            line->addWidget(revoke);
            devices_->addWidget(row);
        }
        devices_shown_ = devices;
    }

    MainViewEvents events_;
    std::unique_ptr<MainWidget> window_ = std::make_unique<MainWidget>();
    QLabel* status_ = nullptr;
    QComboBox* outputs_ = nullptr;
    QSlider* volume_ = nullptr;
    QCheckBox* mute_ = nullptr;
    QLabel* server_ = nullptr;
    QVBoxLayout* devices_ = nullptr;
    QCheckBox* login_ = nullptr;
    std::optional<std::vector<MainViewDevice>> devices_shown_;  // none until the first update
    std::string current_output_;
    bool updating_ = false;  // set while the program, not the person, moves the controls
};

}  // namespace

// ---- Toolkit ---------------------------------------------------------------

QIcon application_icon() {
    QIcon drawn;
    for (const unsigned size : {16u, 22u, 24u, 32u, 48u, 64u, 128u}) {
        drawn.addPixmap(QPixmap::fromImage(to_qimage(draw_app_icon(size))));
    }
    return QIcon::fromTheme(QString::fromUtf8(login::kApplicationId.data(),
                                              static_cast<qsizetype>(login::kApplicationId.size())),
                            drawn);
}

QtToolkit::QtToolkit() {
    // The pair window and the alerts show it in their title bars.
    QApplication::setWindowIcon(application_icon());
}
QtToolkit::~QtToolkit() = default;

bool QtToolkit::is_main_thread() const { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

std::unique_ptr<Menu> QtToolkit::create_menu() { return std::make_unique<QtMenu>(*this); }

std::unique_ptr<StatusItem> QtToolkit::create_status_item(const Image& image, std::string_view title,
                                                          std::string_view tooltip, std::unique_ptr<Menu> menu) {
    return std::make_unique<QtStatusItem>(image, title, tooltip, std::move(menu));
}

void QtToolkit::set_activation_handler(std::function<void(const ItemId&)> handler) { handler_ = std::move(handler); }

void QtToolkit::activated(const ItemId& item) const {
    if (handler_) {
        handler_(item);
    }
}

// A tray application has no window of its own to raise: the window or alert
// being shown raises itself.
void QtToolkit::activate_application() {}

// Laid out like a desktop alert: the application icon, the message as a
// bold heading, the informative text below it, both plain text at a width
// that reads as sentences.
bool QtToolkit::alert(std::string_view message, std::string_view informative,
                      std::optional<std::string_view> confirm) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Kestrimon"));
    box.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    box.setTextFormat(Qt::PlainText);
    box.setText(qstring(message));
    box.setInformativeText(qstring(informative));
    if (auto* heading = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = heading->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 1.15);
        heading->setFont(font);
        heading->setMinimumWidth(kAlertTextWidth);
        heading->setWordWrap(true);
    }
    if (auto* text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        text->setTextFormat(Qt::PlainText);
        text->setMinimumWidth(kAlertTextWidth);
        text->setWordWrap(true);
    }
    // Plain text buttons, all alike: no stock icons, no mnemonic marks.
    QAbstractButton* confirm_button = nullptr;
    if (confirm) {
        QPushButton* button = box.addButton(qstring(*confirm).replace(QLatin1Char('&'), QStringLiteral("&&")),
                                            QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(button);
        box.setEscapeButton(box.buttons().last());
        confirm_button = button;
    } else {
        box.setDefaultButton(box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole));
    }
    for (QAbstractButton* button : box.buttons()) {
        button->setIcon(QIcon());
    }
    box.exec();
    return confirm_button != nullptr && box.clickedButton() == confirm_button;
}

std::unique_ptr<PairView> QtToolkit::open_pair_view(const PairViewContent& content, PairViewEvents events) {
    return std::make_unique<QtPairView>(content, std::move(events));
}

std::unique_ptr<MainView> QtToolkit::create_main_view(MainViewEvents events) {
    return std::make_unique<QtMainView>(std::move(events));
}

bool QtToolkit::tray_available() const { return tray_probe_ ? tray_probe_() : QSystemTrayIcon::isSystemTrayAvailable(); }

// org.freedesktop.Notifications, as every desktop's notification service
// (and GNOME Shell, and xfce4-notifyd, and dunst) offers it.
bool QtToolkit::notify(std::string_view summary, std::string_view body) {
    const QString application = qstring(login::kApplicationId);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), application);
    call << QStringLiteral("Kestrimon") << 0u << application << qstring(summary) << qstring(body) << QStringList()
         << hints << -1;
    // A notification service that does not answer soon is taken as none.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void QtToolkit::set_clipboard_text(std::string_view text) {
    QGuiApplication::clipboard()->setText(qstring(text), QClipboard::Clipboard);
}

void QtToolkit::post(Task task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void QtToolkit::post_after(std::chrono::nanoseconds delay, Task task) {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay);
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, QCoreApplication::instance(), std::move(task));
}

std::chrono::steady_clock::time_point QtToolkit::now() const { return std::chrono::steady_clock::now(); }

int QtToolkit::run() { return QApplication::exec(); }

void QtToolkit::quit() { QCoreApplication::quit(); }

QSystemTrayIcon* QtToolkit::tray_of(StatusItem& item) { return static_cast<QtStatusItem&>(item).tray(); }

QWidget* QtToolkit::window_of(PairView& view) { return static_cast<QtPairView&>(view).window(); }

QWidget* QtToolkit::window_of(MainView& view) { return static_cast<QtMainView&>(view).window(); }

}  // namespace kestrimon::menubar
