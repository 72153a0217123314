// The broadcast read from a Boost.Asio coroutine the way the server reads
// it: the waker fills a one-slot channel, the coroutine drains with try_recv
// and then waits on that channel, so nothing polls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <vector>

#include "agent/broadcast.hpp"

namespace kestrimon::agent {
namespace {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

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

    std::thread producer([&] {
        for (int i = 0; i < kValues; ++i) channel->send(i);
        channel.reset();
    });
    io.run();
    producer.join();
    sub.set_waker({});

    ASSERT_TRUE(closed);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
    EXPECT_LE(waits, kValues + 1);  // at most one wait per wake-up
}

}  // namespace
}  // namespace kestrimon::agent
