// Feeds arbitrary bytes, as another X client may publish them, to the tray's
// XSETTINGS reader: it never reads outside them, and a theme name it finds
// is a run of those very bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "menubar/xsettings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto name = kestrimon::menubar::xsettings_theme_name(bytes)) {
        if (bytes.find(*name) == std::string_view::npos) {
            std::fputs("xsettings: a theme name that the property does not hold\n", stderr);
            std::abort();
        }
    }
    return 0;
}
