/*
 * Starts run_worker on a thread of its own and checks from the test's thread how it idles, fails
 * and stops. A work guard keeps the context from running out of work between posts. Tests reach
 * the worker by posting handlers and waiting on the futures those handlers fulfil.
 */
#include <time.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/server.hpp"

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A worker thread with work to keep it running, stopped at the end.
class WorkerTest : public testing::Test {
protected:
    ~WorkerTest() override {
        // Stop first: the guard still holds work while join waits. A test may have joined already.
        context_.stop();
        if (worker_.joinable()) worker_.join();
    }

    // The worker's own CPU time, read on the worker.
    std::chrono::nanoseconds worker_cpu() {
        std::promise<std::chrono::nanoseconds> read;
        auto result = read.get_future();
        asio::post(context_, [&read] { read.set_value(thread_cpu()); });
        // Blocks until the worker has run the handler, so call this only while the worker runs.
        return result.get();
    }

    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(context_);
    // Declared last, so the context and its guard exist before the thread uses them.
    std::thread worker_{[this] { run_worker(context_); }};
};

TEST_F(WorkerTest, AnIdleWorkerSleepsInsteadOfSpinning) {
    const auto before = worker_cpu();
    std::this_thread::sleep_for(300ms);
    const auto spent = worker_cpu() - before;
    // A spinning worker would use close to the full 300 ms; a tenth of that is allowed.
    EXPECT_LT(spent, 30ms) << "the worker kept its core while there was nothing to do";
}

TEST_F(WorkerTest, AThrowingHandlerEndsOnlyItself) {
    asio::post(context_, [] { throw std::runtime_error("one task fails"); });
    std::promise<void> ran;
    asio::post(context_, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

TEST_F(WorkerTest, StopsWhenItsContextStops) {
    std::this_thread::sleep_for(20ms);  // asleep by now
    context_.stop();
    // join has no timeout of its own, so it runs in a task whose future can be timed.
    auto joined = std::async(std::launch::async, [this] { worker_.join(); });
    EXPECT_EQ(joined.wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace kestrimon::server
