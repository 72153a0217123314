/*
 * Gathers hints about how dark the desktop's panel is and settles them into one answer. ToneWatch
 * asks the portal and Xfconf once over D-Bus when it is built, then keeps those two answers
 * current from their change signals. The desktop's name, the GTK theme and the palette are read
 * afresh each time sources() is called. panel_is_dark then takes the sources in a fixed order,
 * where an empty optional means the source had nothing to say and the next one is tried.
 */
#include "menubar/tone.hpp"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kestrimon::menubar {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kXfconf = QStringLiteral("org.xfce.Xfconf");
const QString kXfconfPath = QStringLiteral("/org/xfce/Xfconf");
const QString kPanelChannel = QStringLiteral("xfce4-panel");
const QString kDarkMode = QStringLiteral("/panels/dark-mode");

// A service that does not answer soon is taken as silent.
constexpr int kCallTimeout = 1000;

// XDG_CURRENT_DESKTOP is a colon-separated list, so "ubuntu:GNOME" matches "GNOME". Whole entries
// are compared, ignoring case; an unset variable matches nothing.
bool desktop_is(std::initializer_list<const char*> names) {
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    for (const QString& desktop : desktops) {
        for (const char* name : names) {
            if (desktop.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Variants arrive wrapped once or twice (the portal's Read wraps its value).
QVariant unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    return value;
}

// A value that is not a number, or a number other than 1 and 2, gives nothing rather than "light",
// so that panel_is_dark goes on to its next source.
std::optional<bool> scheme_dark(const QVariant& value) {
    bool ok = false;
    const uint scheme = unwrap(value).toUInt(&ok);
    if (!ok || (scheme != 1 && scheme != 2)) {
        return std::nullopt;
    }
    return scheme == 1;
}

// Gives the reply's first argument, possibly still wrapped in a variant. No bus, an error, a
// timeout and an empty reply all come back as nothing, so callers need only one check.
std::optional<QVariant> call(const QString& service, const QString& path, const QString& interface,
                             const QString& method, const QVariantList& arguments) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // This blocks the calling thread for up to kCallTimeout milliseconds; read_portal may wait
    // that long twice, once for each method it tries.
    const QDBusMessage reply = bus.call(message, QDBus::Block, kCallTimeout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply.arguments().front();
}

// Asks the bus daemon who is there, which does not start the service, whereas a method call to an
// absent one could.
bool registered(const QString& service) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() != nullptr && bus.interface()->isServiceRegistered(service).value();
}

std::optional<bool> read_portal() {
    if (!registered(kPortal)) {
        return std::nullopt;  // not started here just to ask
    }
    std::optional<QVariant> value =
        call(kPortal, kPortalPath, kPortalSettings, QStringLiteral("ReadOne"), {kAppearance, kColorScheme});
    if (!value) {  // portals before version 2
        value = call(kPortal, kPortalPath, kPortalSettings, QStringLiteral("Read"), {kAppearance, kColorScheme});
    }
    return value ? scheme_dark(*value) : std::nullopt;
}

// An empty answer and false differ here: false means the panel's switch is off and sends
// panel_is_dark to the GTK theme, while empty lets the portal be asked first.
std::optional<bool> read_xfce_panel() {
    // Asking would start xfconfd through D-Bus activation: only on Xfce.
    if (!registered(kXfconf) && !desktop_is({"XFCE"})) {
        return std::nullopt;
    }
    const std::optional<QVariant> value =
        call(kXfconf, kXfconfPath, kXfconf, QStringLiteral("GetProperty"), {kPanelChannel, kDarkMode});
    if (!value) {
        return std::nullopt;
    }
    return unwrap(*value).toBool();
}

// The XSETTINGS manager's property on the default screen, or nothing.
std::optional<std::string> read_xsettings_property() {
    int screen_number = 0;
    // A connection of its own, closed on every return path. xcb_connect returns an object even
    // when it fails, so the error check has to come before any request.
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(nullptr, &screen_number), xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) {
        return std::nullopt;
    }
    auto atom = [&](const std::string& name) -> xcb_atom_t {
        const std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> reply(
            xcb_intern_atom_reply(connection.get(),
                                  xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(name.size()),
                                                  name.c_str()),
                                  nullptr),
            std::free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    };
    // The manager for screen N owns the selection _XSETTINGS_SN, so on screen 0 the name is
    // "_XSETTINGS_S0". The owner's window carries the settings property.
    const xcb_atom_t selection = atom("_XSETTINGS_S" + std::to_string(screen_number));
    const xcb_atom_t settings = atom("_XSETTINGS_SETTINGS");
    if (selection == XCB_ATOM_NONE || settings == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const std::unique_ptr<xcb_get_selection_owner_reply_t, void (*)(void*)> owner(
        xcb_get_selection_owner_reply(connection.get(), xcb_get_selection_owner(connection.get(), selection), nullptr),
        std::free);
    if (!owner || owner->owner == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    // The length is counted in 32-bit units, so at most 256 KiB is read. The 0 after the
    // connection leaves the property in place for other clients.
    const std::unique_ptr<xcb_get_property_reply_t, void (*)(void*)> property(
        xcb_get_property_reply(connection.get(),
                               xcb_get_property(connection.get(), 0, owner->owner, settings, settings, 0, 1 << 16),
                               nullptr),
        std::free);
    // A missing property is reported with format 0. Only format 8, plain bytes, can be handed to
    // xsettings_theme_name, which works out the byte order itself.
    if (!property || property->format != 8) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(xcb_get_property_value(property.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
}

}  // namespace

bool theme_name_is_dark(std::string_view name) {
    std::string lower(name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII names.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("dark") != std::string::npos;
}

bool panel_is_dark(const ToneSources& sources) {
    if (sources.gnome_shell) {
        return true;
    }
    // Xfce's panel is dark when its switch says so, and otherwise draws
    // itself in the GTK theme, whatever the portal tells applications.
    if (sources.xfce_panel_dark) {
        if (*sources.xfce_panel_dark) {
            return true;
        }
        // With the switch off and the theme "Greybird-dark" the panel counts as dark, even if
        // portal_dark is false. Without a theme name the palette decides.
        return sources.gtk_theme ? theme_name_is_dark(*sources.gtk_theme) : sources.palette_dark;
    }
    if (sources.portal_dark) {
        return *sources.portal_dark;
    }
    if (sources.gtk_theme) {
        return theme_name_is_dark(*sources.gtk_theme);
    }
    return sources.palette_dark;
}

// `changed` is called without a check for emptiness, so it must hold a function. It is not called
// for the values read here.
ToneWatch::ToneWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    portal_dark_ = read_portal();
    xfce_dark_ = read_xfce_panel();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The empty service name accepts the signal from any sender, so a portal that starts later
        // is heard too. SLOT matches by text at run time: if a slot is renamed or its parameters
        // change, this line still compiles but the connection fails.
        bus.connect(QString(), kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), this,
                    SLOT(portal_setting_changed(QString, QString, QDBusVariant)));
        bus.connect(QString(), kXfconfPath, kXfconf, QStringLiteral("PropertyChanged"), this,
                    SLOT(xfconf_property_changed(QString, QString, QDBusVariant)));
    }
}

ToneSources ToneWatch::sources() const {
    ToneSources sources;
    sources.gnome_shell = desktop_is({"GNOME", "Unity", "Pantheon"});
    sources.xfce_panel_dark = xfce_dark_;
    sources.portal_dark = portal_dark_;
    // The X server is asked only when Qt itself runs on xcb; on other platforms gtk_theme stays
    // empty. Each call opens a new connection and waits for its replies.
    if (qGuiApp != nullptr && QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (const std::optional<std::string> property = read_xsettings_property()) {
            sources.gtk_theme = xsettings_theme_name(*property);
        }
    }
    // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
    sources.palette_dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    return sources;
}

// The signal covers all the portal's settings, hence the filter. A scheme of 0 clears the stored
// answer, so the decision falls to later sources. The value is stored before changed_ runs, so
// that a callback reading sources() sees the new one.
void ToneWatch::portal_setting_changed(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group == kAppearance && key == kColorScheme) {
        portal_dark_ = scheme_dark(value.variant());
        changed_();
    }
}

void ToneWatch::xfconf_property_changed(const QString& channel, const QString& property, const QDBusVariant& value) {
    if (channel == kPanelChannel && property == kDarkMode) {
        xfce_dark_ = unwrap(value.variant()).toBool();
        changed_();
    }
}

}  // namespace kestrimon::menubar
