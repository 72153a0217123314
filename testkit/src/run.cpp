/*
 * Runs a command through popen, gathering its output until end of file before collecting the
 * status, and quotes words for such commands.
 */
#include "kestrimon/testkit/run.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace kestrimon::testkit {

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) result.out.append(chunk.data(), n);
    const int raw = ::pclose(pipe);
    // pclose returns a wait status, not an exit code, so it has to be unpacked.
    result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::string shell_quote(std::string_view word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace kestrimon::testkit
