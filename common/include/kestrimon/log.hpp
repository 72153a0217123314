// The program's diagnostics on standard error: one line per call, and the
// one way to stop on an internal fault. Every module writes through here, so
// that lines of different threads never interleave and a fault reads the
// same wherever it happens.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace kestrimon::log {

// Writes `text` and a newline in one piece.
inline void line(std::string_view text) {
    std::string out(text);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// What an exception that ended a task says, for a line about it.
inline std::string what(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

// A condition the program's own inputs cannot produce: says what was
// expected and stops.
[[noreturn]] inline void internal_fault(std::string_view expected) {
    line("internal error: " + std::string(expected));
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestrimon::log
