// A multi-producer, multi-subscriber broadcast with a bounded history: every
// subscriber sees every value sent after it subscribed, unless it falls more
// than `capacity` values behind, in which case it is told once how many it
// lost and goes on with the oldest value still held.
//
// A reader either blocks (recv), looks without waiting (try_recv), or waits
// as an Asio asynchronous operation (async_receive), the one way network
// code and the tray's event loop are woken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

namespace kestrimon::agent {

struct Lagged {
    std::uint64_t missed = 0;
};
struct Closed {};

template <class T>
class Broadcast;

// The receiving side. Read by one thread or task at a time.
template <class T>
class Subscription {
public:
    using Item = std::variant<T, Lagged, Closed>;

    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { release(); }

    // Blocks until a value, a lag notice or the end of the stream is there.
    Item recv();
    // The same without waiting: nothing when no item is ready yet.
    std::optional<Item> try_recv();
    // Like try_recv, but instead of copying a value out it hands the value
    // held in the ring to `look` (under the broadcast's lock, so `look` must
    // be quick and must not call back into the broadcast) and gives back what
    // `look` returns. For readers that need only a small part of each value.
    template <class Look>
    std::optional<std::variant<std::invoke_result_t<Look&, const T&>, Lagged, Closed>> try_recv_with(Look&& look);
    // `waker` is called (on the sending thread, with no broadcast lock held)
    // after each send and at close; an asynchronous reader calls try_recv
    // afterwards. Wakers must not block. Passing an empty function removes it.
    // Once set_waker returns, the previous waker is neither running nor called
    // again (unless set_waker was called from inside that very waker, which
    // then finishes its current call). A waker may run before the reader
    // starts waiting, so it should set something that stays set (a flag, a
    // channel slot), not only wake a waiter that may not be there yet.
    void set_waker(std::function<void()> waker);

    // Asynchronous receiving. Each completes on the associated executor of
    // its handler, never inside the call that starts it, with no error and
    // the next item, or with operation_aborted and Closed when the wait is
    // cancelled (through the handler's cancellation slot, any type) or the
    // subscription is dropped while waiting. A subscription read this way is
    // given no waker. The waits one send completes are handed to their
    // executors together: one post per executor, not one per subscription.
    // One operation at a time, and the subscription is neither moved nor
    // destroyed while one is in progress unless it is then cancelled.
    //
    // async_receive hands over a copy of the value; async_receive_with hands
    // it to `look` as try_recv_with does and completes with what `look`
    // gives back. Signatures: void(error_code, Item) and
    // void(error_code, std::variant<R, Lagged, Closed>).
    template <class Token>
    auto async_receive(Token&& token);
    template <class Look, class Token>
    auto async_receive_with(Look look, Token&& token);
    // Completes (no error) once try_recv may have something; what it has is
    // left where it is. The others are built on it.
    template <class Token>
    auto async_wait(Token&& token);
    // Completes the asynchronous wait in progress with no error, as a new
    // item would; without one, the next wait completes at once. For a reader
    // that waits for events and for work of its own in the same place.
    void notify();

private:
    friend class Broadcast<T>;
    struct Shared;
    struct WakerSlot;
    struct Waiter;
    template <class Look>
    struct ReceiveOp;
    struct WaitInitiation;
    Subscription(std::shared_ptr<Shared> shared, std::uint64_t next, std::uint64_t id)
        : shared_(std::move(shared)), next_(next), id_(id) {}
    // Hands the next value to `look` (or tells of a lag or the end); called
    // with the broadcast's lock held.
    template <class Look>
    std::optional<std::variant<std::invoke_result_t<Look&, const T&>, Lagged, Closed>> take_locked(Look& look);
    static T copy(const T& value) { return value; }
    void release() noexcept;
    // The asynchronous wait's state, made and registered for wake-ups on first use.
    Waiter& waiter();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<WakerSlot> waker_slot_;  // registered with shared_ on first use
    std::shared_ptr<Waiter> waiter_;         // made by the first asynchronous wait
    std::uint64_t next_ = 0;  // sequence number of the next value to read
    std::uint64_t id_ = 0;
};

// The sending side. Closing happens when it is destroyed.
template <class T>
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity);
    ~Broadcast();
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // Never blocks; dropped when nobody subscribes.
    void send(T value);
    Subscription<T> subscribe();
    std::size_t subscriber_count() const;

private:
    using Shared = typename Subscription<T>::Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrimon::agent

#include "agent/broadcast_impl.hpp"
