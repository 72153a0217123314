// Sending a pushed message straight to a plain socket. A server frame is
// not masked, so every session sends the same bytes for an event; handing
// them to the kernel at once costs one system call and no asynchronous
// operation. The WebSocket library must not write at the same time: the
// gate placed between it and the socket tells whether one of its writes is
// on its way, and holds back its next write while bytes of ours are still
// unsent. Used by session_impl.hpp; the library frames everything else.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace kestrimon::server::detail {

template <class T>
inline constexpr bool kIsStreamSocket = false;
template <class Protocol, class Executor>
inline constexpr bool kIsStreamSocket<boost::asio::basic_stream_socket<Protocol, Executor>> = true;

// The header of an unmasked, final text frame carrying `size` bytes.
struct FrameHead {
    std::array<unsigned char, 10> bytes{};
    std::size_t size = 0;

    explicit FrameHead(std::size_t payload) {
        bytes[0] = 0x81;  // FIN, text
        if (payload < 126) {
            bytes[1] = static_cast<unsigned char>(payload);
            size = 2;
        } else if (payload <= 0xffff) {
            bytes[1] = 126;
            bytes[2] = static_cast<unsigned char>(payload >> 8);
            bytes[3] = static_cast<unsigned char>(payload);
            size = 4;
        } else {
            bytes[1] = 127;
            for (int i = 0; i < 8; ++i) bytes[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(payload) >> (56 - 8 * i));
            size = 10;
        }
    }
};

// One text frame on its way: the shared message and how much of the whole
// frame has gone.
struct OutgoingFrame {
    std::shared_ptr<const std::string> text;
    FrameHead head;
    std::size_t sent = 0;

    explicit OutgoingFrame(std::shared_ptr<const std::string> message)
        : text(std::move(message)), head(text->size()) {}

    std::size_t size() const { return head.size + text->size(); }
    bool done() const { return sent == size(); }

    // What is left, as at most two buffers.
    std::array<boost::asio::const_buffer, 2> rest() const {
        if (sent < head.size) {
            return {boost::asio::const_buffer(head.bytes.data() + sent, head.size - sent),
                    boost::asio::const_buffer(text->data(), text->size())};
        }
        return {boost::asio::const_buffer(text->data() + (sent - head.size), text->size() - (sent - head.size)),
                boost::asio::const_buffer()};
    }
};

// Frames up to this size go out of one joined buffer.
inline constexpr std::size_t kJoinedFrame = 1024;

// One non-blocking system call for what is left of the frame. A whole
// small frame is copied into one buffer and sent with send(): the copy costs
// less than the kernel's taking apart of two buffers.
inline ssize_t send_rest(int fd, const OutgoingFrame& frame) {
    if (frame.sent == 0 && frame.size() <= kJoinedFrame) {
        thread_local std::array<char, kJoinedFrame> joined;
        std::copy_n(frame.head.bytes.data(), frame.head.size, joined.data());
        std::copy_n(frame.text->data(), frame.text->size(), joined.data() + frame.head.size);
        return ::send(fd, joined.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const auto rest = frame.rest();
    std::array<iovec, 2> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].iov_base = const_cast<void*>(rest[i].data());
        parts[i].iov_len = rest[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Sends what the socket takes of the frame now, without waiting. False on a
// broken connection; otherwise `frame.sent` says how far it got.
inline bool send_now(int fd, OutgoingFrame& frame) {
    while (!frame.done()) {
        const ssize_t n = send_rest(fd, frame);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        frame.sent += static_cast<std::size_t>(n);
    }
    return true;
}

template <class Gate, class Handler>
struct GateWriteDone;

// The layer between the WebSocket library and the stream under it: reads
// pass through; each write of the library's is known while it is on its
// way, and one that starts while the gate is held waits until it opens.
// The library has at most one write outstanding, so at most one waits.
template <class Next>
class WriteGate {
public:
    using next_layer_type = std::remove_reference_t<Next>;
    using executor_type = typename next_layer_type::executor_type;

    explicit WriteGate(Next next) : next_(next) {}
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& to_write) {
                if (held_) {
                    waiting_ = std::make_unique<Waiting<decltype(handler), Buffers>>(std::move(handler), to_write);
                    return;
                }
                start(std::move(handler), to_write);
            },
            token, buffers);
    }

    // A write of the library's has started and not yet completed.
    bool writing() const { return writing_; }
    // Bytes of ours are unsent: the library's writes wait.
    void hold() { held_ = true; }
    void open() {
        held_ = false;
        if (!waiting_) return;
        auto waiting = std::move(waiting_);
        waiting->start(*this);
    }

private:
    template <class Gate, class Handler>
    friend struct GateWriteDone;

    struct Held {
        virtual ~Held() = default;
        virtual void start(WriteGate& gate) = 0;
    };
    template <class Handler, class Buffers>
    struct Waiting final : Held {
        Waiting(Handler h, const Buffers& b) : handler(std::move(h)), buffers(b) {}
        void start(WriteGate& gate) override { gate.start(std::move(handler), buffers); }
        Handler handler;
        Buffers buffers;
    };

    template <class Handler, class Buffers>
    void start(Handler handler, const Buffers& buffers) {
        writing_ = true;
        next_.async_write_some(buffers, GateWriteDone<WriteGate, Handler>{std::move(handler), this});
    }

    Next next_;
    std::unique_ptr<Held> waiting_;
    bool writing_ = false;
    bool held_ = false;
};

// Completes a write of the library's: the gate learns of it first.
template <class Gate, class Handler>
struct GateWriteDone {
    Handler handler;
    Gate* gate;

    void operator()(boost::system::error_code ec, std::size_t n) {
        gate->writing_ = false;
        std::move(handler)(ec, n);
    }
};

// A gate right above a plain socket: the one place where our own bytes can
// go straight to the kernel.
template <class T>
inline constexpr bool kIsGateOnSocket = false;
template <class Next>
inline constexpr bool kIsGateOnSocket<WriteGate<Next>> = kIsStreamSocket<std::remove_cvref_t<Next>>;

// What a WebSocket runs on: a gate over a plain socket, the stream itself
// otherwise (TLS encrypts every session's bytes apart anyway).
template <class Stream>
using SessionLayer = std::conditional_t<kIsStreamSocket<Stream>, WriteGate<Stream&>, Stream&>;

// The WebSocket library closes the connection through the layer under it.
template <class Next>
void teardown(boost::beast::role_type role, WriteGate<Next>& gate, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteGate<Next>& gate, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kestrimon::server::detail

// The completion keeps the executor, allocator and cancellation slot of the
// library's own handler.
template <template <class, class> class Associator, class Gate, class Handler, class Default>
struct boost::asio::associator<Associator, kestrimon::server::detail::GateWriteDone<Gate, Handler>, Default>
    : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(
        const kestrimon::server::detail::GateWriteDone<Gate, Handler>& done) noexcept {
        return Associator<Handler, Default>::get(done.handler);
    }
    static auto get(const kestrimon::server::detail::GateWriteDone<Gate, Handler>& done, const Default& fallback) noexcept
        -> decltype(Associator<Handler, Default>::get(done.handler, fallback)) {
        return Associator<Handler, Default>::get(done.handler, fallback);
    }
};
