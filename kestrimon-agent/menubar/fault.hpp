// Internal faults of the desktop face: conditions the program's own inputs
// cannot produce. The operation is abandoned with a fixed text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrimon::menubar {

[[noreturn]] inline void internal_fault(std::string_view expected) {
    std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(expected.size()), expected.data());
    std::abort();
}

}  // namespace kestrimon::menubar
