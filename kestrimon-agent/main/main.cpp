// Entry point: reads the command line, then runs the start-up sequence.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "main/cli.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
    using namespace kestrimon;
    // With argc 0 there is no program name to skip, and starting at argv + 1 would pass the end of
    // the range.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    // An unreadable directory is handed on, not fatal here, as an absolute store does not need it.
    const auto options = error ? cli::parse_command_line(args, fail(error.message())) : cli::parse_command_line(args, cwd);
    if (!options) {
        cli::print_command_line_error(options.error());
        return cli::kCommandLineStatus;
    }
    return startup::run(*options);
}
