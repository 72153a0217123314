/*
 * Checks the broadcast through its synchronous side: blocking and polling reads, wakers, lag
 * notices, closing and unsubscribing. Most tests send from the test's own thread and then compare
 * what a subscription yields, as text, with an exact list. Such lists are predictable because a
 * subscription starts at the sequence number current when it was made and a full ring drops its
 * oldest value. Where threads are involved, the ring is large enough that no value is lost, or
 * promises fix the order of events.
 */
#include "agent/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrimon::agent {
namespace {

using Sub = Subscription<int>;

// Reads everything ready now, writing values as numbers and notices as text.
std::vector<std::string> drain(Sub& sub) {
    std::vector<std::string> seen;
    // An empty optional means nothing is ready and the sender still exists. Once the sender is
    // gone, each further try_recv yields Closed again, so the loop has to break on it or it would
    // never end.
    while (auto item = sub.try_recv()) {
        if (const int* value = std::get_if<int>(&*item)) {
            seen.push_back(std::to_string(*value));
        } else if (const Lagged* lag = std::get_if<Lagged>(&*item)) {
            seen.push_back("lagged " + std::to_string(lag->missed));
        } else {
            seen.push_back("closed");
            break;
        }
    }
    return seen;
}

// Both ends are included: numbers(45, 47) gives "45", "46", "47".
std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

TEST(Broadcast, EverySubscriberSeesWhatWasSentAfterItSubscribed) {
    Broadcast<int> channel(256);
    // Without subscribers send returns before it touches the ring, so the sequence does not
    // advance: 2 gets sequence 0, where `early` starts, and 3 gets sequence 1, where `late`
    // starts.
    channel.send(1);  // nobody listens: dropped
    Sub early = channel.subscribe();
    channel.send(2);
    Sub late = channel.subscribe();
    channel.send(3);
    EXPECT_EQ(drain(early), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
    EXPECT_EQ(channel.subscriber_count(), 2u);
}

TEST(Broadcast, SlowSubscriberIsToldOnceAndGoesOnWithOldestHeld) {
    Broadcast<int> channel(256);
    Sub slow = channel.subscribe();
    Sub keeping_up = channel.subscribe();
    std::vector<std::string> kept;
    for (int i = 1; i <= 300; ++i) {
        channel.send(i);
        for (auto& s : drain(keeping_up)) kept.push_back(s);
    }
    // Value i has sequence i - 1. After 300 sends the ring of 256 holds sequences 44 to 299, so a
    // reader still at 0 has missed 44 and goes on with sequence 44, which is the value 45.
    std::vector<std::string> expected{"lagged 44"};
    for (auto& n : numbers(45, 300)) expected.push_back(n);
    EXPECT_EQ(drain(slow), expected);
    EXPECT_EQ(kept, numbers(1, 300));

    // A second fall behind is reported again, with its own count.
    for (int i = 301; i <= 301 + 256 + 9; ++i) channel.send(i);
    // The first drain left `slow` at sequence 300. Another 266 sends bring the head to 566 and the
    // oldest held sequence to 310: 10 missed, and the next value is 311.
    const auto again = drain(slow);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front(), "lagged 10");
    EXPECT_EQ(again[1], "311");
    EXPECT_EQ(again.back(), "566");
}

// try_recv_with looks at each value where the ring holds it, and reports a
// lag and the end as try_recv does.
TEST(Broadcast, LookingInPlaceSeesTheSameAsCopyingOut) {
    std::optional<Broadcast<std::string>> channel(std::in_place, 4);
    Subscription<std::string> sub = channel->subscribe();
    for (int i = 1; i <= 6; ++i) channel->send(std::string(40, static_cast<char>('a' + i)));
    channel.reset();
    std::vector<std::string> seen;
    // The function runs with the broadcast's lock held and sees the ring's own string, so it must
    // not call back into the channel, and it returns a copy rather than a reference.
    while (auto item = sub.try_recv_with([](const std::string& value) { return value.substr(0, 1); })) {
        if (const auto* first = std::get_if<0>(&*item)) {
            seen.push_back(*first);
        } else if (const Lagged* lag = std::get_if<Lagged>(&*item)) {
            seen.push_back("lagged " + std::to_string(lag->missed));
        } else {
            seen.push_back("closed");
            break;
        }
    }
    // The six sends start with "b" to "g"; a ring of four has lost "b" and "c".
    EXPECT_EQ(seen, (std::vector<std::string>{"lagged 2", "d", "e", "f", "g", "closed"}));
}

TEST(Broadcast, ClosingDeliversWhatIsLeftThenClosed) {
    std::optional<Broadcast<int>> channel(std::in_place, 4);
    Sub sub = channel->subscribe();
    channel->send(7);
    channel.reset();
    EXPECT_EQ(drain(sub), (std::vector<std::string>{"7", "closed"}));
    // Closed is not used up by reading it: a later recv returns it at once instead of blocking.
    EXPECT_TRUE(std::holds_alternative<Closed>(sub.recv()));
}

TEST(Broadcast, BlockingReceiverWakesForValuesAndForClose) {
    std::optional<Broadcast<int>> channel(std::in_place, 256);
    Sub sub = channel->subscribe();
    // Lag notices would be skipped silently here, but 100 values fit in the ring of 256, so none
    // can arise however late the reader starts.
    auto reader = std::async(std::launch::async, [&sub] {
        std::vector<int> got;
        for (;;) {
            auto item = sub.recv();
            if (std::holds_alternative<Closed>(item)) return got;
            if (const int* v = std::get_if<int>(&item)) got.push_back(*v);
        }
    });
    for (int i = 0; i < 100; ++i) channel->send(i);
    channel.reset();
    const auto got = reader.get();
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(got, expected);
}

TEST(Broadcast, ManyProducersKeepEachOnesOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    // Room for every value of all producers, so the reader cannot lag and each recv below must
    // yield a number.
    Broadcast<int> channel(kProducers * kEach);
    Sub sub = channel.subscribe();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) channel.send(p * kEach + i);
        });
    }
    std::vector<int> last(kProducers, -1);
    for (int received = 0; received < kProducers * kEach; ++received) {
        auto item = sub.recv();
        const int* v = std::get_if<int>(&item);
        ASSERT_NE(v, nullptr);
        // The value carries its producer: 4100 / 2000 is producer 2, at its step 100. Producers
        // may interleave freely, but each one's values must rise.
        const int producer = *v / kEach;
        ASSERT_GT(*v, last[producer]);
        last[producer] = *v;
    }
    for (auto& t : producers) t.join();
}

TEST(Broadcast, WakerRunsAfterEachSendAndAtCloseAndNotAfterRemoval) {
    std::optional<Broadcast<int>> channel(std::in_place, 8);
    Sub sub = channel->subscribe();
    std::vector<std::string> seen_from_waker;
    // The waker runs on the sending thread before send returns, so the vector needs no lock and
    // can be checked straight after.
    sub.set_waker([&] {
        // Reading from inside the waker is allowed.
        for (auto& s : drain(sub)) seen_from_waker.push_back(s);
        seen_from_waker.push_back("wake");
    });
    channel->send(1);
    channel->send(2);
    EXPECT_EQ(seen_from_waker, (std::vector<std::string>{"1", "wake", "2", "wake"}));

    int replaced = 0;
    sub.set_waker([&] { ++replaced; });
    channel->send(3);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(seen_from_waker.size(), 4u);

    sub.set_waker({});
    channel->send(4);
    EXPECT_EQ(replaced, 1);

    // The slot made by the first set_waker is still there and only gets a new function. Closing
    // calls it once more, though no value was sent.
    sub.set_waker([&] { ++replaced; });
    channel.reset();
    EXPECT_EQ(replaced, 2);
    // The later wakers read nothing, so 3 and 4 are still waiting; the ring outlives the sender
    // because the subscription shares it.
    EXPECT_EQ(drain(sub), (std::vector<std::string>{"3", "4", "closed"}));
}

TEST(Broadcast, RemovingAWakerWaitsForItsCallOnAnotherThread) {
    Broadcast<int> channel(8);
    Sub sub = channel.subscribe();
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    // A shared future, because the waker is stored in a std::function, which needs a copyable
    // callable.
    auto release_future = release.get_future().share();
    sub.set_waker([&, release_future] {
        entered.set_value();
        release_future.wait();
        finished = true;
    });
    std::thread sender([&] { channel.send(1); });
    // Makes sure the waker is running before its removal starts. From here either order of release
    // and removal gives the same result.
    entered.get_future().wait();
    auto remover = std::async(std::launch::async, [&] {
        sub.set_waker({});
        return finished.load();
    });
    release.set_value();
    EXPECT_TRUE(remover.get());  // removal returned only after the call finished
    sender.join();
}

TEST(Broadcast, SubscriptionMayEndInsideItsOwnWaker) {
    Broadcast<int> channel(8);
    auto sub = std::make_unique<Sub>(channel.subscribe());
    // Ending the subscription removes its waker from inside that waker's call. The removal
    // recognises its own thread and does not wait, while the sender's snapshot and the running
    // call keep the slot and the function alive.
    sub->set_waker([&] { sub.reset(); });
    channel.send(1);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(channel.subscriber_count(), 0u);
    channel.send(2);  // nobody left: dropped quietly
}

TEST(Broadcast, DroppingOrReplacingASubscriptionUnsubscribes) {
    Broadcast<int> channel(8);
    Sub a = channel.subscribe();
    {
        Sub b = channel.subscribe();
        b.set_waker([] {});
        EXPECT_EQ(channel.subscriber_count(), 2u);
        // Moving empties `b`, so its destructor gives nothing up; the count falls once, when
        // `moved` goes.
        Sub moved = std::move(b);
        EXPECT_EQ(channel.subscriber_count(), 2u);
    }
    EXPECT_EQ(channel.subscriber_count(), 1u);
    // The new subscription is counted before the assignment releases the old one, so the count
    // passes through 2 and settles at 1.
    a = channel.subscribe();  // the old subscription goes away
    EXPECT_EQ(channel.subscriber_count(), 1u);
    channel.send(5);
    EXPECT_EQ(drain(a), (std::vector<std::string>{"5"}));
}

TEST(Broadcast, ThousandSubscribersEachGetTheirOwnCopy) {
    Broadcast<std::string> channel(256);
    std::vector<Subscription<std::string>> subs;
    for (int i = 0; i < 1000; ++i) subs.push_back(channel.subscribe());
    for (int i = 0; i < 300; ++i) channel.send("event " + std::to_string(i));
    for (auto& sub : subs) {
        auto first = sub.try_recv();
        ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
        EXPECT_EQ(std::get<Lagged>(*first).missed, 44u);
        auto next = sub.try_recv();
        ASSERT_TRUE(next && std::holds_alternative<std::string>(*next));
        // Numbering starts at 0 here, so text and sequence number agree: 0 to 43 are lost and 44
        // is the oldest held.
        EXPECT_EQ(std::get<std::string>(*next), "event 44");
    }
}

}  // namespace
}  // namespace kestrimon::agent
