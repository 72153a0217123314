// Entry point. For now it reads the command line and stops; the start-up
// sequence comes later.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "main/cli.hpp"

int main(int argc, char** argv) {
    using namespace kestrimon;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    const auto options = error ? cli::parse_command_line(args, fail(error.message())) : cli::parse_command_line(args, cwd);
    if (!options) {
        cli::print_command_line_error(options.error());
        return cli::kCommandLineStatus;
    }
    std::fputs("kestrimon-agent: the server is not built yet\n", stderr);
    return 0;
}
