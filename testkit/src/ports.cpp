/*
 * Picks random ports below the ephemeral range and tests each with a real bind on loopback, giving
 * up after 1000 tries. The socket is closed before returning, so the port is not reserved for the
 * caller.
 */
#include "kestrimon/testkit/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace kestrimon::testkit {

std::uint16_t free_port() {
    unsigned first_ephemeral = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%u", &first_ephemeral) != 1) first_ephemeral = 32768;
        std::fclose(range);
    }
    const unsigned low = 10000;
    // A range starting at 32768 gives candidates 10000 to 32767. A start of 11000 or less falls
    // back to 32768, which also keeps the modulus below from reaching zero.
    const unsigned high = first_ephemeral > low + 1000 ? first_ephemeral : 32768;
    // Static, so later calls continue the sequence instead of restarting it.
    static std::minstd_rand pick(static_cast<unsigned>(::getpid()) * 2654435761u ^
                                 static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(low + pick() % (high - low));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
        ::close(fd);
        if (!taken) return port;
    }
    return 0;
}

}  // namespace kestrimon::testkit
