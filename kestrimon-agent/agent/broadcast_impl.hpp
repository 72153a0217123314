// Implementation of the broadcast declared in broadcast.hpp (included from
// there). One ring holds the last `capacity` values, each known by its
// sequence number; a subscription is only a read position in that ring, so a
// subscriber costs no storage of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kestrimon::agent {

// The waits one send completes, gathered by executor so that each executor
// is handed one function that completes all of its waits in turn: a send to
// a thousand sessions on two threads posts two functions, not a thousand.
// Executors that compare equal run their handlers alike, so completing them
// together changes only how many posts it takes.
template <class Handler>
class WakeBatch {
public:
    void add(Handler handler, boost::asio::any_io_executor work) {
        for (Group& group : groups_) {
            if (group.work == work) {
                group.handlers.push_back(std::move(handler));
                return;  // `work` goes: the group's own keeps its executor busy
            }
        }
        groups_.push_back(Group{std::move(work), {}});
        groups_.back().handlers.push_back(std::move(handler));
    }

    void post() {
        for (Group& group : groups_) {
            boost::asio::post(group.work, [handlers = std::move(group.handlers)]() mutable {
                for (Handler& handler : handlers) std::move(handler)(boost::system::error_code());
            });
        }
        groups_.clear();
    }

private:
    struct Group {
        boost::asio::any_io_executor work;
        std::vector<Handler> handlers;
    };
    std::vector<Group> groups_;  // a handful: one per thread or strand
};

// The waker of one subscription. Senders call it without any broadcast lock;
// replacing it waits for calls in progress on other threads, so a removed
// waker never runs after set_waker returns.
template <class T>
struct Subscription<T>::WakerSlot {
    using Function = std::function<void()>;

    std::mutex lock;
    std::condition_variable idle;
    std::shared_ptr<const Function> waker;
    std::vector<std::thread::id> calling;  // threads inside the waker right now

    void call() {
        std::shared_ptr<const Function> current;
        {
            const std::lock_guard guard(lock);
            if (!waker) return;
            current = waker;
            calling.push_back(std::this_thread::get_id());
        }
        struct Leave {
            WakerSlot& slot;
            ~Leave() {
                {
                    const std::lock_guard guard(slot.lock);
                    slot.calling.erase(std::find(slot.calling.begin(), slot.calling.end(), std::this_thread::get_id()));
                }
                slot.idle.notify_all();
            }
        } leave{*this};
        (*current)();
    }

    void replace(Function function) {
        std::shared_ptr<const Function> next;
        if (function) next = std::make_shared<const Function>(std::move(function));
        std::shared_ptr<const Function> previous;
        {
            std::unique_lock guard(lock);
            previous = std::exchange(waker, std::move(next));
            const auto self = std::this_thread::get_id();
            // From inside the waker itself, waiting would never end; its own
            // call keeps the old function alive until it returns.
            if (std::find(calling.begin(), calling.end(), self) == calling.end()) {
                idle.wait(guard, [this] { return calling.empty(); });
            }
        }
        // `previous` is released here, outside the lock.
    }
};

template <class T>
struct Subscription<T>::Shared {
    // Who is woken after a send: a waker, or the asynchronous wait of a
    // subscription read that way, which is finished directly: a wait needs
    // none of a waker's promises (a late finish only leaves a wake-up flag).
    struct Slot {
        std::uint64_t id = 0;
        std::shared_ptr<WakerSlot> waker;
        std::shared_ptr<Waiter> waiter;
    };
    using Slots = std::vector<Slot>;

    explicit Shared(std::size_t requested) : capacity(std::max<std::size_t>(requested, 1)) {}

    // The sequence number of the oldest value still held. Called with `lock` held.
    std::uint64_t oldest() const { return head.load(std::memory_order_relaxed) - ring.size(); }

    // Wakes blocking readers, completes the asynchronous waits and calls
    // every waker. Called without `lock`.
    void wake(const std::shared_ptr<const Slots>& slots) {
        ready.notify_all();
        WakeBatch<typename Waiter::Handler> batch;
        for (const Slot& slot : *slots) {
            if (!slot.waiter) {
                slot.waker->call();
            } else if (auto taken = slot.waiter->take({})) {
                batch.add(std::move(taken->handler), std::move(taken->work));
            }
        }
        batch.post();
    }

    // Nothing new and not closed: what most looks of a woken reader find
    // once it has read what it was woken for, answered without the lock.
    bool nothing_new(std::uint64_t next) const {
        return next == head.load(std::memory_order_acquire) && !closed.load(std::memory_order_acquire);
    }

    const std::size_t capacity;
    std::mutex lock;
    std::condition_variable ready;
    std::vector<T> ring;      // the value with sequence s sits at s % capacity
    // The sequence number the next value sent gets, and whether the sender
    // is gone: both changed only under `lock`, and atomic so that
    // nothing_new() can read them without it.
    std::atomic<std::uint64_t> head{0};
    std::atomic<bool> closed{false};
    std::uint64_t last_id = 0;
    std::size_t subscribers = 0;
    // Replaced, never changed in place, so a sender can wake from a
    // snapshot taken under the lock.
    std::shared_ptr<const Slots> slots = std::make_shared<const Slots>();

    void add_slot(Slot slot) {
        const std::lock_guard guard(lock);
        auto extended = std::make_shared<Slots>(*slots);
        extended->push_back(std::move(slot));
        slots = std::move(extended);
    }

    void remove_slots(std::uint64_t id) {
        const std::lock_guard guard(lock);
        auto remaining = std::make_shared<Slots>(*slots);
        std::erase_if(*remaining, [id](const Slot& slot) { return slot.id == id; });
        slots = std::move(remaining);
    }
};

// The asynchronous wait of one subscription: the handler of the wait in
// progress, or, while nobody waits, whether a wake-up came meanwhile. A
// sending (or notifying) thread and the waiting side meet under
// `lock`; a handler always goes to its own executor by post.
template <class T>
struct Subscription<T>::Waiter {
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    std::mutex lock;
    // Moved only by construction: Boost 1.81's move assignment of
    // any_completion_handler wraps the handler in another one.
    std::optional<Handler> handler;
    // The handler's executor, counting the wait as work, so that an
    // io_context with nothing else to do does not return while it waits.
    // An I/O executor (any of Asio's), which can promise never to run the
    // handler inside the send that wakes it.
    std::optional<boost::asio::any_io_executor> work;
    bool woken = false;

    static void complete(Handler handler, boost::asio::any_io_executor work, boost::system::error_code ec) {
        boost::asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    }

    struct Taken {
        Handler handler;
        boost::asio::any_io_executor work;
    };

    // Takes the handler of the wait in progress, to be completed with `ec`;
    // without one, remembers a wake-up (not a cancellation) for the next wait.
    std::optional<Taken> take(boost::system::error_code ec) {
        const std::lock_guard guard(lock);
        if (!handler) {
            if (!ec) woken = true;
            return std::nullopt;
        }
        std::optional<Taken> taken(Taken{std::move(*handler), std::move(*work)});
        handler.reset();
        work.reset();
        return taken;
    }

    // Completes the wait in progress with `ec`, or remembers the wake-up.
    void finish(boost::system::error_code ec) {
        if (auto taken = take(ec)) complete(std::move(taken->handler), std::move(taken->work), ec);
    }
};

// Cancels a wait in progress from the handler's cancellation slot.
template <class Waiter>
struct CancelWait {
    std::weak_ptr<Waiter> waiter;
    void operator()(boost::asio::cancellation_type type) const {
        if (type == boost::asio::cancellation_type::none) return;
        if (const auto alive = waiter.lock()) alive->finish(boost::asio::error::operation_aborted);
    }
};

template <class T>
struct Subscription<T>::WaitInitiation {
    template <class Handler>
    void operator()(Handler&& handler, Subscription* subscription) const {
        boost::asio::any_io_executor work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                boost::asio::execution::outstanding_work.tracked);
        typename Waiter::Handler erased(std::forward<Handler>(handler));
        // The erased handler passes its own handler's cancellation on
        // through a slot of its own (the original slot now holds that
        // forwarding).
        auto slot = boost::asio::get_associated_cancellation_slot(erased);
        if (!subscription->shared_) {
            Waiter::complete(std::move(erased), std::move(work), {});
            return;
        }
        Waiter& waiter = subscription->waiter();
        if (slot.is_connected()) slot.template emplace<CancelWait<Waiter>>(CancelWait<Waiter>{subscription->waiter_});
        {
            const std::lock_guard guard(waiter.lock);
            // A send after this look takes the handler stored here.
            if (!waiter.woken && subscription->shared_->nothing_new(subscription->next_)) {
                waiter.handler.emplace(std::move(erased));
                waiter.work.emplace(std::move(work));
                return;
            }
            waiter.woken = false;
        }
        Waiter::complete(std::move(erased), std::move(work), {});
    }
};

template <class T>
template <class Look>
struct Subscription<T>::ReceiveOp {
    using Result = std::variant<std::invoke_result_t<Look&, const T&>, Lagged, Closed>;

    Subscription* subscription;
    Look look;

    template <class Self>
    void operator()(Self& self) {
        // Any type of cancellation ends the wait: nothing is lost by it.
        self.reset_cancellation_state(boost::asio::enable_total_cancellation());
        subscription->async_wait(std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec) {
        if (ec) {
            self.complete(ec, Result{std::in_place_index<2>, Closed{}});
            return;
        }
        // A wake-up may find nothing: the item it was for was taken by a
        // try_recv meanwhile.
        if (auto item = subscription->try_recv_with(look)) {
            self.complete(ec, std::move(*item));
            return;
        }
        subscription->async_wait(std::move(self));
    }
};

template <class T>
template <class Token>
auto Subscription<T>::async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(WaitInitiation{}, token, this);
}

template <class T>
template <class Look, class Token>
auto Subscription<T>::async_receive_with(Look look, Token&& token) {
    using Result = typename ReceiveOp<Look>::Result;
    return boost::asio::async_compose<Token, void(boost::system::error_code, Result)>(
        ReceiveOp<Look>{this, std::move(look)}, token);
}

template <class T>
template <class Token>
auto Subscription<T>::async_receive(Token&& token) {
    return async_receive_with(&Subscription::copy, std::forward<Token>(token));
}

// ---- Subscription ----

template <class T>
Subscription<T>::Subscription(Subscription&& other) noexcept
    : shared_(std::move(other.shared_)),
      waker_slot_(std::move(other.waker_slot_)),
      waiter_(std::move(other.waiter_)),
      next_(other.next_),
      id_(other.id_) {}

template <class T>
Subscription<T>& Subscription<T>::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        waker_slot_ = std::move(other.waker_slot_);
        waiter_ = std::move(other.waiter_);
        next_ = other.next_;
        id_ = other.id_;
    }
    return *this;
}

template <class T>
void Subscription<T>::release() noexcept {
    if (!shared_) return;
    if (waker_slot_) waker_slot_->replace({});
    if (waker_slot_ || waiter_) shared_->remove_slots(id_);
    {
        const std::lock_guard guard(shared_->lock);
        --shared_->subscribers;
    }
    // A wait still in progress ends, rather than waiting for ever.
    if (waiter_) waiter_->finish(boost::asio::error::operation_aborted);
    waiter_.reset();
    waker_slot_.reset();
    shared_.reset();
}

template <class T>
template <class Look>
std::optional<std::variant<std::invoke_result_t<Look&, const T&>, Lagged, Closed>> Subscription<T>::take_locked(
    Look& look) {
    using Result = std::variant<std::invoke_result_t<Look&, const T&>, Lagged, Closed>;
    const Shared& shared = *shared_;
    const std::uint64_t oldest = shared.oldest();
    if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return Result{std::in_place_index<1>, Lagged{missed}};
    }
    if (next_ < shared.head.load(std::memory_order_relaxed)) {
        const T& value = shared.ring[next_ % shared.capacity];
        ++next_;
        return Result{std::in_place_index<0>, look(value)};
    }
    if (shared.closed.load(std::memory_order_relaxed)) return Result{std::in_place_index<2>, Closed{}};
    return std::nullopt;
}

template <class T>
typename Subscription<T>::Item Subscription<T>::recv() {
    if (!shared_) return Item{std::in_place_index<2>, Closed{}};
    std::unique_lock guard(shared_->lock);
    for (;;) {
        if (auto item = take_locked(copy)) return std::move(*item);
        shared_->ready.wait(guard);
    }
}

template <class T>
std::optional<typename Subscription<T>::Item> Subscription<T>::try_recv() {
    if (!shared_) return Item{std::in_place_index<2>, Closed{}};
    if (shared_->nothing_new(next_)) return std::nullopt;
    const std::lock_guard guard(shared_->lock);
    return take_locked(copy);
}

template <class T>
template <class Look>
std::optional<std::variant<std::invoke_result_t<Look&, const T&>, Lagged, Closed>> Subscription<T>::try_recv_with(
    Look&& look) {
    using Result = std::variant<std::invoke_result_t<Look&, const T&>, Lagged, Closed>;
    if (!shared_) return Result{std::in_place_index<2>, Closed{}};
    if (shared_->nothing_new(next_)) return std::nullopt;
    const std::lock_guard guard(shared_->lock);
    return take_locked(look);
}

template <class T>
typename Subscription<T>::Waiter& Subscription<T>::waiter() {
    if (!waiter_) {
        waiter_ = std::make_shared<Waiter>();
        shared_->add_slot({id_, nullptr, waiter_});
    }
    return *waiter_;
}

template <class T>
void Subscription<T>::notify() {
    if (shared_) waiter().finish({});
}

template <class T>
void Subscription<T>::set_waker(std::function<void()> waker) {
    if (!shared_) return;
    if (!waker_slot_) {
        if (!waker) return;
        waker_slot_ = std::make_shared<WakerSlot>();
        shared_->add_slot({id_, waker_slot_, nullptr});
    }
    waker_slot_->replace(std::move(waker));
}

// ---- Broadcast ----

template <class T>
Broadcast<T>::Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

template <class T>
Broadcast<T>::~Broadcast() {
    std::shared_ptr<const typename Shared::Slots> slots;
    {
        const std::lock_guard guard(shared_->lock);
        shared_->closed.store(true, std::memory_order_release);
        slots = shared_->slots;
    }
    shared_->wake(slots);
}

template <class T>
void Broadcast<T>::send(T value) {
    std::shared_ptr<const typename Shared::Slots> slots;
    {
        const std::lock_guard guard(shared_->lock);
        Shared& shared = *shared_;
        if (shared.subscribers == 0) return;
        if (shared.ring.size() < shared.capacity) {
            shared.ring.push_back(std::move(value));
        } else {
            shared.ring[shared.head.load(std::memory_order_relaxed) % shared.capacity] = std::move(value);
        }
        // Released after the value is in the ring, for nothing_new().
        shared.head.store(shared.head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        slots = shared.slots;
    }
    shared_->wake(slots);
}

template <class T>
Subscription<T> Broadcast<T>::subscribe() {
    const std::lock_guard guard(shared_->lock);
    ++shared_->subscribers;
    return Subscription<T>(shared_, shared_->head.load(std::memory_order_relaxed), ++shared_->last_id);
}

template <class T>
std::size_t Broadcast<T>::subscriber_count() const {
    const std::lock_guard guard(shared_->lock);
    return shared_->subscribers;
}

}  // namespace kestrimon::agent
