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

namespace kestrimon::agent {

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
    using Slots = std::vector<std::pair<std::uint64_t, std::shared_ptr<WakerSlot>>>;

    explicit Shared(std::size_t requested) : capacity(std::max<std::size_t>(requested, 1)) {}

    // The sequence number of the oldest value still held. Called with `lock` held.
    std::uint64_t oldest() const { return head.load(std::memory_order_relaxed) - ring.size(); }

    // Wakes blocking readers and calls every waker. Called without `lock`.
    void wake(const std::shared_ptr<const Slots>& slots) {
        ready.notify_all();
        for (const auto& entry : *slots) entry.second->call();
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
    // Replaced, never changed in place, so a sender can call the wakers from
    // a snapshot taken under the lock.
    std::shared_ptr<const Slots> slots = std::make_shared<const Slots>();
};

// ---- Subscription ----

template <class T>
Subscription<T>::Subscription(Subscription&& other) noexcept
    : shared_(std::move(other.shared_)),
      waker_slot_(std::move(other.waker_slot_)),
      next_(other.next_),
      id_(other.id_) {}

template <class T>
Subscription<T>& Subscription<T>::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        waker_slot_ = std::move(other.waker_slot_);
        next_ = other.next_;
        id_ = other.id_;
    }
    return *this;
}

template <class T>
void Subscription<T>::release() noexcept {
    if (!shared_) return;
    if (waker_slot_) {
        waker_slot_->replace({});
        const std::lock_guard guard(shared_->lock);
        auto remaining = std::make_shared<typename Shared::Slots>(*shared_->slots);
        std::erase_if(*remaining, [this](const auto& entry) { return entry.first == id_; });
        shared_->slots = std::move(remaining);
    }
    {
        const std::lock_guard guard(shared_->lock);
        --shared_->subscribers;
    }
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
void Subscription<T>::set_waker(std::function<void()> waker) {
    if (!shared_) return;
    if (!waker_slot_) {
        if (!waker) return;
        waker_slot_ = std::make_shared<WakerSlot>();
        const std::lock_guard guard(shared_->lock);
        auto extended = std::make_shared<typename Shared::Slots>(*shared_->slots);
        extended->emplace_back(id_, waker_slot_);
        shared_->slots = std::move(extended);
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
