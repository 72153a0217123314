// For the server's TLS tests: a TLS 1.3 client on a non-blocking socket,
// driven by poll so that one thread can send and receive at once, that can
// also act as a hostile peer (key updates on demand, a reset instead of a
// close).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kestrimon::server::testing {

// Every wait on the other side is bounded by this, far above what any case
// needs; a case that reaches it has hung.
inline constexpr std::chrono::seconds kTlsHang{30};

using boost::asio::ip::tcp;
using boost::system::error_code;

// A TLS client on a blocking-free socket driven by poll, so that one thread
// can send and receive at once.
class TlsClient {
public:
    explicit TlsClient(std::uint16_t port, std::vector<std::string> alpn = {"http/1.1"}) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_msg_callback(context_, &TlsClient::on_message);
        std::string wire;
        for (const std::string& name : alpn) wire += static_cast<char>(name.size()) + name;
        if (!wire.empty()) {
            SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size()));
        }
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        socket_.non_blocking(true);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, socket_.native_handle());
        SSL_set_msg_callback_arg(ssl_, this);
        SSL_set_connect_state(ssl_);
    }
    ~TlsClient() {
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

    // Sends one KeyUpdate, asking for one back or not. False once the
    // connection has failed (the server has closed it, for one).
    bool key_update(bool requested) {
        ERR_clear_error();
        if (SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
            failed_ = true;
            ERR_clear_error();
            return false;
        }
        return drive([&] { return SSL_do_handshake(ssl_); });
    }

    // Sends an HTTP/1.1 request and reads its answer: the head and as much
    // body as Content-Length says. Empty when the connection failed first.
    std::string request(const std::string& head) {
        send(head);
        std::string in;
        for (;;) {
            const std::size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t at = in.find("Content-Length: ");
                const std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(in.substr(at + 16));
                if (in.size() >= end + 4 + length) return in;
            }
            const std::string more = receive(1);
            if (more.empty()) return {};
            in += more;
        }
    }

    // Waits until the server ends the connection, whichever way, reading and
    // dropping what it sends meanwhile; false when it is still open after
    // `limit`.
    bool wait_for_end(std::chrono::milliseconds limit = kTlsHang) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::array<char, 16 * 1024> sink{};
        for (;;) {
            std::size_t n = 0;
            ERR_clear_error();
            const int r = SSL_read_ex(ssl_, sink.data(), sink.size(), &n);
            if (r == 1) continue;
            const int error = SSL_get_error(ssl_, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd one{fd(), static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) != 1) return false;
        }
    }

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
        const int ready = ::poll(&one, 1, static_cast<int>(std::chrono::milliseconds(kTlsHang).count()));
        if (ready != 1) failed_ = true;
        return ready == 1;
    }
    static void on_message(int write_p, int, int content_type, const void* data, std::size_t length, SSL*, void* arg) {
        // The inner type of each received record: application data, not the
        // session tickets or key updates that travel beside it.
        if (write_p == 0 && content_type == SSL3_RT_INNER_CONTENT_TYPE && length >= 1 &&
            static_cast<const unsigned char*>(data)[0] == SSL3_RT_APPLICATION_DATA) {
            ++static_cast<TlsClient*>(arg)->records_;
        }
    }

    boost::asio::io_context io_;
    tcp::socket socket_{io_};
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int records_ = 0;
    bool closed_ = false;
    bool failed_ = false;
};

}  // namespace kestrimon::server::testing
