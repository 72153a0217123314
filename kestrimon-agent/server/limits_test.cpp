// The connection guard's deadlines on a real timer; the registry's choice
// of whom to close and whom to let in; the budgets for held bytes.
#include "server/limits.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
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

// When the cap is reached the registry closes an idle connection: one of the
// address holding the most, its oldest, and none younger than the grace
// period while an older one can go. Times are given, not waited for.
TEST(ConnectionRegistry, ClosesForRoomByAddressAndAge) {
    using Clock = ConnectionRegistry::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    struct Open {
        std::string name;
        std::string peer;
        double at;
        bool busy = false;
    };
    struct Case {
        std::string what;
        std::vector<Open> open;  // in order, filling the cap of 4
        std::string closed;      // the one closed when a fifth comes at 10 s
    };
    const std::vector<Case> cases = {
        {"the address holding the most loses its oldest",
         {{"phone", "10.0.0.1", 0}, {"a1", "10.0.0.9", 1}, {"a2", "10.0.0.9", 2}, {"b1", "10.0.0.8", 3}}, "a1"},
        {"a phone younger than the grace period is spared while older ones exist",
         {{"a1", "10.0.0.9", 9.5}, {"b1", "10.0.0.8", 1}, {"c1", "10.0.0.7", 2}, {"phone", "10.0.0.1", 9.7}}, "b1"},
        {"an old connection goes before a young flood",
         {{"a1", "10.0.0.9", 9.0}, {"a2", "10.0.0.9", 9.5}, {"a3", "10.0.0.9", 9.6}, {"old", "10.0.0.1", 1}}, "old"},
        {"all young: the busiest address's oldest",
         {{"phone", "10.0.0.1", 9.0}, {"a1", "10.0.0.9", 9.1}, {"a2", "10.0.0.9", 9.2}, {"b1", "10.0.0.8", 9.3}}, "a1"},
        {"a connection being answered is never closed",
         {{"a1", "10.0.0.9", 1, true}, {"a2", "10.0.0.9", 2}, {"b1", "10.0.0.8", 3}, {"c1", "10.0.0.7", 4}}, "a2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto registry = std::make_shared<ConnectionRegistry>(4, 4, 10);
        std::set<std::string> closed;
        for (const Open& open : c.open) {
            const auto ticket = registry->enter(open.peer, [&closed, name = open.name] { closed.insert(name); },
                                                at(open.at));
            if (open.busy) registry->busy(ticket, true);
        }
        EXPECT_TRUE(closed.empty());
        registry->enter("10.0.0.2", [&closed] { closed.insert("new"); }, at(10));
        EXPECT_EQ(closed, std::set<std::string>{c.closed});
        EXPECT_EQ(registry->unauthenticated(), 4u);
    }
}

// An address over its own cap loses its own oldest, even while the total
// has room.
TEST(ConnectionRegistry, AnAddressOverItsCapLosesItsOwnOldest) {
    const auto registry = std::make_shared<ConnectionRegistry>(10, 2, 10);
    const auto t0 = ConnectionRegistry::Clock::now() - std::chrono::seconds(10);
    std::vector<int> closed;
    registry->enter("10.0.0.1", [&] { closed.push_back(0); }, t0);
    registry->enter("10.0.0.9", [&] { closed.push_back(1); }, t0);
    registry->enter("10.0.0.9", [&] { closed.push_back(2); }, t0);
    registry->enter("10.0.0.9", [&] { closed.push_back(3); }, t0);
    EXPECT_EQ(closed, std::vector<int>{1});
}

// Authenticated connections have a cap of their own: past it a connection
// stays unauthenticated (the transport refuses it), and a place that comes
// free is taken again. The open-file limit sets the default cap.
TEST(ConnectionRegistry, AuthenticatedConnectionsHaveACap) {
    boost::asio::io_context context;
    const auto registry = std::make_shared<ConnectionRegistry>(10, 10, 2);
    std::vector<std::unique_ptr<ConnectionGuard>> guards;
    for (int i = 0; i < 3; ++i) {
        guards.push_back(std::make_unique<ConnectionGuard>(context.get_executor(), [] {}, registry, "10.0.0.1"));
    }
    EXPECT_TRUE(guards[0]->authenticated("d1"));
    EXPECT_TRUE(guards[1]->authenticated("d2"));
    EXPECT_TRUE(guards[1]->authenticated("d2"));  // asking again changes nothing
    EXPECT_FALSE(guards[2]->authenticated("d3"));
    EXPECT_FALSE(guards[2]->is_authenticated());
    EXPECT_EQ(registry->authenticated(), 2u);
    EXPECT_EQ(registry->unauthenticated(), 1u);
    guards[0].reset();
    EXPECT_EQ(registry->authenticated(), 1u);
    EXPECT_TRUE(guards[2]->authenticated("d3"));
    EXPECT_EQ(registry->unauthenticated(), 0u);
    guards.clear();
    EXPECT_EQ(registry->authenticated(), 0u);

    EXPECT_EQ(authenticated_cap(20000), 20000 - kDescriptorReserve);
    EXPECT_EQ(authenticated_cap(1024), 512u);
    EXPECT_EQ(authenticated_cap(600), 300u);
    EXPECT_EQ(ConnectionRegistry().max_authenticated(), authenticated_cap(open_file_limit()));
}

// One device holds at most its share of the authenticated connections,
// whatever room is left; one that ends gives its place back to that device.
TEST(ConnectionRegistry, EachDeviceHasAShare) {
    boost::asio::io_context context;
    const auto registry = std::make_shared<ConnectionRegistry>(10, 10, 10, 2);
    std::vector<std::unique_ptr<ConnectionGuard>> guards;
    for (int i = 0; i < 5; ++i) {
        guards.push_back(std::make_unique<ConnectionGuard>(context.get_executor(), [] {}, registry, "10.0.0.1"));
    }
    EXPECT_TRUE(guards[0]->authenticated("phone"));
    EXPECT_TRUE(guards[1]->authenticated("phone"));
    EXPECT_FALSE(guards[2]->authenticated("phone"));
    EXPECT_TRUE(guards[3]->authenticated("tablet"));
    EXPECT_EQ(registry->authenticated(), 3u);
    guards[0].reset();
    EXPECT_TRUE(guards[2]->authenticated("phone"));
    EXPECT_FALSE(guards[4]->authenticated("phone"));
    EXPECT_EQ(ConnectionRegistry().max_per_device(), kMaxConnectionsPerDevice);
}

// Once a load of connections has fallen well below its peak the registry
// hands freed memory back, once, not per connection.
TEST(ConnectionRegistry, TrimsOnceWhenALoadHasEnded) {
    boost::asio::io_context context;
    const auto registry = std::make_shared<ConnectionRegistry>(1000, 1000, 1000);
    {
        std::vector<std::unique_ptr<ConnectionGuard>> flood;
        for (std::size_t i = 0; i < kTrimAfterLoad; ++i) {
            flood.push_back(std::make_unique<ConnectionGuard>(context.get_executor(), [] {}, registry, "10.0.0.9"));
        }
        EXPECT_EQ(registry->trims(), 0u);
    }
    EXPECT_EQ(registry->trims(), 1u);
    // A small load afterwards trims nothing.
    for (int i = 0; i < 10; ++i) ConnectionGuard guard(context.get_executor(), [] {}, registry, "10.0.0.1");
    EXPECT_EQ(registry->trims(), 1u);
}

// Bytes held for unauthenticated requests: the connection's budget, the
// server's (which a connection's first bytes never fail for), and all of it
// given back when the connection goes.
TEST(HeldBytes, CountsAgainstTheConnectionAndTheServer) {
    std::atomic<std::size_t> server{0};
    {
        HeldBytes a(&server, 100, 150, 20);
        HeldBytes b(&server, 100, 150, 20);
        EXPECT_TRUE(a.take(100));
        EXPECT_FALSE(a.take(1));  // the connection's budget
        EXPECT_TRUE(b.take(50));
        EXPECT_EQ(server.load(), 150u);
        HeldBytes c(&server, 100, 150, 20);
        EXPECT_TRUE(c.take(20));   // within the reserve, though the server's budget is spent
        EXPECT_FALSE(c.take(1));   // past it
        EXPECT_FALSE(b.take(1));
        EXPECT_EQ(server.load(), 170u);
        a.give(60);
        EXPECT_TRUE(b.take(30));
        EXPECT_EQ(a.held(), 40u);
        EXPECT_EQ(b.held(), 80u);
        a.give(1000);  // never more than it holds
        EXPECT_EQ(a.held(), 0u);
        EXPECT_EQ(server.load(), 100u);
    }
    EXPECT_EQ(server.load(), 0u);
}

}  // namespace
}  // namespace kestrimon::server
