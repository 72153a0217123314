// Time limits that take seconds to show.
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "server/test_support.hpp"

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;

// Seconds until the server ends a connection on which the client sends nothing.
double seconds_until_closed(std::uint16_t port) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const auto start = std::chrono::steady_clock::now();
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(byte), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HandshakeLimit, SilentTlsClientIsDisconnectedAfterTenSeconds) {
    testing::TestServer server(true);
    const double waited = seconds_until_closed(server.port());
    EXPECT_GE(waited, 9.5);
    EXPECT_LT(waited, 12.0);
    // The server goes on.
    const auto result = testing::run("curl -sk -o /dev/null -w '%{http_code}' " + server.url("/api/v1/info"));
    EXPECT_EQ(result.out, "200");
}

// Runs one case of the hostile client; its one line.
std::string hostile(const testing::TestServer& server, const std::string& which) {
    const std::string token = testing::pair_device(const_cast<testing::TestServer&>(server).agent()).token;
    const auto result = testing::run("timeout 120 /usr/bin/python3 " + testing::shell_quote(testing::script("hostile.py")) +
                                     " " + std::to_string(server.port()) + " " + token + " " + which + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.out;
    return result.out;
}

// A head that never ends is closed after 10 s; a connection that never
// sends a request, and an HTTP/2 connection that opens no stream, after
// 30 s, the latter with a GOAWAY.
TEST(TimeLimits, SlowAndSilentClientsAreEndedInTime) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        testing::TestServer server(tls);
        if (tls) {
            // The handshake limit is checked above; this connection completes it.
            int after = -1;
            const std::string line = hostile(server, "tls-silent");
            ASSERT_EQ(std::sscanf(line.c_str(), "closed after %d", &after), 1) << line;
            EXPECT_GE(after, 29);
            EXPECT_LE(after, 40);
            continue;
        }
        int head = -1, silent = -1, h2 = -1;
        char goaway[16] = {};
        const std::string line = hostile(server, "time-limits");
        ASSERT_EQ(std::sscanf(line.c_str(), "head %d silent %d h2 %d %15s", &head, &silent, &h2, goaway), 4) << line;
        EXPECT_GE(head, 9);
        EXPECT_LE(head, 16);
        for (const int seconds : {silent, h2}) {
            EXPECT_GE(seconds, 29);
            EXPECT_LE(seconds, 40);
        }
        EXPECT_STREQ(goaway, "goaway");
    }
}

// 300 silent connections from one address: the oldest are closed to make
// room and a paired phone still gets its answer.
TEST(ConnectionCaps, SilentConnectionsMakeRoomForThePhone) {
    testing::TestServer server(false);
    EXPECT_EQ(hostile(server, "caps"), "HTTP/1.1 200 OK closed enough\n");
}

}  // namespace
}  // namespace kestrimon::server
