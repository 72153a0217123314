#include "server/session_group.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "server/test_support.hpp"

namespace kestrimon::server::detail {
namespace {

namespace asio = boost::asio;

// A member that counts its wake-ups and may do one thing when woken.
struct Counted {
    std::atomic<int> wakes{0};
    std::thread::id woken_on;
    std::function<void()> on_wake;
    SessionGroups::Member member{[](void* self) {
                                     auto& counted = *static_cast<Counted*>(self);
                                     counted.woken_on = std::this_thread::get_id();
                                     counted.wakes.fetch_add(1);
                                     if (counted.on_wake) counted.on_wake();
                                 },
                                 this};
};

// A change the agent sends: pairing a phone sends two events.
void change(agent::Agent& agent) { testing::pair_device(agent); }

TEST(SessionGroups, OnlyTheContextsOwnExecutorHasThem) {
    asio::io_context context;
    EXPECT_NE(SessionGroups::of(context.get_executor()), nullptr);
    EXPECT_EQ(SessionGroups::of(asio::any_io_executor(context.get_executor())), SessionGroups::of(context.get_executor()));
    EXPECT_EQ(SessionGroups::of(asio::any_io_executor(asio::make_strand(context))), nullptr);
    asio::io_context other;
    EXPECT_NE(SessionGroups::of(other.get_executor()), SessionGroups::of(context.get_executor()));
}

// However many members and changes, one handler per burst wakes each member once.
TEST(SessionGroups, ABurstOfChangesWakesEveryMemberOnceThroughOneHandler) {
    testing::TestAgent test_agent(false);
    asio::io_context context;
    // Keeps poll() from stopping the context when it finds nothing to do.
    auto work = asio::make_work_guard(context);
    SessionGroups& groups = *SessionGroups::of(context.get_executor());
    std::vector<Counted> members(50);
    for (Counted& counted : members) groups.join(test_agent.agent, counted.member);
    EXPECT_EQ(context.poll(), 0u);

    for (int i = 0; i < 3; ++i) change(*test_agent.agent);
    EXPECT_EQ(context.poll(), 1u);
    for (const Counted& counted : members) EXPECT_EQ(counted.wakes.load(), 1);

    change(*test_agent.agent);
    EXPECT_EQ(context.poll(), 1u);
    for (const Counted& counted : members) EXPECT_EQ(counted.wakes.load(), 2);
    for (Counted& counted : members) groups.leave(*test_agent.agent, counted.member);
}

// A member that leaves while the group is waking (a session that ends when
// woken) is not woken afterwards; once the last one has left, changes post
// nothing, and a new member starts a new group.
TEST(SessionGroups, MembersLeavingWhileWokenAreNotWokenAgainAndTheLastEndsTheGroup) {
    testing::TestAgent test_agent(false);
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    SessionGroups& groups = *SessionGroups::of(context.get_executor());
    Counted first;
    Counted second;
    Counted third;
    // The first to be woken takes the second out, then itself.
    first.on_wake = [&] {
        groups.leave(*test_agent.agent, second.member);
        groups.leave(*test_agent.agent, first.member);
    };
    groups.join(test_agent.agent, first.member);
    groups.join(test_agent.agent, second.member);
    groups.join(test_agent.agent, third.member);
    change(*test_agent.agent);
    EXPECT_EQ(context.poll(), 1u);
    EXPECT_EQ(first.wakes.load(), 1);
    EXPECT_EQ(second.wakes.load(), 0);
    EXPECT_EQ(third.wakes.load(), 1);

    groups.leave(*test_agent.agent, third.member);
    change(*test_agent.agent);
    EXPECT_EQ(context.poll(), 0u);

    Counted later;
    groups.join(test_agent.agent, later.member);
    change(*test_agent.agent);
    EXPECT_EQ(context.poll(), 1u);
    EXPECT_EQ(later.wakes.load(), 1);
    EXPECT_EQ(third.wakes.load(), 1);
    groups.leave(*test_agent.agent, later.member);
}

// Changes sent from another thread while the context's thread wakes the
// members: every member is woken on that thread, and after the last change.
TEST(SessionGroups, ChangesFromAnotherThreadWakeEveryMemberOnTheContextsThread) {
    testing::TestAgent test_agent(false);
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    SessionGroups& groups = *SessionGroups::of(context.get_executor());
    constexpr int kChanges = 30;
    std::atomic<int> started{0};  // changes begun: counted before each is sent
    std::vector<Counted> members(20);
    std::vector<std::atomic<int>> seen(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        seen[i] = 0;
        members[i].on_wake = [&, i] { seen[i] = started.load(); };
        groups.join(test_agent.agent, members[i].member);
    }
    std::thread runner([&] { context.run(); });
    const std::thread::id runner_id = runner.get_id();
    for (int i = 0; i < kChanges; ++i) {
        ++started;
        change(*test_agent.agent);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto all_saw_the_last = [&] {
        for (const auto& value : seen) {
            if (value.load() != kChanges) return false;
        }
        return true;
    };
    while (!all_saw_the_last() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(all_saw_the_last());
    asio::post(context, [&] {
        for (Counted& counted : members) groups.leave(*test_agent.agent, counted.member);
    });
    work.reset();
    runner.join();
    for (const Counted& counted : members) EXPECT_EQ(counted.woken_on, runner_id);
}

}  // namespace
}  // namespace kestrimon::server::detail
