// The broadcast read from Boost.Asio coroutines: through async_receive, the
// way the server reads it, and through a waker that fills a channel of the
// reader's own.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/broadcast.hpp"

namespace kestrimon::agent {
namespace {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Runs `io` while another thread sends 0 .. count-1 and then closes the
// broadcast; the reader must have got each value once, in order.
void run_while_sending(asio::io_context& io, std::optional<Broadcast<int>>& channel, int count,
                       const std::vector<int>& got) {
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) channel->send(i);
        channel.reset();
    });
    io.run();
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(BroadcastAsio, CoroutineReaderSeesEveryValueThenClosed) {
    constexpr int kValues = 5000;
    asio::io_context io;
    std::optional<Broadcast<int>> channel(std::in_place, kValues);
    Subscription<int> sub = channel->subscribe();
    Signal signal(io, 1);
    // A full slot already means "look again", so a failed try_send loses nothing.
    sub.set_waker([&signal] { signal.try_send(boost::system::error_code{}); });

    std::vector<int> got;
    bool closed = false;
    int waits = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                while (auto item = sub.try_recv()) {
                    if (std::holds_alternative<Closed>(*item)) {
                        closed = true;
                        co_return;
                    }
                    got.push_back(std::get<int>(*item));
                }
                ++waits;
                co_await signal.async_receive(asio::use_awaitable);
            }
        },
        asio::detached);

    run_while_sending(io, channel, kValues, got);
    sub.set_waker({});
    EXPECT_TRUE(closed);
    EXPECT_LE(waits, kValues + 1);  // at most one wait per wake-up
}

TEST(BroadcastAsio, AsyncReceiveSeesEveryValueFromAnotherThreadThenClosed) {
    constexpr int kValues = 5000;
    asio::io_context io;
    std::optional<Broadcast<int>> channel(std::in_place, kValues);
    Subscription<int> sub = channel->subscribe();
    std::vector<int> got;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, item] = co_await sub.async_receive(asio::as_tuple(asio::use_awaitable));
                EXPECT_FALSE(ec);
                if (std::holds_alternative<Closed>(item)) {
                    closed = true;
                    co_return;
                }
                got.push_back(std::get<int>(item));
            }
        },
        asio::detached);
    // The coroutine waits before anything is sent: the wait alone keeps
    // io.run() going.
    run_while_sending(io, channel, kValues, got);
    EXPECT_TRUE(closed);
}

// What try_recv would hand out comes the same way: values already there,
// a lag notice, and values looked at in place.
TEST(BroadcastAsio, AsyncReceiveTellsOfALagAndLooksInPlace) {
    asio::io_context io;
    Broadcast<std::string> channel(4);
    Subscription<std::string> sub = channel.subscribe();
    for (int i = 1; i <= 6; ++i) channel.send(std::string(static_cast<std::size_t>(i), 'x'));
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                auto [ec, item] = co_await sub.async_receive_with([](const std::string& v) { return v.size(); },
                                                                  asio::as_tuple(asio::use_awaitable));
                if (const auto* size = std::get_if<std::size_t>(&item)) seen.push_back(std::to_string(*size));
                if (const auto* lag = std::get_if<Lagged>(&item)) seen.push_back("lagged " + std::to_string(lag->missed));
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"lagged 2", "3", "4", "5", "6"}));
}

// A cancelled wait ends with operation_aborted and loses nothing; so does
// one whose subscription goes away.
TEST(BroadcastAsio, CancellingOrDroppingEndsTheWaitAndLosesNothing) {
    asio::io_context io;
    Broadcast<int> channel(8);
    std::optional<Subscription<int>> sub(channel.subscribe());
    asio::cancellation_signal cancel;
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int round = 0; round < 3; ++round) {
                auto [ec, item] = co_await sub->async_receive(
                    asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
                if (ec == asio::error::operation_aborted) {
                    seen.push_back(std::holds_alternative<Closed>(item) ? "aborted" : "aborted with an item");
                    continue;
                }
                seen.push_back(std::to_string(std::get<int>(item)));
            }
        },
        asio::detached);
    io.poll();  // waiting
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    channel.send(7);
    io.poll();
    ASSERT_EQ(seen, (std::vector<std::string>{"aborted", "7"}));
    sub.reset();
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"aborted", "7", "aborted"}));
}


// notify() completes the wait in progress as an item would, without one;
// with no wait in progress the next one completes at once, and only that one.
TEST(BroadcastAsio, NotifyWakesTheWaitNowOrTheNextOne) {
    asio::io_context io;
    const auto busy = asio::make_work_guard(io);  // poll() stays usable between the waits
    Broadcast<int> channel(8);
    Subscription<int> sub = channel.subscribe();
    std::vector<std::string> seen;
    const auto wait = [&](const char* name) {
        sub.async_wait(asio::bind_executor(io, [&, name](boost::system::error_code ec) {
            seen.push_back(std::string(name) + (ec ? " error" : ""));
        }));
    };
    wait("first");
    io.poll();
    EXPECT_TRUE(seen.empty());  // nothing sent, nothing notified: still waiting
    sub.notify();
    EXPECT_TRUE(seen.empty());  // never inside the call that completes it
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
    EXPECT_FALSE(sub.try_recv());  // a notice is no item

    sub.notify();  // nobody waits: kept for the next wait
    wait("second");
    io.poll();
    wait("third");
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    channel.send(1);
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
}

// One send to subscriptions waiting on several threads and strands: every
// wait completes once, on its own executor, and each reader gets the value.
TEST(BroadcastAsio, OneSendCompletesEveryWaitOnItsOwnExecutor) {
    constexpr int kPerExecutor = 50;
    asio::io_context first(1);
    asio::io_context second(1);
    auto strand = asio::make_strand(first);
    std::optional<Broadcast<int>> channel(std::in_place, 8);
    struct Reader {
        Subscription<int> sub;
        std::function<bool()> on_executor;  // whether the caller runs on the reader's executor
        bool completed_there = false;
        int value = -1;
    };
    std::vector<std::unique_ptr<Reader>> readers;
    std::atomic<int> done{0};
    const auto spawn = [&](auto executor) {
        for (int i = 0; i < kPerExecutor; ++i) {
            readers.push_back(std::make_unique<Reader>(
                Reader{channel->subscribe(), [executor] { return executor.running_in_this_thread(); }}));
            Reader& reader = *readers.back();
            asio::co_spawn(
                executor,
                [&reader, &done]() -> asio::awaitable<void> {
                    auto [ec, item] = co_await reader.sub.async_receive(asio::as_tuple(asio::use_awaitable));
                    reader.completed_there = reader.on_executor();
                    if (!ec && std::holds_alternative<int>(item)) reader.value = std::get<int>(item);
                    ++done;
                },
                asio::detached);
        }
    };
    spawn(first.get_executor());
    spawn(second.get_executor());
    spawn(strand);
    first.poll();
    second.poll();
    std::thread other([&] { second.run(); });
    channel->send(42);
    first.run();
    other.join();
    EXPECT_EQ(done.load(), 3 * kPerExecutor);
    for (const auto& reader : readers) {
        EXPECT_EQ(reader->value, 42);
        EXPECT_TRUE(reader->completed_there);
    }
}

}  // namespace
}  // namespace kestrimon::agent
