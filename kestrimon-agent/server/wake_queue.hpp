// Wake-ups from another thread for many objects that live on one
// io_context, carried by one handler. The broadcast's thread wakes every
// session of a change at once; posting each wake-up on its own would cost an
// allocation, a trip through the scheduler's lock and often a wake-up of the
// context's thread per session. Here a wake-up is a push onto a lock-free
// list, and only the push that finds the list empty posts the handler that
// runs everything on the list, in the order it was pushed.
//
// What a wake-up does, and whether it is needed at all, is the woken
// object's business: a node must not be pushed again before its `run` has
// begun, and must outlive that call.
#pragma once

#include <atomic>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kestrimon::server::detail {

class WakeQueue : public boost::asio::io_context::service {
public:
    static inline boost::asio::io_context::id id;

    // One object's place on the list. `run` is called on the context's
    // thread with `owner`; the node may be pushed again from the moment it
    // is called.
    struct Node {
        void (*run)(void* owner) = nullptr;
        void* owner = nullptr;
        Node* next = nullptr;
    };

    explicit WakeQueue(boost::asio::io_context& context) : service(context) {}

    // The queue of the context an executor belongs to, when the executor is
    // the context's own (not a strand over it); null otherwise.
    template <class Executor>
    static WakeQueue* of(const Executor& executor) {
        using ContextExecutor = boost::asio::io_context::executor_type;
        const ContextExecutor* own = nullptr;
        if constexpr (std::is_same_v<Executor, ContextExecutor>) {
            own = &executor;
        } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
            own = executor.template target<ContextExecutor>();
        }
        return own == nullptr ? nullptr : &boost::asio::use_service<WakeQueue>(own->context());
    }

    // From any thread.
    void push(Node& node) {
        Node* head = head_.load(std::memory_order_relaxed);
        do {
            node.next = head;
        } while (!head_.compare_exchange_weak(head, &node, std::memory_order_release, std::memory_order_relaxed));
        // A non-empty list already has its handler on the way, which has not
        // taken the list yet.
        if (head == nullptr) boost::asio::post(get_io_context(), [this] { run_all(); });
    }

private:
    void shutdown() override {}

    void run_all() {
        Node* pushed = head_.exchange(nullptr, std::memory_order_acquire);
        // Newest first as pushed; reversed, so that who was woken first runs first.
        Node* in_order = nullptr;
        while (pushed != nullptr) {
            Node* next = pushed->next;
            pushed->next = in_order;
            in_order = pushed;
            pushed = next;
        }
        while (in_order != nullptr) {
            // Read before the call: from then on the node may be pushed
            // again, or be gone.
            Node* next = in_order->next;
            in_order->run(in_order->owner);
            in_order = next;
        }
    }

    std::atomic<Node*> head_{nullptr};
};

}  // namespace kestrimon::server::detail
