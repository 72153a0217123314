// TLS time limits that take half a minute to show.
#include <csignal>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "server/limits.hpp"
#include "server/test_support.hpp"
#include "server/tls.hpp"
#include "server/tls_client.hpp"

namespace kestrimon::server {
namespace {

using namespace std::chrono_literals;

// Seconds until the server ends a connection on which the client, after
// its handshake, sends a KeyUpdate every two seconds and nothing else:
// under the KeyUpdate limit, so the first-request limit must end it.
double seconds_until_closed(std::uint16_t port, bool requested) {
    testing::TlsClient client(port);
    EXPECT_TRUE(client.handshake());
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kFirstRequestLimit + 15s) {
        if (!client.key_update(requested)) break;
        if (client.wait_for_end(2s)) break;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(KeyUpdateLimit, APeerThatOnlySendsKeyUpdatesMeetsTheFirstRequestLimit) {
    static_assert(static_cast<std::size_t>(kFirstRequestLimit / 2s) < kMaxKeyUpdates, "the peer must stay under the KeyUpdate limit");
    std::signal(SIGPIPE, SIG_IGN);
    testing::TestServer server(true);
    // Both kinds at once, on connections of their own: one that asks for an
    // answer ends its connection at once.
    auto requested = std::async(std::launch::async, [&] { return seconds_until_closed(server.port(), true); });
    const double not_requested = seconds_until_closed(server.port(), false);
    EXPECT_GE(not_requested, 29.0);
    EXPECT_LE(not_requested, 40.0);
    EXPECT_LE(requested.get(), 2.5);
}

}  // namespace
}  // namespace kestrimon::server
