// Whether the panel that shows the status icon is dark, learnt from what
// desktops publish: GNOME Shell's top bar (dark whatever the theme), Xfce's
// panel dark mode (xfconf, followed as it changes), the XDG desktop portal's
// colour scheme (followed through SettingChanged), the GTK theme's name
// (XSETTINGS), and last the application palette.
#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "menubar/xsettings.hpp"

namespace kestrimon::menubar {

// What each source says; nothing where it is silent.
struct ToneSources {
    bool gnome_shell = false;               // XDG_CURRENT_DESKTOP names GNOME, Unity or Pantheon
    std::optional<bool> xfce_panel_dark;    // xfce4-panel /panels/dark-mode
    std::optional<bool> portal_dark;        // color-scheme 1 (dark) or 2 (light); 0 says nothing
    std::optional<std::string> gtk_theme;   // Net/ThemeName
    bool palette_dark = false;              // the application palette's window colour
};

// The decision, most specific first: what describes the panel itself (the
// top bar of GNOME Shell, Xfce's panel switch) before what describes the
// applications (the portal, the GTK theme, Qt's palette). An Xfce panel
// with dark mode off follows the GTK theme, not the portal.
bool panel_is_dark(const ToneSources& sources);

// A GTK theme name that says it is dark ("Adwaita-dark", "Arc-Dark",
// "Yaru-dark", "Greybird-dark"…).
bool theme_name_is_dark(std::string_view name);


// Watches the sources that change at run time and calls `changed` when the
// answer may have.
class ToneWatch final : public QObject {
    Q_OBJECT

public:
    explicit ToneWatch(std::function<void()> changed);
    ToneSources sources() const;
    bool panel_is_dark() const { return menubar::panel_is_dark(sources()); }

private Q_SLOTS:
    void portal_setting_changed(const QString& group, const QString& key, const QDBusVariant& value);
    void xfconf_property_changed(const QString& channel, const QString& property, const QDBusVariant& value);

private:
    std::function<void()> changed_;
    std::optional<bool> portal_dark_;
    std::optional<bool> xfce_dark_;
};

}  // namespace kestrimon::menubar
