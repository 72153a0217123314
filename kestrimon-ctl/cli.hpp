// kestrimon-ctl's command line: the subcommand, its arguments and options,
// and the help text of each.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "problem.hpp"

namespace kestrimon::ctl {

struct Options {
    std::string command;             // empty with --help and no command
    std::vector<std::string> args;   // the command's own words
    std::optional<std::string> agent;  // --agent ID-or-name
    std::optional<std::string> name;   // pair --name
    bool json = false;
    bool help = false;
    std::chrono::milliseconds timeout{2000};  // discover --timeout
};

// Every subcommand, in the order the help lists them.
const std::vector<std::string_view>& commands();

// Options may stand before or after the command. A word like -5 is a
// volume step, not an option.
Outcome<Options> parse_command_line(const std::vector<std::string>& words);

// The help of one command, or the general help for an empty name.
std::string help_text(std::string_view command);

// A volume argument: "40%" or "40" sets, "+5" / "-5" (with or without "%")
// steps. The result is in 0.0 … 1.0 (set) or -1.0 … 1.0 (step).
struct VolumeChange {
    bool step = false;
    float value = 0;
};
Outcome<VolumeChange> parse_volume(std::string_view text);

}  // namespace kestrimon::ctl
