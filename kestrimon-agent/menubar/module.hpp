// The tray as a loadable module. The program links neither the menu bar nor
// Qt: in tray mode it opens kestrimon-tray.so (from its private library
// folder once installed, from its own directory in a build folder) and
// reaches the menu bar through the table below; a headless agent never maps
// the module or anything it depends on. The module takes the agent, store,
// protocol, QR and audio code from the program (which exports its symbols),
// so both sides share one copy of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "kestrimon/result.hpp"

namespace kestrimon::menubar {

// Raised whenever the table or any type passed through it changes shape, so
// that a program never calls into a module built from other sources.
inline constexpr std::uint32_t kTrayAbi = 5;

// The module's file name; main/startup.cpp says where it is looked for.
inline constexpr const char* kTrayModuleFile = "kestrimon-tray.so";
// The name of the one function the module exports.
inline constexpr const char* kTrayEntryName = "kestrimon_tray_entry";

// How the agent was started, as far as the menu bar needs it: --pair opens
// the pair window at once; Launch at Login starts the agent with
// `login_arguments`.
struct TrayStart {
    bool pair = false;
    std::vector<std::string> login_arguments;
};

// The entry points main uses (see menubar.hpp). `abi` and `size` come
// first and keep their places in every version.
struct TrayEntry {
    std::uint32_t abi;
    std::uint32_t size;
    bool (*display_available)();
    Status (*run)(std::shared_ptr<agent::Agent> agent, const TrayStart& start, std::function<void()> stop);
    void (*report_server_error)(std::string text);
    void (*quit)();
};

using TrayEntryFunction = const TrayEntry* (*)();

}  // namespace kestrimon::menubar

// Defined by the module; the table lives as long as the module is loaded.
extern "C" const kestrimon::menubar::TrayEntry* kestrimon_tray_entry();
