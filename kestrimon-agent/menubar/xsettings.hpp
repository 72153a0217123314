// The XSETTINGS property (freedesktop's "XSETTINGS" specification, as
// xfsettingsd, gnome-settings-daemon and others publish it on the X
// server): only what the tray needs of it, the GTK theme's name. The bytes
// come from another client; nothing is read beyond them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrimon::menubar {

// Reads Net/ThemeName from an XSETTINGS property's bytes; nothing when the
// property does not hold it or is malformed.
std::optional<std::string> xsettings_theme_name(std::string_view property);

}  // namespace kestrimon::menubar
