#include "menubar/qt_toolkit.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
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
#include "menubar/pair_window.hpp"

namespace kestrimon::menubar {
namespace {

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Menu texts are shown literally: an ampersand is not a mnemonic marker.
QString menu_text(std::string_view text) { return qstring(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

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

// Disabled lines of the menu (the status and server lines, headings) are
// information, not dead controls: where the menu is drawn by Qt they keep
// the normal text colour, a little softened. Panels that draw the menu
// themselves from D-Bus show them their own way.
void readable_when_disabled(QMenu& menu) {
    QPalette palette = QGuiApplication::palette();
    for (const QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        QColor colour = palette.color(QPalette::Active, role);
        colour.setAlphaF(0.85f);
        palette.setColor(QPalette::Disabled, role, colour);
    }
    menu.setPalette(palette);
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
        enum class Kind { item, check, separator, submenu } kind = Kind::item;
        ItemId id;
        QString text;
        bool enabled = true;
        bool checked = false;
        std::optional<char> shortcut;
        std::unique_ptr<QtMenu> submenu;
    };

    explicit QtMenu(QtToolkit& toolkit) : toolkit_(toolkit) {}

    ItemId add_item(std::string_view text, bool enabled, std::optional<char> shortcut) override {
        Entry& entry = add(Entry::Kind::item, text, enabled);
        entry.shortcut = shortcut;
        return entry.id;
    }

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

    // Fills `menu`, which is empty, with this description.
    void fill(QMenu& menu) const {
        for (const Entry& entry : entries_) {
            switch (entry.kind) {
                case Entry::Kind::separator:
                    menu.addSeparator();
                    break;
                case Entry::Kind::submenu: {
                    auto* submenu = new QMenu(entry.text, &menu);  // owned by `menu`
                    submenu->menuAction()->setEnabled(entry.enabled);
                    readable_when_disabled(*submenu);
                    entry.submenu->fill(*submenu);
                    menu.addMenu(submenu);
                    break;
                }
                case Entry::Kind::item:
                case Entry::Kind::check:
                    add_action(menu, entry);
                    break;
            }
        }
    }

private:
    Entry& add(Entry::Kind kind, std::string_view text, bool enabled) {
        Entry& entry = entries_.emplace_back();
        entry.kind = kind;
        if (kind == Entry::Kind::item || kind == Entry::Kind::check) {
            entry.id = toolkit_.next_item_id();
        }
        entry.text = menu_text(text);
        entry.enabled = enabled;
        return entry;
    }

    void add_action(QMenu& menu, const Entry& entry) const {
        QAction* action = menu.addAction(entry.text);  // owned by `menu`
        action->setObjectName(QString::fromStdString(entry.id));
        action->setEnabled(entry.enabled);
        if (entry.shortcut) {
            const auto key = static_cast<Qt::Key>(std::toupper(static_cast<unsigned char>(*entry.shortcut)));
            action->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, key)));
            action->setShortcutVisibleInContextMenu(true);
        }
        if (entry.kind == Entry::Kind::check) {
            action->setCheckable(true);
            action->setChecked(entry.checked);
        }
        // A check item's mark follows the program, not the click.
        QObject::connect(action, &QAction::triggered, action, [toolkit = &toolkit_, action, id = entry.id] {
            if (action->isCheckable()) {
                action->setChecked(!action->isChecked());
            }
            toolkit->activated(id);
        });
    }

    QtToolkit& toolkit_;
    std::vector<Entry> entries_;
};

// ---- Status item -----------------------------------------------------------

// Whether the panel showing the icon is dark. GNOME Shell's top bar (and
// Unity's, and Pantheon's) is dark whatever the applications' style;
// elsewhere the panel follows the desktop's colours, which reach us as the
// application palette.
bool panel_is_dark() {
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    for (const QString& desktop : desktops) {
        for (const char* dark : {"GNOME", "Unity", "Pantheon"}) {
            if (desktop.compare(QLatin1String(dark), Qt::CaseInsensitive) == 0) {
                return true;
            }
        }
    }
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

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
        readable_when_disabled(menu_);
        tray_.setContextMenu(&menu_);  // for the icon's whole life
        set_menu(std::move(menu));
        render();
        // A left click opens the menu as well.
        QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
                menu_.popup(QCursor::pos());
            }
        });
        tray_.show();
    }

    ~QtStatusItem() override { tray_.setContextMenu(nullptr); }

    void set_image(const Image& image) override {
        image_ = image;
        render();
    }

    void set_title(std::string_view title) override {
        const QString next = qstring(title);
        if (next != title_) {
            title_ = next;
            render();
        }
    }

    void set_menu(std::unique_ptr<Menu> menu) override {
        // Submenus are children of the menu but not owned by its actions:
        // they go by hand, after the actions that show them.
        const QList<QMenu*> submenus = menu_.findChildren<QMenu*>(Qt::FindDirectChildrenOnly);
        menu_.clear();
        qDeleteAll(submenus);
        static_cast<QtMenu&>(*menu).fill(menu_);
    }

    void set_item_text(const ItemId& item, std::string_view text) override {
        if (QAction* action = find(item)) {
            action->setText(menu_text(text));
        }
    }

    void set_item_checked(const ItemId& item, bool checked) override {
        if (QAction* action = find(item)) {
            action->setChecked(checked);
        }
    }

    QSystemTrayIcon* tray() { return &tray_; }

private:
    QAction* find(const ItemId& item) const {
        return menu_.findChild<QAction*>(QString::fromStdString(item), Qt::FindChildrenRecursively);
    }

    // One pixmap per size the image comes in, so that every panel (and
    // every screen density) gets a drawing made for its slot rather than a
    // scaled one.
    void render() {
        const bool dark = panel_is_dark();
        QIcon icon;
        icon.addPixmap(QPixmap::fromImage(status_pixmap(image_, title_, dark)));
        for (const Image& size : image_.renditions) {
            icon.addPixmap(QPixmap::fromImage(status_pixmap(size, title_, dark)));
        }
        tray_.setIcon(icon);
    }

    QSystemTrayIcon tray_;
    QMenu menu_;
    Image image_;
    QString title_;
    PaletteWatch palette_watch_{[this] {
        readable_when_disabled(menu_);
        for (QMenu* submenu : menu_.findChildren<QMenu*>()) {
            readable_when_disabled(*submenu);
        }
        render();
    }};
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

        image_ = new QLabel;
        fade_ = new QGraphicsOpacityEffect(image_);
        fade_->setOpacity(1.0);
        image_->setGraphicsEffect(fade_);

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
        mono.setPointSizeF(9);
        link_->setFont(mono);
        QPalette palette = link_->palette();
        palette.setColor(QPalette::Text, palette.color(QPalette::PlaceholderText));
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

        auto* stack = new QVBoxLayout(window_.get());
        stack->setSpacing(12);
        stack->setContentsMargins(20, 20, 20, 20);
        stack->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
        stack->addWidget(image_, 0, Qt::AlignHCenter);
        stack->addWidget(message_, 0, Qt::AlignHCenter);
        stack->addWidget(link_, 0, Qt::AlignHCenter);
        stack->addLayout(buttons);
        stack->setAlignment(buttons, Qt::AlignHCenter);

        set_image(content.qr);
        set_message(content.message);
        set_link(content.link);

        window_->adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
        }
        bring_forward();
    }

    void set_image(const Image& image) override {
        const QPixmap pixmap = to_pixmap(image, screen_ratio());
        image_->setPixmap(pixmap);
        image_->setFixedSize(pixmap.deviceIndependentSize().toSize());
    }

    void set_image_alpha(double alpha) override { fade_->setOpacity(alpha); }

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
    PairViewEvents events_;
    std::unique_ptr<PairWidget> window_ = std::make_unique<PairWidget>();
    QLabel* image_ = nullptr;
    QGraphicsOpacityEffect* fade_ = nullptr;
    QLabel* message_ = nullptr;
    QTextEdit* link_ = nullptr;
    QPushButton* copy_ = nullptr;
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
    QAbstractButton* confirm_button = nullptr;
    if (confirm) {
        QPushButton* button = box.addButton(qstring(*confirm), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(button);
        confirm_button = button;
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    box.exec();
    return confirm_button != nullptr && box.clickedButton() == confirm_button;
}

std::unique_ptr<PairView> QtToolkit::open_pair_view(const PairViewContent& content, PairViewEvents events) {
    return std::make_unique<QtPairView>(content, std::move(events));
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

}  // namespace kestrimon::menubar
