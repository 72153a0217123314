#include "server/wake_queue.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace kestrimon::server::detail {
namespace {

namespace asio = boost::asio;

// An object woken from another thread, the way a session is: a flag says a
// wake-up is on its way, and it is cleared first thing when the wake-up runs.
struct Woken {
    std::atomic<bool> posted{false};
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    WakeQueue::Node node{[](void* self) {
                             auto& woken = *static_cast<Woken*>(self);
                             woken.posted.store(false);
                             woken.ran_on = std::this_thread::get_id();
                             woken.runs.fetch_add(1);
                         },
                         this};

    bool wake(WakeQueue& queue) {
        if (posted.exchange(true)) return false;
        queue.push(node);
        return true;
    }
};

TEST(WakeQueue, OnlyTheContextsOwnExecutorHasOne) {
    asio::io_context context;
    EXPECT_NE(WakeQueue::of(context.get_executor()), nullptr);
    EXPECT_EQ(WakeQueue::of(asio::any_io_executor(context.get_executor())), WakeQueue::of(context.get_executor()));
    EXPECT_EQ(WakeQueue::of(asio::any_io_executor(asio::make_strand(context))), nullptr);
    asio::io_context other;
    EXPECT_NE(WakeQueue::of(other.get_executor()), WakeQueue::of(context.get_executor()));
}

// Pushed in one go, everything runs in one handler, in the order pushed.
TEST(WakeQueue, RunsEveryPushedNodeOnceInOrderInOneHandler) {
    asio::io_context context;
    WakeQueue& queue = *WakeQueue::of(context.get_executor());
    std::vector<int> order;
    struct Numbered {
        Numbered(std::vector<int>* o, int n) : order(o), number(n) {}
        std::vector<int>* order;
        int number;
        WakeQueue::Node node{[](void* self) {
                                 auto& n = *static_cast<Numbered*>(self);
                                 n.order->push_back(n.number);
                             },
                             this};
    };
    std::vector<std::unique_ptr<Numbered>> nodes;
    for (int i = 0; i < 5; ++i) nodes.push_back(std::make_unique<Numbered>(&order, i));
    for (auto& n : nodes) queue.push(n->node);
    EXPECT_EQ(context.poll(), 1u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(context.poll(), 0u);
}

// A node pushed again from inside its own run lands on the next handler.
TEST(WakeQueue, ANodeMayBePushedAgainFromItsOwnRun) {
    asio::io_context context;
    WakeQueue& queue = *WakeQueue::of(context.get_executor());
    struct Again {
        WakeQueue* queue;
        int runs = 0;
        WakeQueue::Node node{[](void* self) {
                                 auto& a = *static_cast<Again*>(self);
                                 if (++a.runs < 3) a.queue->push(a.node);
                             },
                             this};
    } again{&queue};
    queue.push(again.node);
    EXPECT_EQ(context.poll_one(), 1u);
    EXPECT_EQ(again.runs, 1);
    EXPECT_EQ(context.poll(), 2u);
    EXPECT_EQ(again.runs, 3);
}

// Many objects woken over and over from another thread while the context's
// thread runs them: no wake-up is lost (each object's last wake-up runs after
// its last change) and all run on the context's thread.
TEST(WakeQueue, WakeUpsFromAnotherThreadAreNeitherLostNorRunElsewhere) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    WakeQueue& queue = *WakeQueue::of(context.get_executor());
    std::thread runner([&] { context.run(); });
    const std::thread::id runner_id = runner.get_id();
    constexpr int kObjects = 200;
    constexpr int kRounds = 300;
    std::vector<Woken> objects(kObjects);
    int woken = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (Woken& object : objects) woken += object.wake(queue) ? 1 : 0;
    }
    // Every object's last wake-up has run once its flag is clear again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (Woken& object : objects) {
        while (object.posted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_FALSE(object.posted.load());
    }
    work.reset();
    runner.join();
    int runs = 0;
    for (const Woken& object : objects) {
        runs += object.runs.load();
        EXPECT_EQ(object.ran_on, runner_id);
    }
    EXPECT_EQ(runs, woken);
}

}  // namespace
}  // namespace kestrimon::server::detail
