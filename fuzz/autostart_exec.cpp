// Feeds arbitrary bytes to the reader of an autostart entry's Exec value, and
// checks what must hold for any input: the reader never crashes, a command it
// accepts is written back (quoted and escaped) as a value that reads back to
// the same command, and any command, split from the input at NUL bytes,
// survives the same trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "login/login.hpp"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "autostart_exec: %s\n", what);
        std::abort();
    }
}

void round_trip(const std::vector<std::string>& command) {
    const std::string value = kestrimon::login::exec_value(command);
    check(value.find('\n') == std::string::npos, "a written value holds a line break");
    const auto again = kestrimon::login::exec_command(value);
    check(again.has_value(), "a written value does not read back");
    check(*again == command, "a written value reads back as another command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto command = kestrimon::login::exec_command(text)) {
        check(!command->empty() && !command->front().empty(), "an empty program was accepted");
        round_trip(*command);
    }

    std::vector<std::string> command;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\0', start);
        command.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (!command.front().empty()) {
        round_trip(command);
    }
    return 0;
}
