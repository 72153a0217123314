// The WebSocket session of one phone, over any stream Beast can carry a
// WebSocket on (a plain socket or a TLS stream). Included by the HTTP/1.1
// transport and the fuzz targets only: Beast's headers are heavy.
//
// A session is two coroutines on the connection's executor, in the manner of
// Beast's chat-multi example: a reader that takes the phone's frames one at
// a time and queues the reply to each, and a writer that sends the queued
// frames one after another. The agent renders each event's JSON once; the
// queue holds it shared, so a push to a thousand phones is a thousand
// references to one string. The writer waits in one place only, the
// subscription's async_wait: an event completes that wait, and so does the
// reader (with a reply) or whoever wants the session closed, through the
// subscription's notify.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent/agent.hpp"
#include "protocol/protocol.hpp"
#include "server/device_sessions.hpp"
#include "server/session.hpp"

namespace kestrimon::server {

// Largest message a phone may send: requests are well under 1 KiB, so 1 MiB
// leaves room for any client while keeping a session's memory small. A
// larger message ends the session with close code 1009.
inline constexpr std::size_t kMaxWebSocketMessage = 1024 * 1024;
// How long a closing handshake may take, whichever side began it, until
// the connection is closed: a peer that answered the close frame but keeps
// its end of the connection open holds nothing for longer.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// Frames waiting to be sent before the session stops reading the phone's
// frames; a phone that sends faster than it reads is held back by TCP.
inline constexpr std::size_t kMaxQueuedFrames = 8;
// TCP keepalive on a session's socket: a phone that vanished from the
// network without closing is noticed after about two minutes of silence
// (60 s idle, then 6 probes 10 s apart). The session itself sends no pings
// and has no idle limit.
inline constexpr int kKeepaliveIdleSeconds = 60;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 6;
// What the switch to WebSocket names as the server, instead of the library.
inline constexpr std::string_view kServerName = "kestrimon-agent";

namespace session_parts {

// An integer socket option at a level Asio names no option for (TCP's
// keepalive timing), in the shape Asio's set_option takes.
template <int Level, int Name>
class IntegerOption {
public:
    explicit IntegerOption(int value) : value_(value) {}
    template <class Protocol>
    int level(const Protocol&) const {
        return Level;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value_;
    }

private:
    int value_;
};

// TCP keepalive on the socket under the stream; nothing for streams that do
// not end in a TCP socket (socket pairs in tests and fuzz targets).
template <class Stream>
void keep_alive(Stream& stream) {
    auto& lowest = boost::beast::get_lowest_layer(stream);
    using Lowest = std::decay_t<decltype(lowest)>;
    if constexpr (requires { requires std::is_same_v<typename Lowest::protocol_type, boost::asio::ip::tcp>; }) {
        // A socket that refuses an option keeps working as before; the
        // session does not depend on it.
        boost::system::error_code ignored;
        lowest.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepaliveIdleSeconds), ignored);
        lowest.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepaliveIntervalSeconds), ignored);
        lowest.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPCNT>(kKeepaliveProbes), ignored);
        lowest.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    }
}

}  // namespace session_parts

// One session: greets the phone, then answers its frames and forwards the
// agent's events until either side ends it. Everything runs on the stream's
// executor, which must be a strand (or a context one thread runs).
template <class WebSocket>
class WsSession {
public:
    WsSession(std::shared_ptr<agent::Agent> agent, std::string device, WebSocket& ws)
        : agent_(std::move(agent)),
          device_(std::move(device)),
          ws_(ws),
          executor_(ws.get_executor()),
          room_(executor_),
          events_(agent_->subscribe()) {}

    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // Returns when the session has ended and nothing refers to it any more.
    boost::asio::awaitable<void> run() {
        using namespace boost::asio::experimental::awaitable_operators;
        namespace websocket = boost::beast::websocket;
        // From here on this is one of the device's sessions; when it is one
        // too many, the oldest is closed (perhaps this one, on its way in).
        const DeviceSessions::Ticket ticket =
            DeviceSessions::shared().join(agent_.get(), device_, [executor = executor_, remote = std::weak_ptr(remote_)] {
                boost::asio::post(executor, [remote] {
                    if (const auto alive = remote.lock()) {
                        (*alive)->close(websocket::close_reason(websocket::close_code::policy_error, "too many sessions"));
                    }
                });
            });
        // A revocation between the token check and the subscription sent no
        // event to this session; it is caught here, once the subscription
        // guarantees that any later one will be.
        if (!still_paired()) close(revoked());
        if (!close_ && !co_await greet()) co_return;
        // Events sent since the subscription wait in the broadcast.
        co_await (read_frames() && write_frames());
    }

    // Sends the close frame once the frame being written has gone; nothing
    // queued goes after it. The first reason given is the one sent.
    void close(boost::beast::websocket::close_reason reason) {
        if (close_ || ended_) return;
        close_ = std::move(reason);
        wake_writer();
        room_.cancel();
    }

private:
    // The part of an event the session needs, taken from the broadcast
    // without copying the event.
    struct Push {
        std::shared_ptr<const std::string> json;  // a state or outputs message to send
        std::optional<boost::beast::websocket::close_reason> close;  // this session is to end
    };
    using Item = std::variant<Push, agent::Lagged, agent::Closed>;

    static boost::beast::websocket::close_reason revoked() {
        return {boost::beast::websocket::close_code::policy_error, "device revoked"};
    }

    bool still_paired() const { return agent_->registry().still_paired(device_); }

    boost::asio::awaitable<bool> send(const std::string& text) {
        ws_.text(true);
        const auto [ec, n] =
            co_await ws_.async_write(boost::asio::buffer(text), boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    boost::asio::awaitable<bool> greet() {
        const std::string hello = protocol::to_json(agent_->hello());
        if (!co_await send(hello)) co_return false;
        // Each awaited message gets a variable of its own: GCC 12 may destroy
        // a temporary twice when a co_await sits inside a call's arguments.
        const protocol::Message state_message = co_await agent_->audio().async_state_message();
        const std::string state = protocol::to_json(state_message);
        if (!co_await send(state)) co_return false;
        const protocol::Message outputs_message = co_await agent_->audio().async_outputs_message();
        const std::string outputs = protocol::to_json(outputs_message);
        co_return co_await send(outputs);
    }

    // ---- the reader

    boost::asio::awaitable<void> read_frames() {
        boost::beast::flat_buffer buffer;
        while (!ended_) {
            // A close frame, a protocol violation, bad UTF-8, a message over
            // the limit or a broken connection all end the session; the
            // library answers a close frame itself.
            const auto [ec, n] = co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec || ended_) break;
            if (!ws_.got_text() || close_) {
                release(buffer);
                continue;
            }
            // A revoked device's commands are not carried out, even when the
            // revocation's event has not reached this session yet.
            if (!still_paired()) {
                release(buffer);
                close(revoked());
                continue;
            }
            const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            const protocol::Message reply = co_await async_answer(*agent_, text);
            release(buffer);
            if (ended_) break;
            if (close_) continue;
            frames_.push_back(std::make_shared<const std::string>(protocol::to_json(reply)));
            wake_writer();
            while (frames_.size() >= kMaxQueuedFrames && !ended_ && !close_) {
                room_.expires_at(boost::asio::steady_timer::time_point::max());
                reader_waiting_ = true;
                co_await room_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                reader_waiting_ = false;
            }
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
        const auto look = [this](const agent::Event& event) { return push_of(event); };
        while (!ended_) {
            if (close_) {
                co_await close_now();
                break;
            }
            // At most one event joins the queue per frame sent, so neither a
            // chatty phone nor a stream of events starves the other.
            std::optional<Item> item = events_.try_recv_with(look);
            if (!item && frames_.empty()) {
                // Woken by an event, a reply or a close alike; the loop looks
                // at each.
                writer_waiting_ = true;
                co_await events_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                writer_waiting_ = false;
                continue;
            }
            if (item) {
                if (auto* push = std::get_if<Push>(&*item)) {
                    take(std::move(*push));
                } else if (std::holds_alternative<agent::Lagged>(*item)) {
                    co_await catch_up();
                } else {
                    break;  // the agent is gone
                }
            }
            if (frames_.empty()) continue;
            const std::shared_ptr<const std::string> frame = std::move(frames_.front());
            frames_.pop_front();
            if (reader_waiting_) room_.cancel();
            ws_.text(true);
            const auto [ec, n] =
                co_await ws_.async_write(boost::asio::buffer(*frame), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) break;
        }
        end();
    }

    // Queues what an event sends, or asks for the close it calls for.
    void take(Push push) {
        if (push.close) {
            close(std::move(*push.close));
        } else if (push.json) {
            frames_.push_back(std::move(push.json));
        }
        // other devices, pairing and device-list changes send nothing
    }

    // After a lag notice: whatever this session missed may have been its
    // own revocation; otherwise the fresh state goes before the events still
    // held.
    boost::asio::awaitable<void> catch_up() {
        if (!still_paired()) {
            close(revoked());
            co_return;
        }
        const protocol::Message fresh = co_await agent_->audio().async_state_message();
        frames_.push_back(std::make_shared<const std::string>(protocol::to_json(fresh)));
    }

    Push push_of(const agent::Event& event) const {
        namespace websocket = boost::beast::websocket;
        const auto shared = [](const auto& pushed) {
            return pushed.json ? pushed.json : std::make_shared<const std::string>(protocol::to_json(pushed.message));
        };
        if (const auto* state = std::get_if<agent::event::State>(&event)) return Push{shared(*state), {}};
        if (const auto* outputs = std::get_if<agent::event::Outputs>(&event)) return Push{shared(*outputs), {}};
        if (const auto* gone = std::get_if<agent::event::Revoked>(&event)) {
            if (gone->device_id == device_) return Push{nullptr, revoked()};
        }
        if (std::holds_alternative<agent::event::GoingAway>(event)) {
            return Push{nullptr, websocket::close_reason(websocket::close_code::going_away, "going away")};
        }
        return Push{};
    }

    // Interrupts the writer's wait for events, so that it looks at the queue
    // and at close_ again; nothing when it is not waiting.
    void wake_writer() {
        if (writer_waiting_) events_.notify();
    }

    // Ends the session: both coroutines stop at their next look, and an
    // operation still running on the connection ends with an error (except
    // during the closing handshake, which ends the connection itself, within
    // the handshake timeout).
    void end() {
        if (ended_) return;
        ended_ = true;
        wake_writer();
        room_.cancel();
        boost::system::error_code ignored;
        if (!closing_) boost::beast::get_lowest_layer(ws_).close(ignored);
    }

    // The closing handshake; how it ends is not looked at.
    boost::asio::awaitable<void> close_now() {
        closing_ = true;
        co_await ws_.async_close(*close_, boost::asio::as_tuple(boost::asio::use_awaitable));
        closing_ = false;
    }

    const std::shared_ptr<agent::Agent> agent_;
    const std::string device_;
    WebSocket& ws_;
    const typename WebSocket::executor_type executor_;
    // Wakes the reader when the queue has room again.
    boost::asio::steady_timer room_;
    agent::EventSubscription events_;
    std::deque<std::shared_ptr<const std::string>> frames_;  // in the order they go out
    bool writer_waiting_ = false;  // the writer is in events_.async_wait
    bool reader_waiting_ = false;  // the reader waits for room in the queue
    std::optional<boost::beast::websocket::close_reason> close_;  // the close frame to send next
    bool closing_ = false;                                       // the closing handshake has begun
    bool ended_ = false;
    // How a close asked for from another thread finds this session, on its
    // executor, as long as it is there.
    const std::shared_ptr<WsSession*> remote_ = std::make_shared<WsSession*>(this);
};

// Accepts the upgrade request (answering 101) and runs the session of the
// device on the stream until it ends.
template <class Stream, class Request>
boost::asio::awaitable<void> run_websocket(Stream& stream, Request request, std::shared_ptr<agent::Agent> agent,
                                           std::string device) {
    namespace websocket = boost::beast::websocket;
    session_parts::keep_alive(stream);
    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(kMaxWebSocketMessage);
    // No idle limit and no pings of our own; a closing handshake, whoever
    // begins it, is over within kCloseTimeout (the opening one is already
    // read, and its answer is bounded alike).
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeout.handshake_timeout = kCloseTimeout;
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
    WsSession<websocket::stream<Stream&>> session(std::move(agent), std::move(device), ws);
    co_await session.run();
}

}  // namespace kestrimon::server
