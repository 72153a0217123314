// The loadable tray module's only export: the table of menu-bar entry points.
#include "menubar/module.hpp"

#include "menubar/menubar.hpp"

namespace {

constexpr kestrimon::menubar::TrayEntry kEntry{
    kestrimon::menubar::kTrayAbi,
    sizeof(kestrimon::menubar::TrayEntry),
    &kestrimon::menubar::display_available,
    &kestrimon::menubar::run,
    &kestrimon::menubar::report_server_error,
    &kestrimon::menubar::quit,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kestrimon::menubar::TrayEntry* kestrimon_tray_entry() {
    return &kEntry;
}
