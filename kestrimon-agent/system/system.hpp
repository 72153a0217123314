// The machine's two names: the user-visible computer name and the local
// host name that DNS-SD and the certificate use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrimon::system {

// One name of the system's configuration, trimmed, or nothing when it is not
// set, empty or not UTF-8:
//   "ComputerName"   PRETTY_HOSTNAME of /etc/machine-info, else the host name;
//   "LocalHostName"  the first label of the host name.
// Any other key has no value. The host name is the kernel's (gethostname).
std::optional<std::string> scutil(std::string_view key);

// The same, reading etc/machine-info and etc/hostname beneath `root`.
std::optional<std::string> scutil(std::string_view key, const std::filesystem::path& root);

// What the computer is called when it has neither a pretty name nor a host
// name.
inline constexpr std::string_view kFallbackComputerName = "This computer";

// The computer name: the pretty name, else the host name, else
// kFallbackComputerName. Never empty.
std::string computer_name();
std::string computer_name(const std::filesystem::path& root);

// The local host name with ".local" appended; "localhost.local" when there
// is no host name. Never empty.
std::string local_host();
std::string local_host(const std::filesystem::path& root);

// The value of `key` in an environment-style file (KEY=VALUE lines, values
// quoted or escaped as a shell would; the last assignment wins), as
// systemd reads /etc/machine-info.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);

}  // namespace kestrimon::system
