// The server side of TLS on one TCP connection: OpenSSL reads from and
// writes to the socket itself, and the stream holds no buffers of its own
// while the connection is idle. What to say over it is left to HTTP/1.1,
// HTTP/2 and WebSocket, which use it like any asio stream.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace kestrimon::server {

// One TLS connection, server side, over a connected TCP socket.
//
// Reads go from the socket straight into OpenSSL's record buffer, and
// records go from OpenSSL straight to the socket; OpenSSL frees both buffers
// once nothing is in flight. Bytes the socket cannot take at once wait in a
// backlog that exists only while they do, and the write that made them
// completes only once they have left it: a peer that stops reading holds up
// its writer instead of growing the backlog.
//
// One read and one write (or handshake, or shutdown) may be outstanding at
// once, all started from the socket's executor, which must be a strand or a
// single-threaded context. Closing the socket ends every pending operation
// with an error. Operations never complete inside the call that starts them.
class TlsStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket;
    using executor_type = next_layer_type::executor_type;

    // Throws boost::system::system_error when OpenSSL cannot make the
    // connection's state (out of memory).
    TlsStream(next_layer_type socket, boost::asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_; }
    SSL* native_handle() noexcept { return ssl_; }

    // The server handshake: void(error_code).
    template <class Token>
    auto async_handshake(Token&& token) {
        return start<void(boost::system::error_code)>(HandshakeOp{*this}, std::forward<Token>(token));
    }

    // Reads into the first non-empty buffer: void(error_code, std::size_t).
    // A close_notify from the peer gives asio::error::eof; the connection
    // ending without one gives asio::ssl::error::stream_truncated.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start<void(boost::system::error_code, std::size_t)>(ReadOp<MutableBuffers>{*this, buffers},
                                                                   std::forward<Token>(token));
    }

    // Writes some of the buffers, small ones gathered into one record:
    // void(error_code, std::size_t).
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return start<void(boost::system::error_code, std::size_t)>(WriteOp<ConstBuffers>{*this, buffers},
                                                                   std::forward<Token>(token));
    }

    // Sends close_notify and waits until it has left: void(error_code). It
    // does not wait for the peer's close_notify; the TCP connection stays
    // open.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<void(boost::system::error_code)>(ShutdownOp{*this}, std::forward<Token>(token));
    }

    // The same, blocking until the socket has taken it.
    void shutdown(boost::system::error_code& ec);

    // Writes without waiting, for a caller that would otherwise start a
    // write and wait for it: when no operation is sending and nothing waits
    // to be sent, encrypts `data` (at most kMaxWrite bytes) and hands its
    // records to the socket. Returns the bytes taken: all of `data`, or 0
    // when it took none (an async_write_some then does the work and reports
    // any failure). Records the socket did not take wait in the backlog: an
    // async_write_some of no bytes then sends them.
    std::size_t write_now(boost::asio::const_buffer data);

    // Bytes accepted from OpenSSL that the socket has not taken yet.
    std::size_t backlog_size() const;

    // Largest write handed to OpenSSL at once: four full records.
    static constexpr std::size_t kMaxWrite = 4 * 16 * 1024;
    // Buffers of one write are gathered into one record up to this size.
    static constexpr std::size_t kGather = 16 * 1024;

private:
    // One operation in progress: its state (`Impl`, called with the
    // operation and the result of each step) and the caller's handler. It
    // runs on the handler's executor, or else the socket's. Unlike
    // asio::async_compose it keeps no work guard: each step is a socket
    // operation or a post, which keep the context running anyway, and a
    // guard would cost two allocations per read or write on a strand.
    template <class Impl, class Handler>
    class Operation {
    public:
        Operation(Impl impl, Handler handler, TlsStream& stream)
            : impl_(std::move(impl)), handler_(std::move(handler)), stream_(&stream) {}

        template <class... Args>
        void operator()(Args&&... args) {
            impl_(*this, std::forward<Args>(args)...);
        }
        template <class... Args>
        void complete(Args&&... args) {
            std::move(handler_)(std::forward<Args>(args)...);
        }

        using executor_type = boost::asio::associated_executor_t<Handler, TlsStream::executor_type>;
        executor_type get_executor() const noexcept {
            return boost::asio::get_associated_executor(handler_, stream_->get_executor());
        }
        using allocator_type = boost::asio::associated_allocator_t<Handler>;
        allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }
        using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
        cancellation_slot_type get_cancellation_slot() const noexcept {
            return boost::asio::get_associated_cancellation_slot(handler_);
        }

    private:
        Impl impl_;
        Handler handler_;
        TlsStream* stream_;
    };

    template <class Signature, class Impl, class Token>
    auto start(Impl impl, Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler, Impl state) {
                Operation<Impl, std::decay_t<decltype(handler)>>(std::move(state), std::move(handler), *this)();
            },
            token, std::move(impl));
    }

    // The outcome of one call into OpenSSL.
    struct Step {
        boost::system::error_code error{};
        std::size_t bytes = 0;
        bool want_read = false;  // nothing more until the socket is readable
    };
    // What an operation does about the backlog before it completes.
    enum class Drain {
        none,  // empty, or another operation is sending it and this one need not wait
        send,  // this operation sends it
        wait,  // another operation is sending it; this one waits for the end
    };
    enum class Phase { start, readable, sending, waited, posted };

    // The calling thread's room for gathering the buffers of one write
    // (kGather bytes); OpenSSL has encrypted them before the write returns.
    static char* gather_space();

    // True when OpenSSL holds none of the peer's bytes, read or not.
    bool nothing_held() const;
    Step handshake_step();
    Step read_step(void* data, std::size_t size);
    Step write_step(const void* data, std::size_t size);
    Step shutdown_step();
    boost::system::error_code failure(int result);
    // Around each call into OpenSSL: errors of earlier calls are cleared
    // before it, and what it returned becomes a step after it.
    void begin_call();
    Step outcome(int result, std::size_t n);

    Drain drain(bool must_wait);
    // The backlog's first chunk, to hand to async_write.
    boost::asio::const_buffer backlog_front() const;
    // Takes the result of sending the first chunk; true while more waits.
    // When none does (or sending failed), wakes the operations waiting.
    bool sent(const boost::system::error_code& error);

    template <class Self>
    void wait_readable(Self&& self) {
        // A wait, not a peek: asio tries a receive at once before it waits,
        // and OpenSSL has just found the socket empty.
        socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Self>(self));
    }
    template <class Self>
    void send_front(Self&& self) {
        boost::asio::async_write(socket_, backlog_front(), std::forward<Self>(self));
    }

    // Takes the outcome of an operation's call into OpenSSL: waits until
    // the socket is readable when OpenSSL asks for more bytes (the operation
    // then comes back with Phase::readable and calls again), or keeps the
    // result and runs the drain the operation needs before it completes.
    template <class Self, class Op>
    static void proceed(Self& self, Op& op, const Step& step, bool must_wait) {
        if (step.want_read) {
            op.phase = Phase::readable;
            op.stream.wait_readable(std::move(self));
            return;
        }
        op.error = step.error;
        op.bytes = step.bytes;
        drain_then_complete(self, op, must_wait);
    }

    // Runs the drain an operation needs, then completes it. The operation
    // comes back with Phase::sending after each chunk it sent, or
    // Phase::waited once another operation's sending has ended.
    template <class Self, class Op>
    static void drain_then_complete(Self& self, Op& op, bool must_wait) {
        switch (op.stream.drain(must_wait)) {
        case Drain::send:
            op.phase = Phase::sending;
            op.stream.send_front(std::move(self));
            return;
        case Drain::wait:
            op.phase = Phase::waited;
            op.stream.waiters_.emplace_back(std::move(self));
            return;
        case Drain::none:
            break;
        }
        complete(self, op);
    }

    // Completes the operation with its result, through a post when nothing
    // asynchronous has happened yet.
    template <class Self, class Op>
    static void complete(Self& self, Op& op) {
        if (op.phase == Phase::start) {
            op.phase = Phase::posted;
            boost::asio::post(std::move(self));
            return;
        }
        op.finish(self);
    }

    // Handles the phases every operation shares. True when the operation
    // has been passed on or completed.
    template <class Self, class Op>
    static bool resume(Self& self, Op& op, const boost::system::error_code& ec, bool must_wait) {
        switch (op.phase) {
        case Phase::start:
            return false;
        case Phase::readable:
            // Readable: bytes, the end or an error, which OpenSSL takes from
            // here. A closed socket ends the operation.
            if (ec && ec != boost::asio::error::eof) {
                op.error = ec;
                op.bytes = 0;
                op.finish(self);
                return true;
            }
            return false;
        case Phase::sending:
            if (op.stream.sent(ec)) {
                op.stream.send_front(std::move(self));
                return true;
            }
            if (ec && must_wait) {
                op.error = ec;
                op.bytes = 0;
            }
            op.finish(self);
            return true;
        case Phase::waited:
            if (ec && must_wait) {
                op.error = ec;
                op.bytes = 0;
            }
            op.finish(self);
            return true;
        case Phase::posted:
            op.finish(self);
            return true;
        }
        return true;
    }

    struct HandshakeOp {
        TlsStream& stream;
        Phase phase = Phase::start;
        boost::system::error_code error{};
        std::size_t bytes = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (resume(self, *this, ec, true)) return;
            // The drain sends the server's flight, or the alert that ends
            // the handshake.
            proceed(self, *this, stream.handshake_step(), true);
        }
        template <class Self>
        void finish(Self& self) {
            self.complete(error);
        }
    };

    template <class MutableBuffers>
    struct ReadOp {
        TlsStream& stream;
        MutableBuffers buffers;
        Phase phase = Phase::start;
        boost::system::error_code error{};
        std::size_t bytes = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (resume(self, *this, ec, false)) return;
            boost::asio::mutable_buffer target;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                target = *it;
                if (target.size() > 0) break;
            }
            // With nothing of the peer's held by OpenSSL, the socket is
            // waited for first: a read started right after a write would
            // otherwise mostly find it empty, at the cost of a system call.
            if (phase == Phase::start && target.size() > 0 && stream.nothing_held()) {
                phase = Phase::readable;
                stream.wait_readable(std::move(self));
                return;
            }
            // Reading may have produced records (an alert, a KeyUpdate); the
            // read does not wait for them while a write is sending anyway.
            proceed(self, *this, target.size() > 0 ? stream.read_step(target.data(), target.size()) : Step{}, false);
        }
        template <class Self>
        void finish(Self& self) {
            self.complete(error, bytes);
        }
    };

    template <class ConstBuffers>
    struct WriteOp {
        TlsStream& stream;
        ConstBuffers buffers;
        Phase phase = Phase::start;
        boost::system::error_code error{};
        std::size_t bytes = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (resume(self, *this, ec, true)) return;
            proceed(self, *this, write_buffers(), true);
        }

        // One call into OpenSSL: a large first buffer as it is, small ones
        // gathered so that a header and its body go out as one record.
        Step write_buffers() {
            auto it = boost::asio::buffer_sequence_begin(buffers);
            const auto end = boost::asio::buffer_sequence_end(buffers);
            while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
            if (it == end) return {};
            const boost::asio::const_buffer first = *it;
            auto rest = std::next(it);
            while (rest != end && boost::asio::const_buffer(*rest).size() == 0) ++rest;
            if (rest == end || first.size() >= kGather) {
                return stream.write_step(first.data(), std::min(first.size(), kMaxWrite));
            }
            char* const gathered = gather_space();
            const std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(gathered, kGather), buffers);
            return stream.write_step(gathered, size);
        }
        template <class Self>
        void finish(Self& self) {
            self.complete(error, bytes);
        }
    };

    struct ShutdownOp {
        TlsStream& stream;
        Phase phase = Phase::start;
        boost::system::error_code error{};
        std::size_t bytes = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (resume(self, *this, ec, true)) return;
            proceed(self, *this, stream.shutdown_step(), true);
        }
        template <class Self>
        void finish(Self& self) {
            self.complete(error);
        }
    };

    friend struct TlsBio;

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
    // Records the socket has not taken yet, oldest first; the first may be
    // on its way (list nodes stay put while more are added).
    std::list<std::string> backlog_;
    // Operations waiting for another one's sending to end.
    std::vector<boost::asio::any_completion_handler<void(boost::system::error_code)>> waiters_;
    boost::system::error_code write_error_;  // sending has failed; nothing more is sent
    int last_errno_ = 0;                     // of the socket call that failed in the last OpenSSL call
    bool sending_ = false;                   // an operation is sending the backlog
};

// Teardown for a WebSocket over the stream: close_notify, then the TCP
// connection's own teardown.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

namespace detail {

// close_notify, then the TCP connection's own teardown.
struct TlsTeardownOp {
    TlsStream& stream;
    boost::beast::role_type role;
    int state = 0;
    boost::system::error_code first{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (state == 0) {
            state = 1;
            stream.async_shutdown(std::move(self));
            return;
        }
        if (state == 1) {
            state = 2;
            first = ec;
            using boost::beast::websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(self));
            return;
        }
        self.complete(first ? first : ec);
    }
};

}  // namespace detail

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(detail::TlsTeardownOp{stream, role}, handler,
                                                                         stream);
}

}  // namespace kestrimon::server
