/*
 * Turns the command line into Options, and Options back into the arguments for the login entry.
 * parse_command_line stops at the first error and returns it as text for print_command_line_error,
 * with an empty text standing for a request for help. It makes the store path absolute, so the
 * arguments from login_arguments name the same store in whatever folder the program is started at
 * login.
 */
#include "main/cli.hpp"

#include <cstdio>

namespace kestrimon::cli {
namespace {

// An optional "+" and one or more decimal digits with a value of at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // A plus sign alone leaves an empty text and is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit: value is at most 65535 before the next one, so it reaches at
        // most 655359 and cannot overflow.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Joins a relative path to the working directory and drops "." components;
// ".." is kept because resolving it would need the file system.
Result<std::filesystem::path, std::string> make_absolute(const std::string& typed,
                                                         const Result<std::filesystem::path, std::string>& cwd) {
    if (typed.empty()) return fail("cannot make an empty path absolute");
    const std::filesystem::path path(typed);
    std::filesystem::path joined;
    if (path.is_absolute()) {
        joined = path;
    } else {
        // The working directory matters only here; an absolute path is accepted even when cwd
        // holds an error.
        if (!cwd) return fail(cwd.error());
        joined = *cwd / path;
    }
    std::filesystem::path result;
    // With /home/me as cwd, ./a/../k.json becomes /home/me/a/../k.json.
    for (const auto& part : joined) {
        if (part == ".") continue;
        result /= part;
    }
    return result;
}

}  // namespace

Result<Options, std::string> parse_command_line(const std::vector<std::string>& args,
                                                const Result<std::filesystem::path, std::string>& cwd) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") return fail(std::string());
        if (arg == "--pair") {
            options.pair = true;
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--mock-audio") {
            options.mock_audio = true;
        } else if (arg == "--port") {
            // The index moves on only when a value follows, so --port at the end gives the same
            // error as a bad number.
            const auto port = i + 1 < args.size() ? parse_port(args[++i]) : std::nullopt;
            if (!port) return fail("--port needs a number");
            options.port = *port;
        } else if (arg == "--store") {
            if (i + 1 >= args.size()) return fail("--store needs a path");
            const std::string& typed = args[++i];
            auto absolute = make_absolute(typed, cwd);
            if (!absolute) return fail("--store " + typed + ": " + absolute.error());
            options.store = std::move(*absolute);
        } else {
            return fail("unknown argument " + arg);
        }
    }
    return options;
}

void print_command_line_error(std::string_view error) {
    std::string text;
    // Empty after a request for help, so the usage text then stands alone.
    if (!error.empty()) {
        text.append(error);
        text.push_back('\n');
    }
    text.append(kUsage);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// pair and headless are not carried over. Leaving out the default port relies on Options starting
// with that same value when the arguments are parsed again.
std::vector<std::string> login_arguments(const Options& options) {
    std::vector<std::string> arguments;
    if (options.store) {
        arguments.insert(arguments.end(), {"--store", options.store->string()});
    }
    if (options.port != kDefaultPort) {
        arguments.insert(arguments.end(), {"--port", std::to_string(options.port)});
    }
    if (options.plain) {
        arguments.emplace_back("--plain");
    }
    if (options.mock_audio) {
        arguments.emplace_back("--mock-audio");
    }
    return arguments;
}

}  // namespace kestrimon::cli
