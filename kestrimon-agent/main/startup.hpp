// Assembles the running agent from a valid command line and hands the process
// to one of its two modes: headless (the server on the main thread) or the
// tray (the server on a thread of its own, the menu bar on the main thread).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "bonjour/bonjour.hpp"
#include "main/cli.hpp"

namespace kestrimon::startup {

// The live DNS-SD advertisement, shared between start-up and the server
// thread, which withdraws it when the server fails.
struct RegistrationSlot {
    std::mutex lock;
    std::optional<bonjour::Registration> registration;
};

// The identity's keychain item.
inline constexpr const char* kKeychainService = "com.trellowen.kestrimon.agent";
inline constexpr const char* kKeychainAccount = "identity";

// Runs the agent; returns the process exit status (0 or 1).
int run(const cli::Options& options);

}  // namespace kestrimon::startup
