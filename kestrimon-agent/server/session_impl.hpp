// The WebSocket session of one phone, over any stream Beast can carry a
// WebSocket on. Included by the HTTP/1.1 transport and the fuzz targets only:
// Beast's headers are heavy.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent/agent.hpp"
#include "protocol/protocol.hpp"
#include "server/session.hpp"

namespace kestrimon::server {

// Largest message a phone may send; Beast has no separate per-frame limit,
// so one frame may be as large as a whole message.
inline constexpr std::size_t kMaxWebSocketMessage = 64 * 1024 * 1024;
// How long the closing handshake after a revocation may take.
inline constexpr std::chrono::seconds kCloseTimeout{5};

// Sends the text as one text frame; false when the connection failed. The
// text must stay alive until the write completes.
template <class WebSocket>
boost::asio::awaitable<bool> send_text(WebSocket& ws, const std::string& text) {
    namespace asio = boost::asio;
    ws.text(true);
    const auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Sends the message as one text frame; false when the connection failed.
template <class WebSocket>
boost::asio::awaitable<bool> send(WebSocket& ws, const protocol::Message& message) {
    const std::string text = protocol::to_json(message);
    co_return co_await send_text(ws, text);
}

// Sends an event's message, using the text the agent rendered once for all
// sessions when there is one.
template <class WebSocket>
boost::asio::awaitable<bool> send(WebSocket& ws, const protocol::Message& message,
                                  const std::shared_ptr<const std::string>& json) {
    if (json) {
        const std::shared_ptr<const std::string> keep = json;
        co_return co_await send_text(ws, *keep);
    }
    co_return co_await send(ws, message);
}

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
          events_(agent_->subscribe()),
          wakeup_(std::make_shared<Wakeup>(ws.get_executor())) {}

    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // Returns when the session has ended and no operation is left running.
    boost::asio::awaitable<void> run() {
        // The broadcast calls the waker on the sending thread; it only posts
        // a wake-up to this session's executor, once until the session has
        // looked at the subscription again.
        events_.set_waker([weak = std::weak_ptr<Wakeup>(wakeup_), executor = ws_.get_executor()] {
            const auto wakeup = weak.lock();
            if (!wakeup || wakeup->posted.exchange(true)) return;
            boost::asio::post(executor, [weak] {
                if (const auto w = weak.lock()) {
                    w->events_ready = true;
                    w->timer.cancel();
                }
            });
        });

        if (!still_paired()) {
            co_await close_revoked();
        } else if (co_await greet()) {
            while (co_await step()) {
            }
        }
        co_await finish();
    }

private:
    using Item = agent::EventSubscription::Item;

    struct Wakeup {
        explicit Wakeup(const typename WebSocket::executor_type& executor)
            : timer(executor, std::chrono::steady_clock::time_point::max()) {}
        boost::asio::steady_timer timer;  // cancelled to wake the session
        bool events_ready = true;         // the subscription may hold events
        std::atomic<bool> posted{false};  // a wake-up is on its way
    };

    struct Frame {
        boost::system::error_code ec;
        bool text = false;
    };

    // A revocation between the token check and the subscription sent no
    // event to this session; it is caught here, once the subscription
    // guarantees that any later one will be.
    bool still_paired() const {
        const auto devices = agent_->devices();
        return std::any_of(devices.begin(), devices.end(), [&](const auto& device) { return device.id == device_; });
    }

    boost::asio::awaitable<bool> greet() {
        for (const protocol::Message& message : {agent_->hello(), agent_->state_message(), agent_->outputs_message()}) {
            if (!co_await send(ws_, message)) co_return false;
        }
        co_return true;
    }

    // Handles one frame or one event; false when the session ends.
    boost::asio::awaitable<bool> step() {
        if (!frame_ && !reading_) start_read();
        take_event();
        if (!frame_ && !event_) {
            co_await sleep();
            co_return true;
        }
        // When both are ready, a coin decides which goes first, so neither
        // a chatty phone nor a stream of events can starve the other.
        if (frame_ && (!event_ || coin())) {
            const Frame frame = *frame_;
            frame_.reset();
            co_return co_await handle_frame(frame);
        }
        Item item = std::move(*event_);
        event_.reset();
        co_return co_await handle_event(std::move(item));
    }

    void start_read() {
        reading_ = true;
        ws_.async_read(buffer_, [this, keep = wakeup_](boost::system::error_code ec, std::size_t) {
            reading_ = false;
            frame_ = Frame{ec, ws_.got_text()};
            keep->timer.cancel();
        });
    }

    void take_event() {
        if (event_ || !wakeup_->events_ready) return;
        // Cleared before looking, so that a send from now on posts again.
        wakeup_->posted.store(false);
        wakeup_->events_ready = false;
        event_ = events_.try_recv();
        if (event_) wakeup_->events_ready = true;  // there may be more
    }

    boost::asio::awaitable<void> sleep() {
        wakeup_->timer.expires_at(std::chrono::steady_clock::time_point::max());
        co_await wakeup_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    static bool coin() {
        thread_local std::minstd_rand random{std::random_device{}()};
        return (random() & 1) != 0;
    }

    boost::asio::awaitable<bool> handle_frame(const Frame& frame) {
        // A close frame, a protocol violation, bad UTF-8, a message over the
        // limit or a broken connection all end the session.
        if (frame.ec) co_return false;
        if (!frame.text) {
            release_buffer();
            co_return true;
        }
        const std::string text = boost::beast::buffers_to_string(buffer_.data());
        release_buffer();
        co_return co_await send(ws_, answer(*agent_, text));
    }

    // Keeps an idle session small after a large message.
    void release_buffer() {
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > 16 * 1024) buffer_ = boost::beast::flat_buffer();
    }

    boost::asio::awaitable<bool> handle_event(Item item) {
        if (auto* event = std::get_if<agent::Event>(&item)) {
            if (auto* state = std::get_if<agent::event::State>(event)) {
                co_return co_await send(ws_, state->message, state->json);
            }
            if (auto* outputs = std::get_if<agent::event::Outputs>(event)) {
                co_return co_await send(ws_, outputs->message, outputs->json);
            }
            if (auto* revoked = std::get_if<agent::event::Revoked>(event); revoked && revoked->device_id == device_) {
                co_await close_revoked();
                co_return false;
            }
            co_return true;  // other devices, pairing and device-list changes
        }
        if (std::holds_alternative<agent::Lagged>(item)) co_return co_await send(ws_, agent_->state_message());
        co_return false;  // the broadcast has closed
    }

    // Sends the close frame 1008 "device revoked"; how the closing
    // handshake ends is not looked at, and it may take only so long.
    boost::asio::awaitable<void> close_revoked() {
        namespace websocket = boost::beast::websocket;
        websocket::stream_base::timeout timeout =
            websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
        timeout.handshake_timeout = kCloseTimeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "device revoked"),
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    // Stops the events and waits for an outstanding read, which refers to
    // this session, before the session goes away.
    boost::asio::awaitable<void> finish() {
        events_.set_waker({});
        if (reading_) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(ws_).close(ignored);
        }
        while (reading_) co_await sleep();
    }

    const std::shared_ptr<agent::Agent> agent_;
    const std::string device_;
    WebSocket& ws_;
    agent::EventSubscription events_;
    const std::shared_ptr<Wakeup> wakeup_;
    boost::beast::flat_buffer buffer_;
    bool reading_ = false;
    std::optional<Frame> frame_;
    std::optional<Item> event_;
};

// Accepts the upgrade request (answering 101) and runs the session of the
// device on the stream until it ends.
template <class Stream, class Request>
boost::asio::awaitable<void> run_websocket(Stream& stream, Request request, std::shared_ptr<agent::Agent> agent,
                                           std::string device) {
    namespace websocket = boost::beast::websocket;
    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(kMaxWebSocketMessage);
    // No idle limit and no pings of our own; the handshake is already read.
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    {
        const auto [ec] = co_await ws.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
        request = {};
        if (ec) co_return;
    }
    WsSession<websocket::stream<Stream&>> session(std::move(agent), std::move(device), ws);
    co_await session.run();
}

}  // namespace kestrimon::server
