// The agent's command line: the options, their parser and the usage line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::cli {

inline constexpr std::uint16_t kDefaultPort = 47801;
inline constexpr int kCommandLineStatus = 2;  // exit status for a bad command line or for help
inline constexpr std::string_view kUsage =
    "usage: kestrimon-agent [--headless] [--plain] [--mock-audio] [--store <file>] [--port <n>] [--pair]";

struct Options {
    std::uint16_t port = kDefaultPort;
    bool headless = false;
    bool plain = false;
    bool mock_audio = false;
    bool pair = false;
    std::optional<std::filesystem::path> store;  // absolute

    bool operator==(const Options&) const = default;
};

// Reads the arguments after the program name. `cwd` is the current working
// directory (or the reason it cannot be read), against which a relative
// --store path is made absolute; nothing on disk is looked at. The error is
// the line to print before the usage line, empty for -h / --help.
Result<Options, std::string> parse_command_line(const std::vector<std::string>& args,
                                                const Result<std::filesystem::path, std::string>& cwd);

// Writes the error (when not empty) and the usage line to standard error.
void print_command_line_error(std::string_view error);

// The arguments that start this same agent at login: its store, its port
// (when not the default) and its mode. --headless and --pair are not kept.
std::vector<std::string> login_arguments(const Options& options);

}  // namespace kestrimon::cli
