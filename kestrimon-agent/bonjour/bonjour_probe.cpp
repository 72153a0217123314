// bonjour_probe PORT NAME [KEY=VALUE ...]
// Registers the service as start-up does (NAME "-" for the default name),
// holds it until standard input ends, then drops it and prints on standard
// output how long the drop took: "dropped {milliseconds}".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bonjour/bonjour.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bonjour_probe PORT NAME [KEY=VALUE ...]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    std::optional<std::string> name;
    if (std::string(argv[2]) != "-") name = argv[2];
    kestrimon::bonjour::TxtEntries entries;
    for (int i = 3; i < argc; ++i) {
        const std::string entry = argv[i];
        const auto equals = entry.find('=');
        entries.emplace_back(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
    }

    auto registration = kestrimon::bonjour::register_service(port, entries, name);
    if (!registration) {
        std::fprintf(stderr, "%s\n", kestrimon::bonjour::register_failed_line(registration.error()).c_str());
        return 1;
    }
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    const auto start = std::chrono::steady_clock::now();
    { const auto dropped = std::move(*registration); }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("dropped %lld\n", static_cast<long long>(took.count()));
    return 0;
}
