// The connection guard's deadlines on a real timer.
#include "server/limits.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kestrimon::server {
namespace {

using namespace std::chrono_literals;

// An expiry can give the connection one more deadline (an HTTP/2 server
// sends a GOAWAY and allows so long for it to be written); that deadline
// must end the connection too, whether it is set by the expiry itself or by
// a write that starts after it.
TEST(ConnectionGuard, ADeadlineSetAfterAnExpiryEndsTheConnection) {
    enum class Where { InTheExpiry, AfterTheExpiry };
    for (const Where where : {Where::InTheExpiry, Where::AfterTheExpiry}) {
        SCOPED_TRACE(where == Where::InTheExpiry ? "in the expiry" : "after the expiry");
        boost::asio::io_context context;
        std::vector<std::string> seen;
        ConnectionGuard guard(context.get_executor(), [&] { seen.push_back("closed by the guard"); });
        // As the HTTP/2 driver does: the first expiry sends a GOAWAY, the next
        // one closes.
        bool going_away = false;
        guard.on_expiry([&] {
            if (going_away) {
                seen.push_back("closed");
                return;
            }
            going_away = true;
            seen.push_back("expired");
            if (where == Where::InTheExpiry) guard.expire_after(20ms);
        });
        guard.expire_after(10ms);
        context.run_for(5s);
        if (where == Where::AfterTheExpiry) {
            ASSERT_EQ(seen, std::vector<std::string>{"expired"});
            context.restart();
            guard.expire_after(10ms);
            context.run_for(5s);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"expired", "closed"}));
        EXPECT_TRUE(guard.expired());
    }
}

// Runs the context for 50 ms, in which the guard's deadline must not end the
// connection, then until the deadline has ended it, once.
void expect_one_close_after_50ms(boost::asio::io_context& context, const int& closes) {
    context.run_for(50ms);
    EXPECT_EQ(closes, 0);
    context.restart();
    context.run_for(5s);
    EXPECT_EQ(closes, 1);
}

// A deadline moved later is kept, and one that is lifted never ends the
// connection.
TEST(ConnectionGuard, MovedAndLiftedDeadlines) {
    boost::asio::io_context context;
    int closes = 0;
    ConnectionGuard guard(context.get_executor(), [&] { ++closes; });
    guard.expire_after(10ms);
    guard.expire_after(200ms);
    expect_one_close_after_50ms(context, closes);

    context.restart();
    ConnectionGuard lifted(context.get_executor(), [&] { ++closes; });
    lifted.expire_after(10ms);
    lifted.no_deadline();
    context.run_for(100ms);
    EXPECT_EQ(closes, 1);
}

// A busy connection moves its deadline on several times per request, and
// now and then earlier (the head limit after the longer stall limit). The
// timer is set again only when it runs out, not per request, and the
// deadline still ends the connection on time.
TEST(ConnectionGuard, ABusyConnectionKeepsItsTimerAndItsDeadline) {
    boost::asio::io_context context;
    int closes = 0;
    ConnectionGuard guard(context.get_executor(), [&] { ++closes; });
    std::size_t handlers = 0;
    for (int request = 0; request < 1000; ++request) {
        guard.expire_after(600ms);  // idle, waiting for the request
        guard.expire_after(100ms);  // reading its head
        guard.no_deadline();        // answering it
        guard.expire_after(300ms);  // writing the answer
        handlers += context.poll();
    }
    EXPECT_LE(handlers, 2u);
    guard.expire_after(100ms);
    expect_one_close_after_50ms(context, closes);
}

}  // namespace
}  // namespace kestrimon::server
