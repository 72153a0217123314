// Running the real tools the tests talk to (curl, nghttp, pactl, zbarimg,
// python3 clients) through the shell.
#pragma once

#include <string>
#include <string_view>

namespace kestrimon::testkit {

struct CommandResult {
    int status = -1;  // exit status; -1 when it could not start or was killed by a signal
    std::string out;  // standard output, whole
};

// Runs a shell command line to its end and collects its standard output.
CommandResult run(const std::string& command);

// Quotes a word for the shell.
std::string shell_quote(std::string_view word);

}  // namespace kestrimon::testkit
