// Time limits that take seconds to show.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "server/limits.hpp"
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

// Runs one case of the hostile client; its one line. The server runs in
// this process, whose memory the client reads.
// With `devices` paired devices, their tokens go as a list, the first one
// the token the case uses unless it says otherwise.
std::string hostile(const testing::TestServer& server, const std::string& which, int devices = 1) {
    std::string token;
    for (int i = 0; i < devices; ++i) {
        if (i > 0) token += ",";
        token += testing::pair_device(const_cast<testing::TestServer&>(server).agent()).token;
    }
    const auto result = testing::run("timeout 120 /usr/bin/python3 " + testing::shell_quote(testing::script("hostile.py")) +
                                     " " + std::to_string(server.port()) + " " + token + " " + which + " " +
                                     std::to_string(::getpid()) + " 2>&1");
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

// An HTTP/2 stream that never ends is closed by the stall limit, with a
// GOAWAY, though the client sends a PING every few seconds.
TEST(TimeLimits, PingsDoNotKeepAStalledStreamOpen) {
    testing::TestServer server(false);
    int after = -1;
    char goaway[16] = {};
    const std::string line = hostile(server, "ping-stall");
    ASSERT_EQ(std::sscanf(line.c_str(), "closed after %d %15s", &after, goaway), 2) << line;
    EXPECT_GE(after, 29);
    EXPECT_LE(after, 40);
    EXPECT_STREQ(goaway, "goaway");
}

// Strangers open streams whose heads are small on the wire and just under
// the header list limit once decoded, and never end them. The server holds
// about one head per connection and no more than its budget in all, refuses
// the rest (REFUSED_STREAM, or 431 for a head that alone is over a
// stranger's cap), keeps answering a paired phone, and gives the memory
// back once they have gone.
TEST(HeaderHoarding, StrangersCannotMakeTheServerHoldTheirHeads) {
    struct Case {
        std::string shape;  // "table": one 4,000-byte entry named 15 times; "fields": 1,800 one-byte fields
        bool tls;
        int connections;
        int streams;
    };
    const std::vector<Case> cases = {
        {"table", false, 200, 50},
        {"fields", false, 100, 20},
        {"table", true, 100, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape + (c.tls ? " tls" : " plain"));
        testing::TestServer server(c.tls);
        const std::string line = hostile(server, "hoard:" + c.shape + ":" + (c.tls ? "tls" : "plain") + ":" +
                                                     std::to_string(c.connections) + ":" + std::to_string(c.streams));
        int streams = 0, refused = 0, too_large = 0, calm = 0, phone = 0, peak = 0, after = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "streams %d refused %d too-large %d calm %d phone %d/10 rss +%d +%d",
                              &streams, &refused, &too_large, &calm, &phone, &peak, &after),
                  7)
            << line;
        EXPECT_EQ(streams, c.connections * c.streams);
        if (c.shape == "table") {
            // At most one head held per connection.
            EXPECT_GE(refused, c.connections * (c.streams - 1)) << line;
        } else {
            EXPECT_EQ(too_large, streams) << line;
        }
        EXPECT_EQ(phone, 10) << line;
        // Held without the limits: 200 x 50 heads of 60 KiB, some 600 MiB.
        EXPECT_LT(peak, 32) << line;
        EXPECT_LT(after, 16) << line;
    }
}

// Strangers on four addresses keep the unauthenticated connections at their
// cap by opening new ones as fast as they can. A phone that waits 300 ms
// between connecting and asking is never the one closed for room: the
// addresses holding the most lose theirs.
TEST(ConnectionCaps, ChurningStrangersDoNotEvictAWaitingPhone) {
    testing::TestServer server(false);
    EXPECT_EQ(hostile(server, "evict-churn"), "phone 15/15\n");
}

// Connections of paired devices are capped below the open-file limit, with
// room left for strangers and the agent's own files: one past the cap is
// answered 503 with Retry-After, a place that comes free is taken again,
// and the public routes answer throughout.
TEST(ConnectionCaps, AuthenticatedConnectionsLeaveDescriptorsForOthers) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 600;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
        testing::TestServer server(false);
        const std::size_t cap = authenticated_cap(600);
        EXPECT_EQ(cap, 300u);
        // Eight devices, so that no one of them reaches its own share.
        static_assert(8 * kMaxConnectionsPerDevice > 300 + 10);
        EXPECT_EQ(hostile(server, "auth-cap:" + std::to_string(cap), 8),
                  "200:300 503+retry-after:10 again 200,200,200,200,200 public HTTP/1.1 200 OK\n");
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// One device's token cannot take the room other phones need: past its
// share of connections (WebSocket sessions it keeps opening, whose closing
// handshakes it never answers, and HTTP/2 connections) it is answered 503
// with Retry-After, and another device gets in.
TEST(ConnectionCaps, OneDeviceHoldsNoMoreThanItsShare) {
    testing::TestServer server(false);
    static_assert(kMaxConnectionsPerDevice == 64);
    EXPECT_EQ(hostile(server, "device-cap:64", 2), "101:32 200:32 503+retry-after:10 other device 200\n");
}

}  // namespace
}  // namespace kestrimon::server
