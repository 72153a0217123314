// The TLS stream on real loopback sockets against a real OpenSSL client:
// handshakes and ALPN, data both ways, peers that stop reading or vanish,
// closing under pending operations, and close_notify.
#include "server/tls_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/limits.hpp"
#include "server/tls.hpp"
#include "store/identity.hpp"

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Every wait on the other side is bounded by this, far above what any case
// needs; a case that reaches it has hung.
constexpr auto kHang = 30s;

std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::minstd_rand random(seed);
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

template <class T>
T get(std::future<T>& future) {
    if (future.wait_for(kHang) != std::future_status::ready) {
        ADD_FAILURE() << "the server side hung";
        std::abort();  // the future's operation still refers to the test's objects
    }
    return future.get();
}

// A TLS client on a blocking-free socket driven by poll, so that one thread
// can send and receive at once.
class Client {
public:
    explicit Client(std::uint16_t port, std::vector<std::string> alpn = {"http/1.1"}) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_msg_callback(context_, &Client::on_message);
        std::string wire;
        for (const std::string& name : alpn) wire += static_cast<char>(name.size()) + name;
        if (!wire.empty()) {
            SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size()));
        }
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.non_blocking(true);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, socket_.native_handle());
        SSL_set_msg_callback_arg(ssl_, this);
        SSL_set_connect_state(ssl_);
    }
    ~Client() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }

    int fd() { return socket_.native_handle(); }
    SSL* ssl() { return ssl_; }
    tcp::socket& socket() { return socket_; }
    // Application-data records received so far.
    int records() const { return records_; }

    bool handshake() {
        return drive([&] { return SSL_do_handshake(ssl_); });
    }
    std::string alpn() const {
        const unsigned char* data = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(ssl_, &data, &length);
        return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
    }

    // Sends `out` while receiving until `expect` bytes have come (or the
    // server's close_notify). Fails on any other error or a hang.
    std::string exchange(std::string_view out, std::size_t expect) {
        std::string in;
        std::size_t sent = 0;
        std::array<char, 64 * 1024> buffer{};
        while (sent < out.size() || (in.size() < expect && !closed_)) {
            short events = 0;
            bool moved = false;
            if (sent < out.size()) {
                std::size_t n = 0;
                const int r = SSL_write_ex(ssl_, out.data() + sent, std::min<std::size_t>(out.size() - sent, 16384), &n);
                if (r == 1) {
                    sent += n;
                    moved = true;
                } else {
                    events |= wanted(r);
                    if (events < 0) return in;
                }
            }
            if (in.size() < expect && !closed_) {
                std::size_t n = 0;
                const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
                if (r == 1) {
                    in.append(buffer.data(), n);
                    moved = true;
                } else if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) {
                    closed_ = true;
                    moved = true;
                } else {
                    const short more = wanted(r);
                    if (more < 0) return in;
                    events |= more;
                }
            }
            if (!moved && !wait(events)) return in;
        }
        return in;
    }
    std::string receive(std::size_t expect) { return exchange({}, expect); }
    void send(std::string_view out) { exchange(out, 0); }

    // True once the server's close_notify has been read.
    bool closed() const { return closed_; }
    bool failed() const { return failed_; }

    void send_close_notify() {
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    // Vanishes: a reset, whatever is unread.
    void reset() {
        const linger abort_at_once{1, 0};
        ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
        error_code ignored;
        socket_.close(ignored);
    }

private:
    template <class Call>
    bool drive(Call call) {
        for (;;) {
            ERR_clear_error();
            const int r = call();
            if (r == 1) return true;
            const short events = wanted(r);
            if (events < 0 || !wait(events)) return false;
        }
    }
    // The poll events the failed call waits for; -1 for a real failure.
    short wanted(int result) {
        switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        default:
            failed_ = true;
            ERR_clear_error();
            return -1;
        }
    }
    bool wait(short events) {
        pollfd one{fd(), events, 0};
        const int ready = ::poll(&one, 1, static_cast<int>(std::chrono::milliseconds(kHang).count()));
        if (ready != 1) failed_ = true;
        return ready == 1;
    }
    static void on_message(int write_p, int, int content_type, const void* data, std::size_t length, SSL*, void* arg) {
        // The inner type of each received record: application data, not the
        // session tickets or key updates that travel beside it.
        if (write_p == 0 && content_type == SSL3_RT_INNER_CONTENT_TYPE && length >= 1 &&
            static_cast<const unsigned char*>(data)[0] == SSL3_RT_APPLICATION_DATA) {
            ++static_cast<Client*>(arg)->records_;
        }
    }

    asio::io_context io_;
    tcp::socket socket_{io_};
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int records_ = 0;
    bool closed_ = false;
    bool failed_ = false;
};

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
    std::pair<std::unique_ptr<Client>, std::unique_ptr<TlsStream>> connected() {
        auto client = std::make_unique<Client>(port());
        auto server = accept();
        auto handshake = spawn(*server, handshake_of(*server));
        EXPECT_TRUE(client->handshake());
        EXPECT_FALSE(get(handshake));
        return {std::move(client), std::move(server)};
    }

    static asio::awaitable<error_code> handshake_of(TlsStream& stream) {
        const auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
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
    // By value: the coroutine runs on the stream's thread after the caller's
    // temporaries are gone.
    static asio::awaitable<std::size_t> write_parts(TlsStream& stream, std::string head, std::string body) {
        const std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::const_buffer(), asio::buffer(body)};
        const auto [ec, n] = co_await stream.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
        co_return ec ? 0 : n;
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
        if (const auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable)); ec) co_return ec;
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
        Client client(port(), c.offered);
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
        EXPECT_EQ(on_strand(*server, [&] { return server->backlog_size(); }), 0u);
    }
}

TEST_F(TlsStreamTest, SmallBuffersOfOneWriteGoOutAsOneRecord) {
    auto [client, server] = connected();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string body = "hello";
    auto written = spawn(*server, write_parts(*server, head, body));
    EXPECT_EQ(get(written), head.size() + body.size());
    const int before = client->records();
    EXPECT_EQ(client->receive(head.size() + body.size()), head + body);
    EXPECT_EQ(client->records() - before, 1);
}

TEST_F(TlsStreamTest, WriteToAPeerThatStopsReadingWaitsWithABoundedBacklog) {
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
    const std::size_t backlog = on_strand(*server, [&] { return server->backlog_size(); });
    EXPECT_GT(backlog, 0u);
    EXPECT_LE(backlog, TlsStream::kMaxWrite + 4 * 256);  // one write's records at most
    // The client catches up: everything arrives, in order, and the write ends.
    const std::string got = client->receive(data.size());
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes, or other bytes";
    EXPECT_FALSE(get(writer));
    EXPECT_EQ(on_strand(*server, [&] { return server->backlog_size(); }), 0u);
}

// Writes made at once: each is taken whole; when the socket cannot send all
// of one, the rest waits, nothing more is taken at once meanwhile, and a
// write of no bytes sends what waits, completing once it has left. The
// writes go on until the peer, which reads nothing, holds that write up.
TEST_F(TlsStreamTest, WriteNowKeepsWhatTheSocketCannotTakeUntilAnEmptyWriteSendsIt) {
    auto [client, server] = connected();
    const std::string piece = pattern(TlsStream::kMaxWrite, 11);
    std::string data;
    std::future<std::size_t> flushed;
    for (bool held_up = false; !held_up;) {
        ASSERT_LT(data.size(), std::size_t{64} << 20) << "the peer never held a write up";
        const auto [taken, waiting] =
            on_strand(*server, [&] { return std::pair{server->write_now(asio::buffer(piece)), server->backlog_size()}; });
        ASSERT_EQ(taken, piece.size());
        data += piece;
        if (waiting == 0) continue;
        EXPECT_EQ(on_strand(*server, [&] { return server->write_now(asio::buffer(piece)); }), 0u);
        flushed = spawn(*server, write_parts(*server, std::string(), std::string()));
        held_up = flushed.wait_for(200ms) == std::future_status::timeout;
        if (!held_up) {
            EXPECT_EQ(get(flushed), 0u);
        }
    }
    const std::string got = client->receive(data.size());
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes, or other bytes";
    EXPECT_EQ(get(flushed), 0u);
    EXPECT_EQ(on_strand(*server, [&] { return server->backlog_size(); }), 0u);
    // Once nothing waits, a small write is taken and sent at once.
    EXPECT_EQ(on_strand(*server, [&] { return server->write_now(asio::buffer(piece.data(), 100)); }), 100u);
    EXPECT_EQ(client->receive(100), piece.substr(0, 100));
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
    // Later operations fail at once.
    const std::string more = "more";
    auto again = spawn(*server, write_all(*server, more));
    EXPECT_TRUE(get(again).first);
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

}  // namespace
}  // namespace kestrimon::server
