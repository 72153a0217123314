// Starting the agent when the user logs in, through an XDG autostart desktop
// entry for this executable. The entry on disk is the only truth: nothing is
// cached, every query reads it afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::login {

// The application identifier; it names the autostart entry.
inline constexpr std::string_view kApplicationId = "com.trellowen.kestrimon.agent";

// One autostart entry: <config root>/autostart/<application id>.desktop,
// starting `executable` with `arguments`. The arguments are what makes the
// agent started at login the same agent as the running one (its store, port
// and mode), so they are part of the entry. Without an application
// identifier nothing can be registered: both queries answer false.
class LoginItem {
public:
    LoginItem(std::filesystem::path config_root, std::filesystem::path executable,
              std::optional<std::string> application_id = std::string(kApplicationId),
              std::vector<std::string> arguments = {});

    // The current user's entry for the running executable: $XDG_CONFIG_HOME,
    // else ~/.config; the executable from /proc/self/exe.
    static LoginItem for_current_user(std::vector<std::string> arguments = {});

    const std::optional<std::string>& application_id() const { return application_id_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    std::filesystem::path entry_path() const;

    // The entry exists, starts this executable and is not Hidden=true.
    bool is_enabled() const;
    // Enabled, and with exactly this item's arguments.
    bool is_current() const;
    // Always false here: autostart entries need no approval.
    bool needs_approval() const;
    // Writes the entry atomically; the error is one line naming the file.
    Status enable() const;
    // Removes the entry; an entry that is already gone is not an error.
    Status disable() const;
    // Follows a moved program: an entry under our name, not hidden, whose
    // program no longer exists but has this executable's file name, is
    // pointed at this executable, keeping the arguments it was enabled with.
    // Nothing else is ever written here: which agent starts at login is the
    // person's choice, made when they turned it on, not whichever agent
    // started last.
    Status refresh() const;

private:
    std::filesystem::path config_root_;
    std::filesystem::path executable_;
    std::optional<std::string> application_id_;
    std::vector<std::string> arguments_;
};

// The four operations for the current user (LoginItem::for_current_user).
bool is_enabled();
bool needs_approval();
Status enable();
Status disable();

// The Exec value that runs `command` (the program, then its arguments): each
// one quoted when it holds a reserved character, percent signs doubled, then
// the whole escaped as a desktop-entry string.
std::string exec_value(const std::vector<std::string>& command);
// The command of an Exec value as written in the file, undoing all of the
// above; nothing when the value is malformed (an unclosed quote, a quote in
// the middle of an argument, an empty value).
std::optional<std::vector<std::string>> exec_command(std::string_view value);
// The program (first argument) of an Exec value, or nothing.
std::optional<std::string> exec_program(std::string_view value);

}  // namespace kestrimon::login
