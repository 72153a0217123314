// kestrimon-ctl: a phone's part on the command line, and the administration
// of the agent running on this computer.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    auto options = kestrimon::ctl::parse_command_line(words);
    if (!options) {
        std::fprintf(stderr, "kestrimon-ctl: %s\n", options.error().line.c_str());
        return options.error().status;
    }
    return kestrimon::ctl::run(*options);
}
