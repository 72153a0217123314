// Time limits that take seconds to show.
#include <chrono>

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

}  // namespace
}  // namespace kestrimon::server
