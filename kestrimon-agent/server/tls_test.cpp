// TLS as the server runs it (asio's stream on the server's context) on real
// loopback sockets against a real OpenSSL client: handshakes and ALPN, data
// both ways, peers that stop reading or vanish, closing under pending
// operations, close_notify; and, against the whole server, peers that send
// KeyUpdates without end.
#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/http2.hpp"
#include "server/limits.hpp"
#include "server/test_support.hpp"
#include "server/tls.hpp"
#include "server/tls_client.hpp"
#include "store/identity.hpp"

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::TlsClient;

constexpr auto kHang = testing::kTlsHang;
using TlsStream = TlsSocket;

std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::minstd_rand random(seed);
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

template <class T>
T get(std::future<T>& future, int line = __builtin_LINE()) {
    if (future.wait_for(kHang) != std::future_status::ready) {
        ADD_FAILURE() << "the server side hung (the wait on line " << line << ")";
        std::abort();  // the future's operation still refers to the test's objects
    }
    return future.get();
}

// A listening socket and a context run by two threads, each accepted
// connection on a strand of its own as the server does.
class TlsStreamTest : public ::testing::Test {
protected:
    TlsStreamTest() {
        const auto identity = store::Identity::generate({"localhost"});
        EXPECT_TRUE(identity);
        tls_ = std::move(make_tls_context(identity->cert_der_bytes(), identity->key_der_bytes())).value();
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TlsStreamTest() override {
        work_.reset();
        for (std::thread& thread : threads_) thread.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The server's side of the client's connection.
    std::unique_ptr<TlsStream> accept() {
        tcp::socket socket(asio::make_strand(io_));
        acceptor_.accept(socket);
        return std::make_unique<TlsStream>(std::move(socket), *tls_);
    }

    // Runs a coroutine on the stream's strand.
    template <class T>
    std::future<T> spawn(TlsStream& stream, asio::awaitable<T> task) {
        return asio::co_spawn(stream.get_executor(), std::move(task), asio::use_future);
    }
    // Runs a function on the stream's strand and returns its result.
    template <class F>
    auto on_strand(TlsStream& stream, F f) {
        auto future = asio::post(stream.get_executor(), std::packaged_task<decltype(f())()>(std::move(f)));
        return get(future);
    }

    // A client and the server's side, handshaken.
    std::pair<std::unique_ptr<TlsClient>, std::unique_ptr<TlsStream>> connected() {
        auto client = std::make_unique<TlsClient>(port());
        auto server = accept();
        auto handshake = spawn(*server, handshake_of(*server));
        EXPECT_TRUE(client->handshake());
        EXPECT_FALSE(get(handshake));
        return {std::move(client), std::move(server)};
    }

    static asio::awaitable<error_code> handshake_of(TlsStream& stream) {
        const auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    // Echoes until the client's end, answers a close_notify with its own,
    // and returns how the reading ended.
    static asio::awaitable<error_code> echo(TlsStream& stream) {
        std::vector<char> buffer(32 * 1024);
        for (;;) {
            const auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::eof) co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
                co_return ec;
            }
            const auto [written, m] =
                co_await asio::async_write(stream, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
            if (written) co_return written;
        }
    }
    static asio::awaitable<std::pair<error_code, std::size_t>> write_all(TlsStream& stream, const std::string& data) {
        const auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    }
    // Writes piece by piece, counting what each completed write took.
    static asio::awaitable<error_code> write_counted(TlsStream& stream, const std::string& data,
                                                     std::atomic<std::size_t>& accepted) {
        std::size_t offset = 0;
        while (offset < data.size()) {
            const auto [ec, n] = co_await stream.async_write_some(asio::buffer(data.data() + offset, data.size() - offset),
                                                                  asio::as_tuple(asio::use_awaitable));
            if (ec) co_return ec;
            offset += n;
            accepted = offset;
        }
        co_return error_code();
    }
    static asio::awaitable<error_code> websocket_close(TlsStream& stream) {
        namespace websocket = boost::beast::websocket;
        if (const auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                              asio::as_tuple(asio::use_awaitable));
            ec) {
            co_return ec;
        }
        websocket::stream<TlsStream&> ws(stream);
        if (const auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable)); ec) co_return ec;
        const auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "bye"),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    static asio::awaitable<std::pair<error_code, std::size_t>> read_some(TlsStream& stream) {
        std::array<char, 1024> buffer{};
        const auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    }

    asio::io_context io_{2};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::shared_ptr<asio::ssl::context> tls_;
    tcp::acceptor acceptor_{io_};
    std::vector<std::thread> threads_;
};

TEST_F(TlsStreamTest, HandshakeChoosesByAlpn) {
    const struct {
        std::vector<std::string> offered;
        std::string chosen;
    } cases[] = {
        {{"h2", "http/1.1"}, "h2"},
        {{"http/1.1", "h2"}, "h2"},  // the server's preference wins
        {{"http/1.1"}, "http/1.1"},
        {{}, ""},
        {{"spdy/3"}, ""},  // nothing in common: no ALPN, the handshake goes on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        TlsClient client(port(), c.offered);
        auto server = accept();
        auto handshake = spawn(*server, handshake_of(*server));
        ASSERT_TRUE(client.handshake());
        EXPECT_FALSE(get(handshake));
        EXPECT_EQ(client.alpn(), c.chosen);
        EXPECT_EQ(on_strand(*server, [&] { return std::string(alpn_protocol(server->native_handle())); }), c.chosen);
        EXPECT_EQ(SSL_version(client.ssl()), TLS1_3_VERSION);
    }
}

TEST_F(TlsStreamTest, EchoesSmallAndLargeDataBothWaysThenClosesWithCloseNotify) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{16384 + 1}, std::size_t{5} << 20}) {
        SCOPED_TRACE(size);
        auto [client, server] = connected();
        auto echoed = spawn(*server, echo(*server));
        const std::string data = pattern(size, static_cast<unsigned>(size));
        // The key update the client asks for is answered by the server's
        // reading side, in the middle of its writes.
        ASSERT_EQ(SSL_key_update(client->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
        const std::string back = client->exchange(data, data.size());
        EXPECT_FALSE(client->failed());
        EXPECT_TRUE(back == data) << "echoed " << back.size() << " of " << data.size() << " bytes, or other bytes";
        client->send_close_notify();
        client->receive(1);
        EXPECT_TRUE(client->closed()) << "no close_notify from the server";
        EXPECT_EQ(get(echoed), asio::error::eof);
    }
}

TEST_F(TlsStreamTest, WriteToAPeerThatStopsReadingWaitsUntilItReadsAgain) {
    auto [client, server] = connected();
    const std::string data = pattern(std::size_t{16} << 20, 7);
    std::atomic<std::size_t> accepted{0};
    auto writer = spawn(*server, write_counted(*server, data, accepted));
    // The socket fills up; then no write completes however long one waits.
    std::size_t last = SIZE_MAX;
    for (int unchanged = 0; unchanged < 5;) {
        std::this_thread::sleep_for(100ms);
        unchanged = accepted == last ? unchanged + 1 : 0;
        last = accepted;
    }
    EXPECT_LT(last, data.size());
    EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
    // The client catches up: everything arrives, in order, and the write ends.
    const std::string got = client->receive(data.size());
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes, or other bytes";
    EXPECT_FALSE(get(writer));
}

TEST_F(TlsStreamTest, PeerThatVanishesEndsTheWritesAndReadsWithAnError) {
    auto [client, server] = connected();
    const std::string data = pattern(std::size_t{16} << 20, 9);
    auto writer = spawn(*server, write_all(*server, data));
    auto reader = spawn(*server, read_some(*server));
    client->receive(100000);
    client->reset();
    EXPECT_TRUE(get(writer).first);
    EXPECT_TRUE(get(reader).first);
    // Nothing is written after a failure: the transports end the connection.
}

TEST_F(TlsStreamTest, HandshakeWithAPeerThatLeavesOrSpeaksSomethingElseFails) {
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"leaves at once", ""},
        {"leaves after half a hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"speaks HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket peer(io_);
        peer.connect(acceptor_.local_endpoint());
        auto server = accept();
        auto handshake = spawn(*server, handshake_of(*server));
        if (!c.sent.empty()) asio::write(peer, asio::buffer(c.sent));
        peer.shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(get(handshake));
        on_strand(*server, [&] { return server->lowest_layer().close(), 0; });
        // What the server said before its end: an alert at most.
        std::array<char, 4096> rest{};
        error_code ec;
        std::size_t total = 0;
        while (!ec) total += peer.read_some(asio::buffer(rest), ec);
        EXPECT_LE(total, 64u);
    }
}

TEST_F(TlsStreamTest, ClosingTheSocketEndsAPendingReadAndWrite) {
    // As the connection guard does on expiry, and as the HTTP/2 driver
    // cancels its reader.
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "close" : "cancel");
        auto [client, server] = connected();
        const std::string data = pattern(std::size_t{16} << 20, 11);
        auto writer = spawn(*server, write_all(*server, data));
        auto reader = spawn(*server, read_some(*server));
        std::this_thread::sleep_for(100ms);  // both are waiting by now (or not: either way they must end)
        ConnectionGuard guard(server->get_executor(), [&, close] {
            error_code ignored;
            if (close) {
                server->lowest_layer().close(ignored);
            } else {
                server->lowest_layer().cancel(ignored);
            }
        });
        on_strand(*server, [&] {
            guard.expire_after(1ms);
            return 0;
        });
        EXPECT_EQ(get(reader).first, asio::error::operation_aborted);
        EXPECT_EQ(get(writer).first, asio::error::operation_aborted);
    }
}

TEST_F(TlsStreamTest, ClientEndWithoutCloseNotifyIsATruncatedStream) {
    auto [client, server] = connected();
    auto reader = spawn(*server, read_some(*server));
    client->socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(get(reader).first, asio::ssl::error::stream_truncated);
}

TEST_F(TlsStreamTest, WebSocketCloseEndsBothSides) {
    namespace websocket = boost::beast::websocket;
    // A Beast client over asio's own TLS stream.
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    client_tls.set_verify_mode(asio::ssl::verify_none);
    asio::io_context client_io;
    websocket::stream<asio::ssl::stream<tcp::socket>> client(client_io, client_tls);
    client.next_layer().next_layer().connect(acceptor_.local_endpoint());
    auto server = accept();
    auto served = spawn(*server, websocket_close(*server));
    client.next_layer().handshake(asio::ssl::stream_base::client);
    client.handshake("localhost", "/");
    boost::beast::flat_buffer buffer;
    error_code ec;
    client.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.reason().code, websocket::close_code::policy_error);
    // The closing handshake and both teardowns have ended.
    EXPECT_FALSE(get(served));
}

// The whole server with TLS, a paired phone, and peers that renew their
// keys without end.
class KeyUpdateTest : public ::testing::Test {
protected:
    // A write to a connection the server has closed fails instead of
    // ending the test.
    KeyUpdateTest() { std::signal(SIGPIPE, SIG_IGN); }

    std::string state_request() const {
        return "GET /api/v1/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + phone.token + "\r\n\r\n";
    }

    testing::TestServer server{true};
    const testing::Device phone = testing::pair_device(server.agent());
};

// Renewing keys now and then is allowed: up to the limit the connection
// goes on serving; one more ends it.
TEST_F(KeyUpdateTest, UpToTheLimitTheConnectionServesAndOneMoreEndsIt) {
    TlsClient client(server.port());
    ASSERT_TRUE(client.handshake());
    for (std::size_t i = 0; i < kMaxKeyUpdates; ++i) ASSERT_TRUE(client.key_update(false));
    EXPECT_THAT(client.request(state_request()), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // The next one may still leave before the server has read it.
    client.key_update(false);
    EXPECT_TRUE(client.wait_for_end());
}

// A KeyUpdate that asks for one back ends the connection, the first one
// and at any point: before a request, and after one was answered.
TEST_F(KeyUpdateTest, AKeyUpdateThatAsksForAnAnswerEndsTheConnection) {
    for (const bool served_first : {false, true}) {
        SCOPED_TRACE(served_first ? "after a request" : "before any request");
        TlsClient client(server.port());
        ASSERT_TRUE(client.handshake());
        if (served_first) {
            EXPECT_THAT(client.request(state_request()), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
        }
        client.key_update(true);
        EXPECT_TRUE(client.wait_for_end());
    }
    // Other connections go on.
    TlsClient phone_client(server.port());
    ASSERT_TRUE(phone_client.handshake());
    EXPECT_THAT(phone_client.request(state_request()), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Peers that send KeyUpdates as fast as they can, one connection after
// another, none of them reading: each connection is closed soon after the
// limit, and meanwhile a phone gets every answer on fresh connections of
// its own.
TEST_F(KeyUpdateTest, StormingPeersAreClosedWhileAPhoneIsAnswered) {
    // Far more than the server should ever take on one connection.
    constexpr std::size_t kStormCap = 100000;
    constexpr int kPhoneRequests = 20;
    for (const bool requested : {true, false}) {
        SCOPED_TRACE(requested ? "update_requested" : "update_not_requested");
        std::atomic<bool> stop{false};
        int storms = 0;
        int ended = 0;
        std::size_t fewest = SIZE_MAX;
        std::size_t most = 0;
        std::thread storm([&] {
            while (!stop && storms < 500) {
                TlsClient attacker(server.port());
                if (!attacker.handshake()) continue;
                std::size_t sent = 0;
                while (sent < kStormCap && attacker.key_update(requested)) ++sent;
                ++storms;
                ended += attacker.wait_for_end() ? 1 : 0;
                fewest = std::min(fewest, sent);
                most = std::max(most, sent);
            }
        });
        int answered = 0;
        for (int i = 0; i < kPhoneRequests; ++i) {
            TlsClient client(server.port());
            if (client.handshake() && client.request(state_request()).starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        }
        stop = true;
        storm.join();
        EXPECT_EQ(answered, kPhoneRequests);
        EXPECT_GT(storms, 0);
        EXPECT_EQ(ended, storms);
        // None got anywhere near the cap; without asking for answers, each
        // sent past the limit before its connection failed.
        if (!requested) {
            EXPECT_GT(fewest, kMaxKeyUpdates);
        }
        EXPECT_LT(most, kStormCap);
    }
}

}  // namespace
}  // namespace kestrimon::server
