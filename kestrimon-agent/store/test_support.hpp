// Shared by the tests of the store and of the programs: temporary folders,
// files, sample identities and free loopback ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "store/identity.hpp"

namespace kestrimon::store::testing {

// A fresh folder under the system's temporary directory for one test,
// removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrimon-store-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // Tests may leave folders without write or search permission behind.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Permission bits of the file itself, not of a link's target.
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Small fixed identities; the hex fields are short but valid.
inline Identity sample_identity() {
    Identity identity;
    identity.server_id = "0123456789abcdef";
    identity.cert_der = "3082a1b2";
    identity.key_der = "308100ff";
    identity.devices = {
        PairedDevice{"a1b2c3d4e5f60718", "Anna's iPhone", std::string(64, 'a'), 1765000000},
        // A name with characters JSON must escape and non-ASCII text, and a
        // time beyond 32 bits.
        PairedDevice{"ffeeddccbbaa9988", "Jo\"s \\ ph\u00f6ne\n\u2603", std::string(64, 'b'), 4294967296ull + 5},
    };
    return identity;
}

inline Identity sample_identity_without_devices() {
    Identity identity = sample_identity();
    identity.devices.clear();
    return identity;
}

// A loopback port nobody uses at the moment, below the system's range of
// ephemeral ports. A port the system hands out for a socket bound to port 0
// comes from that range, and so does the local port of every client
// connection: a test that opens thousands of them (the hostile-peer tests)
// would, now and then, take the port another test had picked for its agent
// before that agent bound it. Ports below the range are never taken that
// way; a random one, checked by binding it, leaves only the tiny chance of
// two tests picking the same port at the same moment.
inline std::uint16_t free_port() {
    unsigned first_ephemeral = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%u", &first_ephemeral) != 1) first_ephemeral = 32768;
        std::fclose(range);
    }
    const unsigned low = 10000;
    const unsigned high = first_ephemeral > low + 1000 ? first_ephemeral : 32768;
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

}  // namespace kestrimon::store::testing
