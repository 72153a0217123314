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
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cctype>
#include <cmath>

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

qreal screen_ratio() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->devicePixelRatio() : 1.0;
}

// ---- Menus -----------------------------------------------------------------

class QtMenu final : public Menu {
public:
    // A top-level menu, owned here.
    explicit QtMenu(QtToolkit& toolkit) : toolkit_(toolkit), owned_(std::make_unique<QMenu>()), menu_(owned_.get()) {}
    // A submenu, owned by its parent menu widget.
    QtMenu(QtToolkit& toolkit, QMenu* submenu) : toolkit_(toolkit), menu_(submenu) {}

    ItemId add_item(std::string_view text, bool enabled, std::optional<char> shortcut) override {
        QAction* action = add_action(text, enabled);
        if (shortcut) {
            const auto key = static_cast<Qt::Key>(std::toupper(static_cast<unsigned char>(*shortcut)));
            action->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, key)));
            action->setShortcutVisibleInContextMenu(true);
        }
        return action->objectName().toStdString();
    }

    ItemId add_check(std::string_view text, bool enabled, bool checked) override {
        QAction* action = add_action(text, enabled);
        action->setCheckable(true);
        action->setChecked(checked);
        return action->objectName().toStdString();
    }

    void add_separator() override { menu_->addSeparator(); }

    Menu& add_submenu(std::string_view title, bool enabled) override {
        auto* submenu = new QMenu(menu_text(title), menu_);  // owned by menu_
        submenu->menuAction()->setEnabled(enabled);
        menu_->addMenu(submenu);
        submenus_.push_back(std::make_unique<QtMenu>(toolkit_, submenu));
        return *submenus_.back();
    }

    QMenu* widget() const { return menu_; }

    QAction* find(const ItemId& item) const {
        return menu_->findChild<QAction*>(QString::fromStdString(item), Qt::FindChildrenRecursively);
    }

private:
    QAction* add_action(std::string_view text, bool enabled) {
        QAction* action = menu_->addAction(menu_text(text));  // owned by menu_
        const ItemId id = toolkit_.next_item_id();
        action->setObjectName(QString::fromStdString(id));
        action->setEnabled(enabled);
        // A check item's mark follows the program, not the click.
        QObject::connect(action, &QAction::triggered, action, [toolkit = &toolkit_, action, id] {
            if (action->isCheckable()) {
                action->setChecked(!action->isChecked());
            }
            toolkit->activated(id);
        });
        return action;
    }

    QtToolkit& toolkit_;
    std::unique_ptr<QMenu> owned_;
    QMenu* menu_;
    std::vector<std::unique_ptr<QtMenu>> submenus_;
};

// ---- Status item -----------------------------------------------------------

class QtStatusItem final : public StatusItem {
public:
    QtStatusItem(const Image& image, std::string_view title, std::string_view tooltip, std::unique_ptr<Menu> menu)
        : image_(image), title_(qstring(title)) {
        tray_.setToolTip(qstring(tooltip));
        set_menu(std::move(menu));
        render();
        // A left click opens the menu as well.
        QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && tray_.contextMenu() != nullptr) {
                tray_.contextMenu()->popup(QCursor::pos());
            }
        });
        tray_.show();
    }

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
        std::unique_ptr<QtMenu> next(static_cast<QtMenu*>(menu.release()));
        tray_.setContextMenu(next->widget());
        menu_ = std::move(next);  // the old menu goes now
    }

    void set_item_text(const ItemId& item, std::string_view text) override {
        if (QAction* action = menu_->find(item)) {
            action->setText(menu_text(text));
        }
    }

    void set_item_checked(const ItemId& item, bool checked) override {
        if (QAction* action = menu_->find(item)) {
            action->setChecked(checked);
        }
    }

    QSystemTrayIcon* tray() { return &tray_; }

private:
    // The template image in the theme's text colour with a thin halo of its
    // window colour, so it reads on light and dark panels alike; the title
    // as a badge in the lower right corner.
    void render() {
        const QImage shape = to_qimage(image_);
        const QPalette palette = QGuiApplication::palette();
        auto tinted = [&](const QColor& colour) {
            QImage out = shape.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&out);
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(out.rect(), colour);
            return out;
        };
        QImage canvas(shape.size(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        {
            QPainter painter(&canvas);
            QColor halo = palette.color(QPalette::Window);
            halo.setAlphaF(0.6f);
            const QImage halo_shape = tinted(halo);
            for (const QPoint offset : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1)}) {
                painter.drawImage(offset, halo_shape);
            }
            painter.drawImage(0, 0, tinted(palette.color(QPalette::WindowText)));
            if (!title_.isEmpty()) {
                const int size = canvas.height() / 2;
                const QRect badge(canvas.width() - size, canvas.height() - size, size, size);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.setPen(Qt::NoPen);
                painter.setBrush(QColor(0xd7, 0x3a, 0x2f));
                painter.drawEllipse(badge);
                QFont font = painter.font();
                font.setBold(true);
                font.setPixelSize(size * 3 / 4);
                painter.setFont(font);
                painter.setPen(Qt::white);
                painter.drawText(badge, Qt::AlignCenter, title_);
            }
        }
        QPixmap pixmap = QPixmap::fromImage(canvas);
        pixmap.setDevicePixelRatio(std::max<unsigned>(image_.pixel_ratio, 1));
        tray_.setIcon(QIcon(pixmap));
    }

    QSystemTrayIcon tray_;
    std::unique_ptr<QtMenu> menu_;
    Image image_;
    QString title_;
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
        message_->setWordWrap(true);
        message_->setAlignment(Qt::AlignCenter);
        message_->setFixedWidth(kTextWidth);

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

    void set_message(std::string_view text) override { message_->setText(qstring(text)); }

    void set_link(std::string_view text) override {
        link_->setPlainText(qstring(text));
        link_->document()->setTextWidth(kTextWidth);
        link_->setFixedHeight(static_cast<int>(std::ceil(link_->document()->size().height())));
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

QtToolkit::QtToolkit() = default;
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

bool QtToolkit::alert(std::string_view message, std::string_view informative,
                      std::optional<std::string_view> confirm) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Kestrimon"));
    box.setText(qstring(message));
    box.setInformativeText(qstring(informative));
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

QMenu* QtToolkit::widget_of(Menu& menu) { return static_cast<QtMenu&>(menu).widget(); }

QSystemTrayIcon* QtToolkit::tray_of(StatusItem& item) { return static_cast<QtStatusItem&>(item).tray(); }

QWidget* QtToolkit::window_of(PairView& view) { return static_cast<QtPairView&>(view).window(); }

}  // namespace kestrimon::menubar
