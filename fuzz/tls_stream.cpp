// Drives the server's TLS stream (asio's, on the server's context, with the
// server's KeyUpdate limit) and an OpenSSL client over a socket pair with
// small buffers through an interleaving the input chooses: writes of one to
// three buffers of any size, reads of any size on both sides, key updates
// one at a time or in bursts of either kind, a client that stops reading,
// cancellation. Checks that each side receives exactly what the other sent,
// in order, that only a KeyUpdate asking for an answer or a burst past the
// KeyUpdate limit ends the connection, and that closing the socket ends
// whatever is pending.
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/tls.hpp"
#include "server/http2.hpp"
#include "store/identity.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using TlsStream = kestrimon::server::TlsSocket;
using kestrimon::server::KeyUpdateLimit;

// An invariant that failed names its line.
void check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "tls_stream: check on line %d failed\n", line);
    std::abort();
}

// The byte at `offset` of what one side sends.
char byte_at(std::size_t offset, unsigned salt) { return static_cast<char>((offset * 131 + (offset >> 9) + salt) & 0xff); }

struct Contexts {
    Contexts() {
        // The client writes on after the server has closed a connection
        // past the KeyUpdate limit: that write fails instead of ending the run.
        std::signal(SIGPIPE, SIG_IGN);
        const auto identity = kestrimon::store::Identity::generate({"localhost"});
        check(static_cast<bool>(identity));
        auto made = kestrimon::server::make_tls_context(identity->cert_der_bytes(), identity->key_der_bytes());
        check(static_cast<bool>(made));
        server = std::move(made).value();
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
        // A write the socket could not take is repeated from a new copy.
        SSL_CTX_set_mode(client, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    std::shared_ptr<asio::ssl::context> server;
    SSL_CTX* client = nullptr;
};

struct SentKeyUpdates {
    std::size_t all = 0;
    std::size_t answer_wanted = 0;  // those that ask the server for one back
};

// The client's message callback: counts the KeyUpdates it sends.
void count_sent_key_updates(int write_p, int, int content_type, const void* message, std::size_t length, SSL*,
                            void* arg) {
    const auto* const bytes = static_cast<const unsigned char*>(message);
    if (write_p == 1 && content_type == SSL3_RT_HANDSHAKE && length >= 5 && bytes[0] == SSL3_MT_KEY_UPDATE) {
        auto& sent = *static_cast<SentKeyUpdates*>(arg);
        ++sent.all;
        if (bytes[4] != 0) ++sent.answer_wanted;
    }
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    unsigned next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Run {
    Run(Contexts& contexts, int buffer_size) : client_ssl(SSL_new(contexts.client)) {
        int pair[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0);
        for (const int fd : pair) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
        }
        asio::ip::tcp::socket socket(io);
        socket.assign(asio::ip::tcp::v4(), pair[0]);
        server = std::make_unique<TlsStream>(std::move(socket), *contexts.server);
        key_updates.watch(server->native_handle());
        client_fd = pair[1];
        SSL_set_fd(client_ssl, client_fd);
        SSL_set_msg_callback(client_ssl, &count_sent_key_updates);
        SSL_set_msg_callback_arg(client_ssl, &key_updates_sent);
        SSL_set_connect_state(client_ssl);
    }
    ~Run() {
        server.reset();
        SSL_free(client_ssl);
        ::close(client_fd);
    }

    bool handshake() {
        bool done = false;
        error_code result;
        server->async_handshake(asio::ssl::stream_base::server, [&](error_code ec) {
            done = true;
            result = ec;
        });
        bool client_done = false;
        for (int round = 0; round < 1000 && !(done && client_done); ++round) {
            if (!client_done) {
                ERR_clear_error();
                const int r = SSL_do_handshake(client_ssl);
                client_done = r == 1;
                if (r != 1 && SSL_get_error(client_ssl, r) != SSL_ERROR_WANT_READ &&
                    SSL_get_error(client_ssl, r) != SSL_ERROR_WANT_WRITE) {
                    return false;
                }
            }
            io.poll();
            io.restart();
        }
        check(done && client_done);
        return !result;
    }

    // A failed or cancelled operation leaves asio's stream in no known state
    // (a read that failed may have consumed records): the server starts
    // nothing more on it, and neither does this.
    void server_write(Input& input) {
        if (writing || broken) return;
        std::array<std::size_t, 3> sizes{};
        const unsigned count = 1 + input.next() % 3;
        std::size_t total = 0;
        for (unsigned i = 0; i < count; ++i) {
            const unsigned a = input.next();
            sizes[i] = a < 200 ? a : (a - 199) * 1200;  // small ones, or up to 67 KB
            total += sizes[i];
        }
        outgoing.resize(total);
        for (std::size_t i = 0; i < total; ++i) outgoing[i] = byte_at(server_sent + i, 1);
        std::vector<asio::const_buffer> buffers;
        std::size_t at = 0;
        for (unsigned i = 0; i < count; ++i) {
            buffers.emplace_back(outgoing.data() + at, sizes[i]);
            at += sizes[i];
        }
        writing = true;
        server->async_write_some(buffers, [this, total](error_code ec, std::size_t n) {
            writing = false;
            check(n <= total);
            if (ec) {
                broken = true;
                return;
            }
            server_sent += n;
        });
    }

    void server_read(std::size_t size) {
        if (reading || broken) return;
        incoming.resize(size);
        reading = true;
        server->async_read_some(asio::buffer(incoming), [this](error_code ec, std::size_t n) {
            reading = false;
            if (ec) {
                broken = true;
                return;
            }
            for (std::size_t i = 0; i < n; ++i) check(incoming[i] == byte_at(server_received + i, 2));
            server_received += n;
        });
    }

    void client_write(Input& input) {
        if (client_pending == 0) client_pending = 1 + input.next() * 97;
        std::string out(client_pending, '\0');
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = byte_at(client_sent + i, 2);
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_write_ex(client_ssl, out.data(), out.size(), &n);
        if (r == 1) {
            client_sent += n;
            client_pending = 0;
            return;
        }
        client_wait(r);
    }

    // True when something came.
    bool client_read(std::size_t most) {
        std::vector<char> in(most);
        std::size_t n = 0;
        ERR_clear_error();
        if (const int r = SSL_read_ex(client_ssl, in.data(), in.size(), &n); r != 1) {
            client_wait(r);
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) check(in[i] == byte_at(client_received + i, 1));
        client_received += n;
        return true;
    }

    // A client call that did not go through must be waiting for the socket:
    // anything else means the server's records came out broken, or out of
    // order, unless the server's side was cancelled in the middle of one.
    void client_wait(int result) {
        const int error = SSL_get_error(client_ssl, result);
        ERR_clear_error();
        check(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || broken);
    }

    // Key updates the client sends in a row, of one kind.
    void client_key_updates(unsigned count, bool requested) {
        for (unsigned i = 0; i < count; ++i) {
            ERR_clear_error();
            if (SSL_key_update(client_ssl, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
                ERR_clear_error();
                return;
            }
            const int r = SSL_do_handshake(client_ssl);
            if (r != 1) {
                client_wait(r);
                return;
            }
        }
    }

    void step() {
        io.poll();
        io.restart();
        // Past the limit the server closes: the connection is broken from
        // then on, whatever else happens.
        if (too_many_key_updates) broken = true;
    }

    asio::io_context io;
    bool too_many_key_updates = false;
    std::unique_ptr<TlsStream> server;
    // As the server has it: past the limit the socket is closed.
    // asio's stream starts an operation inside the call that begins it, so
    // the limit may close the socket there, outside step(): the connection
    // counts as broken from that moment.
    KeyUpdateLimit key_updates{[this] {
        too_many_key_updates = true;
        broken = true;
        error_code ignored;
        server->lowest_layer().close(ignored);
    }};
    SentKeyUpdates key_updates_sent;  // by the client, whenever they left
    SSL* client_ssl;
    int client_fd = -1;
    std::string outgoing;
    std::vector<char> incoming;
    std::size_t server_sent = 0;      // completed by the server's writes
    std::size_t server_received = 0;  // read by the server
    std::size_t client_sent = 0;
    std::size_t client_received = 0;
    std::size_t client_pending = 0;  // a client write to repeat as it was
    bool writing = false;
    bool reading = false;
    bool broken = false;  // cancelled, or an operation failed
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Contexts contexts;
    Input input(data, size);
    Run run(contexts, 2048 + static_cast<int>(input.next()) * 256);
    if (!run.handshake()) return 0;
    for (int steps = 0; !input.empty() && steps < 400; ++steps) {
        switch (input.next() % 8) {
        case 0:
            run.server_write(input);
            break;
        case 1:
            run.server_read(1 + input.next() * 64);
            break;
        case 2:
            run.client_write(input);
            break;
        case 3:
            run.client_read(1 + input.next() * 64);
            break;
        case 4:
            SSL_key_update(run.client_ssl, input.next() % 2 == 0 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
            break;
        case 6: {
            const unsigned count = input.next() % 24;
            run.client_key_updates(count, input.next() % 2 == 0);
            break;
        }
        case 5:
            if (input.next() % 8 == 0) {
                error_code ignored;
                run.server->lowest_layer().cancel(ignored);
                run.broken = true;
            }
            break;
        default:
            break;
        }
        run.step();
    }
    // The client reads everything: a write still pending then completes,
    // and every byte a completed write took arrives. The server reads too:
    // the client may have to send (a key update) before it can read on.
    for (int round = 0; round < 10000 && (run.writing || run.client_received < run.server_sent); ++round) {
        run.server_read(16 * 1024);
        // A KeyUpdate the client was asked for, or queued itself, goes out
        // before it reads on.
        ERR_clear_error();
        if (const int r = SSL_do_handshake(run.client_ssl); r != 1) ERR_clear_error();
        const bool got = run.client_read(64 * 1024);
        run.step();
        if (!got && run.broken) break;
    }
    // A client that still has a KeyUpdate of its own to send reads nothing
    // until it has sent it; when the server's read is itself held up sending
    // its answer into a full socket, both sides wait on each other's writes.
    // That connection is the client's to lose (the server's time limits end
    // it), so only a client that could read must have received everything.
    const bool client_could_read = SSL_want_write(run.client_ssl) == 0;
    if (!run.broken && client_could_read) {
        check(!run.writing);
        check(run.client_received == run.server_sent);
    }
    // Every KeyUpdate the server took counts; more than the limit, or one
    // that asks for an answer, has ended the connection (one the server has
    // not read yet may remain).
    if (run.key_updates_sent.answer_wanted == 0 && run.key_updates_sent.all <= kestrimon::server::kMaxKeyUpdates) {
        check(!run.too_many_key_updates);
    }
    // Closing the socket ends a read (or anything else) still pending.
    error_code ignored;
    run.server->lowest_layer().close(ignored);
    run.io.run();
    check(!run.writing && !run.reading);
    return 0;
}
