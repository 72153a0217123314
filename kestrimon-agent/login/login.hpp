// Starting the agent when the user logs in, through an XDG autostart desktop
// entry for this executable. The entry on disk is the only truth: nothing is
// cached, every query reads it afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrimon/result.hpp"

namespace kestrimon::login {

// The application identifier; it names the autostart entry.
inline constexpr std::string_view kApplicationId = "com.trellowen.kestrimon.agent";

// One autostart entry: <config root>/autostart/<application id>.desktop,
// starting `executable`. Without an application identifier nothing can be
// registered: both queries answer false.
class LoginItem {
public:
    LoginItem(std::filesystem::path config_root, std::filesystem::path executable,
              std::optional<std::string> application_id = std::string(kApplicationId));

    // The current user's entry for the running executable: $XDG_CONFIG_HOME,
    // else ~/.config; the executable from /proc/self/exe.
    static LoginItem for_current_user();

    const std::optional<std::string>& application_id() const { return application_id_; }
    std::filesystem::path entry_path() const;

    // The entry exists, starts this executable and is not Hidden=true.
    bool is_enabled() const;
    // Always false here: autostart entries need no approval.
    bool needs_approval() const;
    // Writes the entry atomically; the error is one line naming the file.
    Status enable() const;
    // Removes the entry; an entry that is already gone is not an error.
    Status disable() const;

private:
    std::filesystem::path config_root_;
    std::filesystem::path executable_;
    std::optional<std::string> application_id_;
};

// The four operations for the current user (LoginItem::for_current_user).
bool is_enabled();
bool needs_approval();
Status enable();
Status disable();

// The Exec value that runs `program` with no arguments: quoted when needed,
// then escaped as a desktop-entry string.
std::string exec_value(const std::string& program);
// The program (first argument) of an Exec value as written in the file;
// nothing when the value is malformed.
std::optional<std::string> exec_program(std::string_view value);

}  // namespace kestrimon::login
