// Measures the event broadcast: the cost of one send with many subscribers
// (readers idle, readers on wakers, readers blocked in recv) and what a
// subscriber costs in memory. Prints its figures; not part of the tests.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"

namespace {

using namespace kestrimon::agent;
using Clock = std::chrono::steady_clock;

// send takes its value as a parameter, so each send of this event in the loops below copies it
// once; that copy is part of the measured figures.
Event sample_event() {
    kestrimon::protocol::message::State state;
    state.volume = 0.5f;
    state.muted = false;
    state.output = {"BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", true, true};
    return event::State{state};
}

// Converted to floating-point microseconds before the division, so fractions survive: 5 ms over
// 20000 sends gives 0.25. `count` must not be zero.
double micros_per(Clock::duration elapsed, int count) {
    return std::chrono::duration<double, std::micro>(elapsed).count() / count;
}

// These subscribers have neither a waker nor a waiter, so they have no slot for a send to walk,
// and nobody reads: the ring simply overwrites its oldest values.
void idle_subscribers(int subscribers, int sends) {
    Broadcast<Event> channel(kEventCapacity);
    std::vector<EventSubscription> subs;
    subs.reserve(subscribers);
    for (int i = 0; i < subscribers; ++i) subs.push_back(channel.subscribe());
    const Event event = sample_event();
    const auto start = Clock::now();
    for (int i = 0; i < sends; ++i) channel.send(event);
    const auto elapsed = Clock::now() - start;
    std::printf("send, %4d idle subscribers:            %8.3f us per send\n", subscribers, micros_per(elapsed, sends));
}

void waker_subscribers(int subscribers, int sends) {
    Broadcast<Event> channel(kEventCapacity);
    std::vector<EventSubscription> subs;
    subs.reserve(subscribers);
    std::atomic<long> wakes{0};
    for (int i = 0; i < subscribers; ++i) {
        subs.push_back(channel.subscribe());
        // Each first set_waker copies the whole slot list to extend it, so this setup grows with
        // the square of the count; it stays outside the timed part.
        subs.back().set_waker([&wakes] { wakes.fetch_add(1, std::memory_order_relaxed); });
    }
    const Event event = sample_event();
    const auto start = Clock::now();
    for (int i = 0; i < sends; ++i) {
        channel.send(event);
        for (auto& sub : subs) {
            // One value is ready per send, so each reader takes it and then looks once more,
            // finding nothing without taking the lock.
            while (sub.try_recv()) {
            }
        }
    }
    const auto elapsed = Clock::now() - start;
    std::printf("send + every reader drains, %4d wakers: %8.3f us per event (%.3f us per delivery)\n", subscribers,
                micros_per(elapsed, sends), micros_per(elapsed, sends * subscribers));
}

void blocking_readers(int readers, int sends) {
    std::atomic<long> received{0};
    // Held in an optional so that the sender can be destroyed while its subscriptions live on;
    // that is what makes recv return Closed.
    std::optional<Broadcast<Event>> channel(std::in_place, kEventCapacity);
    std::vector<EventSubscription> subs;
    // All subscriptions are in place before the first thread starts: the threads keep references
    // to elements, which a growing vector would move.
    for (int i = 0; i < readers; ++i) subs.push_back(channel->subscribe());
    std::vector<std::thread> threads;
    for (auto& sub : subs) {
        threads.emplace_back([&sub, &received] {
            for (;;) {
                auto item = sub.recv();
                if (std::holds_alternative<Closed>(item)) return;
                received.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const Event event = sample_event();
    const auto start = Clock::now();
    for (int i = 0; i < sends; ++i) channel->send(event);
    const auto elapsed = Clock::now() - start;
    channel.reset();  // closes: every reader ends
    // Readers first finish what the ring still holds, then see Closed. Joining comes before the
    // count is read and before `subs` goes away.
    for (auto& t : threads) t.join();
    std::printf("send, %4d threads blocked in recv:     %8.3f us per send (%ld items read, lag notices included)\n",
                readers, micros_per(elapsed, sends), received.load());
}

}  // namespace

int main() {
    // The subscription's size leaves out its waker slot and waiter, which are allocated on first
    // use.
    std::printf("sizeof(Event) %zu bytes, sizeof(Subscription) %zu bytes, ring of %zu events shared by all\n",
                sizeof(Event), sizeof(EventSubscription), kEventCapacity);
    for (const int n : {1, 100, 1000}) idle_subscribers(n, 20000);
    for (const int n : {1, 100, 1000}) waker_subscribers(n, 2000);
    for (const int n : {1, 8, 64}) blocking_readers(n, 20000);
}
