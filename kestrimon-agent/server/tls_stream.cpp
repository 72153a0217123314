#include "server/tls_stream.hpp"

#include <cerrno>
#include <new>
#include <utility>

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kestrimon::server {

namespace asio = boost::asio;
using boost::system::error_code;

// The BIO under every TlsStream's SSL object: non-blocking recv and send on
// the stream's socket. A send the socket cannot take in full leaves the rest
// in the stream's backlog and still counts as written, so OpenSSL never has
// to retry a write; the stream sends the backlog itself.
struct TlsBio {
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int read(BIO* bio, char* out, std::size_t size, std::size_t* read_bytes) {
        BIO_clear_retry_flags(bio);
        TlsStream& self = stream(bio);
        // Asked each time: once closed, the socket's number may already
        // belong to another connection.
        const int fd = self.socket_.native_handle();
        for (;;) {
            const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
            if (n > 0) {
                *read_bytes = static_cast<std::size_t>(n);
                return 1;
            }
            if (n == 0) return 0;  // the peer's end; OpenSSL decides whether it was orderly
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                BIO_set_retry_read(bio);
            } else {
                self.last_errno_ = errno;
            }
            return 0;
        }
    }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        BIO_clear_retry_flags(bio);
        TlsStream& self = stream(bio);
        *written = size;
        // After a failed send nothing more can reach the peer; what reading
        // produces (an alert, say) is dropped.
        if (self.write_error_) return 1;
        std::size_t sent = 0;
        if (self.backlog_.empty()) {
            const int fd = self.socket_.native_handle();
            for (;;) {
                const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n >= 0) {
                    sent = static_cast<std::size_t>(n);
                    break;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                self.last_errno_ = errno;
                return 0;
            }
        }
        if (sent == size) return 1;
        try {
            self.backlog_.emplace_back(data + sent, size - sent);
        } catch (const std::bad_alloc&) {
            self.last_errno_ = ENOMEM;
            return 0;
        }
        return 1;
    }

    static long control(BIO*, int command, long, void*) {
        // Records leave as they are written; there is nothing to flush.
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrimon socket");
            if (m == nullptr || BIO_meth_set_read_ex(m, &read) != 1 || BIO_meth_set_write_ex(m, &write) != 1 ||
                BIO_meth_set_ctrl(m, &control) != 1 || BIO_meth_set_create(m, &create) != 1) {
                BIO_meth_free(m);
                return static_cast<BIO_METHOD*>(nullptr);
            }
            return m;
        }();
        return made;
    }
};

namespace {

[[noreturn]] void throw_openssl(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    throw boost::system::system_error(
        code != 0 ? error_code(static_cast<int>(code), asio::error::get_ssl_category()) : asio::error::no_memory, what);
}

}  // namespace

TlsStream::TlsStream(next_layer_type socket, asio::ssl::context& context) : socket_(std::move(socket)) {
    ERR_clear_error();
    BIO_METHOD* const method = TlsBio::method();
    if (method == nullptr) throw_openssl("cannot make the TLS socket layer");
    ssl_ = SSL_new(context.native_handle());
    if (ssl_ == nullptr) throw_openssl("cannot make the TLS connection");
    BIO* const bio = BIO_new(method);
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw_openssl("cannot make the TLS socket layer");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // one reference, now the SSL object's
    SSL_set_accept_state(ssl_);
    // Idle connections give their record buffers back; a write that OpenSSL
    // retries may come from another buffer (the gathered records do).
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One recv takes whatever records have arrived, not one header at a time.
    SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::size_t TlsStream::backlog_size() const {
    std::size_t total = 0;
    for (const std::string& chunk : backlog_) total += chunk.size();
    return total;
}

error_code TlsStream::failure(int result) {
    const int reason = SSL_get_error(ssl_, result);
    error_code ec;
    switch (reason) {
    case SSL_ERROR_ZERO_RETURN:
        ec = asio::error::eof;  // close_notify
        break;
    case SSL_ERROR_SYSCALL:
        if (last_errno_ != 0) {
            ec = error_code(last_errno_, boost::system::system_category());
        } else if (const unsigned long code = ERR_peek_error(); code != 0) {
            ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
        } else {
            ec = asio::ssl::error::stream_truncated;  // the connection ended without close_notify
        }
        break;
    case SSL_ERROR_SSL: {
        const unsigned long code = ERR_peek_error();
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ec = asio::ssl::error::stream_truncated;
        } else if (code != 0) {
            ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
        } else {
            ec = asio::ssl::error::unspecified_system_error;
        }
        break;
    }
    default:
        ec = asio::ssl::error::unspecified_system_error;
        break;
    }
    ERR_clear_error();
    return ec;
}

char* TlsStream::gather_space() {
    thread_local char space[kGather];
    return space;
}

void TlsStream::begin_call() {
    ERR_clear_error();
    last_errno_ = 0;
}

TlsStream::Step TlsStream::outcome(int result, std::size_t n) {
    if (result == 1) return Step{{}, n};
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return Step{{}, 0, true};
    return Step{failure(result)};
}

TlsStream::Step TlsStream::handshake_step() {
    begin_call();
    return outcome(SSL_do_handshake(ssl_), 0);
}

TlsStream::Step TlsStream::read_step(void* data, std::size_t size) {
    begin_call();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, data, size, &n);
    return outcome(result, n);
}

TlsStream::Step TlsStream::write_step(const void* data, std::size_t size) {
    if (write_error_) return Step{write_error_};
    begin_call();
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, data, size, &n);
    Step step = outcome(result, n);
    // A failed write leaves the connection's record stream broken for good.
    if (step.error) write_error_ = step.error;
    return step;
}

bool TlsStream::nothing_held() const { return SSL_has_pending(ssl_) == 0; }

std::size_t TlsStream::write_now(asio::const_buffer data) {
    if (sending_ || !backlog_.empty() || write_error_ || data.size() == 0 || data.size() > kMaxWrite) return 0;
    const Step step = write_step(data.data(), data.size());
    return step.error || step.want_read ? 0 : step.bytes;
}

TlsStream::Step TlsStream::shutdown_step() {
    if (write_error_) return Step{write_error_};
    begin_call();
    // The first call sends close_notify; the peer's is not waited for.
    const int result = SSL_shutdown(ssl_);
    if (result >= 0) return {};
    return Step{failure(result)};
}

TlsStream::Drain TlsStream::drain(bool must_wait) {
    if (backlog_.empty()) return Drain::none;
    if (sending_) return must_wait ? Drain::wait : Drain::none;
    sending_ = true;
    return Drain::send;
}

asio::const_buffer TlsStream::backlog_front() const { return asio::buffer(backlog_.front()); }

bool TlsStream::sent(const error_code& error) {
    if (!error) {
        backlog_.pop_front();
        if (!backlog_.empty()) return true;
    } else {
        write_error_ = error;
        backlog_.clear();
    }
    sending_ = false;
    std::vector<asio::any_completion_handler<void(error_code)>> waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiting) asio::post(socket_.get_executor(), asio::append(std::move(waiter), error));
    return false;
}

void TlsStream::shutdown(error_code& ec) {
    ec = shutdown_step().error;
    // Only when no operation is sending: the backlog's order is the wire's.
    while (!sending_ && !backlog_.empty() && !write_error_) {
        error_code failed;
        asio::write(socket_, backlog_front(), failed);
        sent(failed);
    }
    if (!ec) ec = write_error_;
}

void teardown(boost::beast::role_type role, TlsStream& stream, error_code& ec) {
    stream.shutdown(ec);
    error_code closed;
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), closed);
    if (!ec) ec = closed;
}

}  // namespace kestrimon::server
