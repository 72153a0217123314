// A tray module built for another interface version, for the start-up tests:
// the program has to turn it down without calling any of its (null) entries.
#include "menubar/module.hpp"

namespace {

constexpr kestrimon::menubar::TrayEntry kEntry{
    kestrimon::menubar::kTrayAbi + 1, sizeof(kestrimon::menubar::TrayEntry), nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" const kestrimon::menubar::TrayEntry* kestrimon_tray_entry() { return &kEntry; }
