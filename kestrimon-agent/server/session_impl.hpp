// The WebSocket session of one phone, over any stream Beast can carry a
// WebSocket on. Included by the HTTP/1.1 transport and the fuzz targets only:
// Beast's headers are heavy.
//
// A session is two coroutines on the connection's strand, in the manner of
// Beast's chat examples: a reader that takes the phone's frames one at a
// time and queues the reply to each, and a writer that sends the queued
// replies and the agent's events. The broadcast wakes the session through
// its io_context's wake queue (wake_queue.hpp), or by a post to its strand
// where the executor is a strand; nothing waits on a timer. On a plain
// socket a push goes straight to the kernel from the wake-up itself whenever
// nothing else is being written (see direct_push.hpp); the writer takes over
// only for what the socket does not take at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent/agent.hpp"
#include "protocol/protocol.hpp"
#include "server/direct_push.hpp"
#include "server/session.hpp"
#include "server/wake_queue.hpp"

namespace kestrimon::server {

// Largest message a phone may send: requests are well under 1 KiB, so 1 MiB
// leaves room for any client while keeping a session's memory small. A
// larger message ends the session with close code 1009.
inline constexpr std::size_t kMaxWebSocketMessage = 1024 * 1024;
// How long the closing handshake after a revocation may take.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// Replies waiting to be sent before the session stops reading the phone's
// frames; a phone that sends faster than it reads is held back by TCP.
inline constexpr std::size_t kMaxQueuedReplies = 8;
// TCP keepalive on a session's socket: a phone that vanished from the
// network without closing is noticed after about two minutes of silence
// (60 s idle, then 6 probes 10 s apart). The session itself sends no pings
// and has no idle limit.
inline constexpr int kKeepaliveIdleSeconds = 60;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 6;
// What the switch to WebSocket names as the server, instead of the library.
inline constexpr std::string_view kServerName = "kestrimon-agent";

namespace detail {

// One coroutine of a session waits here until another part of the same
// session, on the same strand, wakes it. The waiting coroutine keeps its
// own condition and checks it again after each wake-up, so a wake-up with
// nobody waiting is simply dropped. Holds the coroutine's resumption
// itself, so that waiting and waking allocate nothing.
class StrandWaiter {
public:
    using Resume = boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>;

    boost::asio::awaitable<void> wait() {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this](auto resume) {
                static_assert(std::is_same_v<decltype(resume), Resume>);
                resume_.emplace(std::move(resume));
            },
            boost::asio::use_awaitable);
    }

    bool waiting() const { return resume_.has_value(); }

    // From a plain handler on the strand: resumes the waiting coroutine
    // right here, as the completion of an operation would.
    void wake_here() {
        if (!resume_) return;
        Resume resume = std::move(*resume_);
        resume_.reset();
        std::move(resume)();
    }

    // From inside another coroutine: the waiting one resumes in a handler of
    // its own on the executor.
    template <class Executor>
    void wake_later(const Executor& executor) {
        if (!resume_) return;
        Resume resume = std::move(*resume_);
        resume_.reset();
        boost::asio::post(executor, std::move(resume));
    }

private:
    std::optional<Resume> resume_;
};

// TCP keepalive on the socket under the stream; nothing for streams that do
// not end in a TCP socket (socket pairs in tests and fuzz targets).
template <class Stream>
void keep_alive(Stream& stream) {
    auto& lowest = boost::beast::get_lowest_layer(stream);
    if constexpr (std::is_same_v<std::decay_t<decltype(lowest)>, boost::asio::ip::tcp::socket>) {
        using Idle = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
        using Interval = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
        using Probes = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
        // A socket that refuses an option keeps working as before; the
        // session does not depend on it.
        boost::system::error_code ignored;
        lowest.set_option(Idle(kKeepaliveIdleSeconds), ignored);
        lowest.set_option(Interval(kKeepaliveIntervalSeconds), ignored);
        lowest.set_option(Probes(kKeepaliveProbes), ignored);
        lowest.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    }
}

}  // namespace detail

// One session: greets the phone, then answers its frames and forwards the
// agent's events until either side ends it. Everything runs on the stream's
// executor, which must be a strand (or a single-threaded context).
template <class WebSocket>
class WsSession {
public:
    WsSession(std::shared_ptr<agent::Agent> agent, std::string device, WebSocket& ws)
        : agent_(std::move(agent)),
          device_(std::move(device)),
          ws_(ws),
          executor_(ws.get_executor()),
          wake_queue_(detail::WakeQueue::of(executor_)),
          events_(agent_->subscribe()) {}

    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // Returns when the session has ended and nothing refers to it any more.
    boost::asio::awaitable<void> run() {
        using namespace boost::asio::experimental::awaitable_operators;
        // A revocation between the token check and the subscription sent no
        // event to this session; it is caught here, once the subscription
        // guarantees that any later one will be.
        if (!still_paired()) {
            co_await close_revoked();
            co_return;
        }
        if (!co_await greet()) co_return;
        // Events sent since the subscription wait in the broadcast; the
        // writer looks there first.
        events_.set_waker([this] {
            if (wake_posted_.exchange(true, std::memory_order_acq_rel)) return;
            if (wake_queue_ != nullptr) {
                wake_queue_->push(wake_node_);
            } else {
                boost::asio::post(executor_, [this] { on_events(); });
            }
        });
        co_await (read_frames() && write_frames());
        // Once set_waker returns no waker runs any more, but one wake-up may
        // still be on its way to the strand; it refers to this session.
        events_.set_waker({});
        while (wake_posted_.load(std::memory_order_acquire)) co_await finished_.wait();
    }

private:
    // The part of an event the session needs, taken from the broadcast
    // without copying the event.
    struct Push {
        std::shared_ptr<const std::string> json;  // a state or outputs message to send
        bool revoked = false;                     // this session's device was revoked
    };
    using Item = std::variant<Push, agent::Lagged, agent::Closed>;

    bool still_paired() const { return agent_->still_paired(device_); }

    boost::asio::awaitable<bool> send_text(const std::string& text) {
        ws_.text(true);
        const auto [ec, n] =
            co_await ws_.async_write(boost::asio::buffer(text), boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    boost::asio::awaitable<bool> greet() {
        const std::string hello = protocol::to_json(agent_->hello());
        if (!co_await send_text(hello)) co_return false;
        // Each awaited message gets a variable of its own: GCC 12 may destroy
        // a temporary twice when a co_await sits inside a call's arguments.
        const protocol::Message state_message = co_await agent_->async_state_message();
        const std::string state = protocol::to_json(state_message);
        if (!co_await send_text(state)) co_return false;
        const protocol::Message outputs_message = co_await agent_->async_outputs_message();
        const std::string outputs = protocol::to_json(outputs_message);
        co_return co_await send_text(outputs);
    }

    // ---- the reader

    boost::asio::awaitable<void> read_frames() {
        boost::beast::flat_buffer buffer;
        while (!ended_) {
            // A close frame, a protocol violation, bad UTF-8, a message over
            // the limit or a broken connection all end the session.
            const auto [ec, n] = co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec || ended_) break;
            if (!ws_.got_text()) {
                release(buffer);
                continue;
            }
            // A revoked device's commands are not carried out, even when the
            // revocation's event has not reached this session yet.
            // The writer sends the close frame, after what it is sending now.
            if (!still_paired()) {
                close_requested_ = true;
                writer_.wake_later(executor_);
                co_return;
            }
            const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            protocol::Message reply = co_await async_answer(*agent_, text);
            release(buffer);
            if (ended_) break;
            replies_.push_back(protocol::to_json(reply));
            writer_.wake_later(executor_);
            while (replies_.size() >= kMaxQueuedReplies && !ended_) co_await reader_.wait();
        }
        end();
    }

    // Keeps an idle session small after a large message.
    static void release(boost::beast::flat_buffer& buffer) {
        buffer.consume(buffer.size());
        if (buffer.capacity() > 16 * 1024) buffer = boost::beast::flat_buffer();
    }

    // ---- the writer

    boost::asio::awaitable<void> write_frames() {
        while (!ended_) {
            if constexpr (kDirect) {
                if (unsent_) {
                    if (!co_await send_unsent()) break;
                    continue;
                }
            }
            if (close_requested_) {
                co_await close_revoked();
                break;
            }
            const bool reply_ready = !replies_.empty();
            // When both are ready, a coin decides which goes first, so neither
            // a chatty phone nor a stream of events can starve the other.
            if (reply_ready && (!events_ready_ || coin())) {
                const std::string reply = std::move(replies_.front());
                replies_.pop_front();
                reader_.wake_later(executor_);
                if (!co_await send_text(reply)) break;
                continue;
            }
            if (!events_ready_ && !taken_) {
                co_await writer_.wait();
                continue;
            }
            // The next event. A push is sent from here rather than through
            // send_text, one coroutine frame less on the path every push takes.
            std::optional<Item> item;
            if (taken_) {
                item = std::move(taken_);
                taken_.reset();
            } else {
                item = events_.try_recv_with([this](const agent::Event& event) { return push_of(event); });
            }
            if (!item) {
                events_ready_ = false;
                continue;
            }
            if (auto* push = std::get_if<Push>(&*item)) {
                if (push->revoked) {
                    co_await close_revoked();
                    break;
                }
                if (!push->json) continue;  // other devices, pairing and device-list changes
                if constexpr (kDirect) {
                    if (can_send_now()) {
                        send_now(std::move(push->json));
                        continue;
                    }
                }
                const std::shared_ptr<const std::string> json = std::move(push->json);
                ws_.text(true);
                const auto [ec, n] =
                    co_await ws_.async_write(boost::asio::buffer(*json), boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec) break;
                continue;
            }
            if (!std::holds_alternative<agent::Lagged>(*item)) break;  // the broadcast has closed
            // Whatever this session missed may have been its own revocation.
            if (!still_paired()) {
                co_await close_revoked();
                break;
            }
            const protocol::Message fresh = co_await agent_->async_state_message();
            const std::string state = protocol::to_json(fresh);
            if (!co_await send_text(state)) break;
        }
        end();
    }

    Push push_of(const agent::Event& event) const {
        const auto shared = [](const auto& pushed) {
            return pushed.json ? pushed.json : std::make_shared<const std::string>(protocol::to_json(pushed.message));
        };
        if (const auto* state = std::get_if<agent::event::State>(&event)) return Push{shared(*state)};
        if (const auto* outputs = std::get_if<agent::event::Outputs>(&event)) return Push{shared(*outputs)};
        if (const auto* revoked = std::get_if<agent::event::Revoked>(&event)) {
            return Push{nullptr, revoked->device_id == device_};
        }
        return Push{};
    }

    // A plain handler on the strand, run by the broadcast's waker.
    void on_events() {
        wake_posted_.store(false, std::memory_order_release);
        events_ready_ = true;
        if (ended_) {
            finished_.wake_here();
            return;
        }
        if constexpr (kDirect) {
            if (writer_.waiting() && replies_.empty() && !close_requested_) {
                send_events_now();
                return;
            }
        }
        writer_.wake_here();
    }

    // ---- pushes straight to the socket

    static constexpr bool kDirect = detail::kIsGateOnSocket<typename WebSocket::next_layer_type>;

    // While the writer waits: sends what the broadcast holds, as long as the
    // socket takes it whole. Anything else (a frame only partly sent, a
    // revocation, a lag, the end) wakes the writer to deal with it.
    void send_events_now() {
        for (;;) {
            if (!can_send_now()) {
                writer_.wake_here();
                return;
            }
            auto item = events_.try_recv_with([this](const agent::Event& event) { return push_of(event); });
            if (!item) {
                events_ready_ = false;
                return;
            }
            auto* push = std::get_if<Push>(&*item);
            if (push && !push->revoked) {
                if (push->json) send_now(std::move(push->json));
                continue;
            }
            taken_ = std::move(*item);
            writer_.wake_here();
            return;
        }
    }

    // Nothing of the library's or ours is on its way, so a frame may go.
    bool can_send_now() const { return !ws_.next_layer().writing() && !unsent_ && !ended_ && !closing_; }

    // Sends one message now as far as the socket takes it; the rest waits
    // for the writer, and the library's writes wait for that rest.
    void send_now(std::shared_ptr<const std::string> json) {
        detail::OutgoingFrame frame(std::move(json));
        if (!detail::send_now(boost::beast::get_lowest_layer(ws_).native_handle(), frame)) {
            end();
            return;
        }
        if (frame.done()) return;
        ws_.next_layer().hold();
        unsent_.emplace(std::move(frame));
    }

    // Sends the rest of a partly sent frame, however long the phone takes.
    boost::asio::awaitable<bool> send_unsent() {
        const auto [ec, n] = co_await boost::asio::async_write(boost::beast::get_lowest_layer(ws_), unsent_->rest(),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
        unsent_.reset();
        ws_.next_layer().open();
        co_return !ec;
    }

    static bool coin() {
        thread_local std::minstd_rand random{std::random_device{}()};
        return (random() & 1) != 0;
    }

    // Ends the session: both coroutines stop at their next look, and an
    // operation still running on the connection ends with an error (except
    // during the closing handshake, which ends the connection itself).
    void end() {
        if (ended_) return;
        ended_ = true;
        writer_.wake_later(executor_);
        reader_.wake_later(executor_);
        boost::system::error_code ignored;
        if (!closing_) boost::beast::get_lowest_layer(ws_).close(ignored);
        // A write of the library's held back behind our unsent bytes now
        // fails at once instead of waiting for them.
        if constexpr (kDirect) ws_.next_layer().open();
    }

    // Sends the close frame 1008 "device revoked"; how the closing
    // handshake ends is not looked at, and it may take only so long.
    boost::asio::awaitable<void> close_revoked() {
        namespace websocket = boost::beast::websocket;
        closing_ = true;
        websocket::stream_base::timeout timeout =
            websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
        timeout.handshake_timeout = kCloseTimeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "device revoked"),
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
        closing_ = false;
    }

    const std::shared_ptr<agent::Agent> agent_;
    const std::string device_;
    WebSocket& ws_;
    // The connection's strand, kept apart from the stream so that the
    // broadcast's waker, on another thread, never touches the stream.
    const typename WebSocket::executor_type executor_;
    // The wake-ups of all sessions on the executor's io_context, when the
    // executor is the context's own; null on a strand.
    detail::WakeQueue* const wake_queue_;
    detail::WakeQueue::Node wake_node_{[](void* self) { static_cast<WsSession*>(self)->on_events(); }, this};
    agent::EventSubscription events_;
    std::deque<std::string> replies_;         // replies in the order of their requests
    detail::StrandWaiter writer_;             // the writer, while it has nothing to send
    detail::StrandWaiter reader_;             // the reader, while the replies are many
    detail::StrandWaiter finished_;           // the end of run(), while a wake-up is on its way
    std::atomic<bool> wake_posted_{false};    // a wake-up from the broadcast is on its way
    bool events_ready_ = true;                // the broadcast may hold events for this session
    bool close_requested_ = false;            // the reader found the device revoked
    bool closing_ = false;                    // the closing handshake has begun
    bool ended_ = false;
    std::optional<detail::OutgoingFrame> unsent_;  // a push the socket took only in part
    std::optional<Item> taken_;                     // an event the direct path left to the writer
};

// Accepts the upgrade request (answering 101) and runs the session of the
// device on the stream until it ends.
template <class Stream, class Request>
boost::asio::awaitable<void> run_websocket(Stream& stream, Request request, std::shared_ptr<agent::Agent> agent,
                                           std::string device) {
    namespace websocket = boost::beast::websocket;
    detail::keep_alive(stream);
    websocket::stream<detail::SessionLayer<Stream>> ws(stream);
    ws.read_message_max(kMaxWebSocketMessage);
    // No idle limit and no pings of our own; the handshake is already read.
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(boost::beast::http::field::server, kServerName);
    }));
    {
        const auto [ec] = co_await ws.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
        request = {};
        if (ec) co_return;
    }
    WsSession<websocket::stream<detail::SessionLayer<Stream>>> session(std::move(agent), std::move(device), ws);
    co_await session.run();
}

}  // namespace kestrimon::server
