// The WebSocket sessions that live on one io_context, woken together when
// the agent has news. Each session still reads the agent's events through
// its own subscription; what the group shares is the wake-up. The group
// holds one subscription of its own, whose waker posts one handler to the
// context per change, and that handler wakes every member in turn on the
// context's thread. So the thread that sends a change does the same small
// work however many phones are connected, instead of a call, a lock and a
// post per session.
//
// Joining, leaving and waking all happen on the context's one thread: only
// sessions whose executor is the context's own may join (`of()` tells).
// What a member does when woken is its own business.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/agent.hpp"

namespace kestrimon::server::detail {

class SessionGroups : public boost::asio::io_context::service {
public:
    static inline boost::asio::io_context::id id;

    // A session's place in its group.
    struct Member {
        void (*wake)(void* owner) = nullptr;
        void* owner = nullptr;
    };

    explicit SessionGroups(boost::asio::io_context& context) : service(context) {}

    // The groups of the context an executor belongs to, when the executor
    // is the context's own (not a strand over it); null otherwise.
    template <class Executor>
    static SessionGroups* of(const Executor& executor) {
        using ContextExecutor = boost::asio::io_context::executor_type;
        const ContextExecutor* own = nullptr;
        if constexpr (std::is_same_v<Executor, ContextExecutor>) {
            own = &executor;
        } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
            own = executor.template target<ContextExecutor>();
        }
        return own == nullptr ? nullptr : &boost::asio::use_service<SessionGroups>(own->context());
    }

    // Adds a member to the group of the agent's sessions on this context;
    // it is woken after every change the agent sends from now on, until it
    // leaves. Both on the context's thread.
    void join(const std::shared_ptr<agent::Agent>& agent, Member& member) {
        std::shared_ptr<Group>& group = groups_[agent.get()];
        if (!group) group = Group::start(get_io_context(), *agent);
        group->members.push_back(&member);
    }

    // After this returns the member is not woken again, even by a wake-up
    // already under way. The last member to leave ends the group.
    void leave(const agent::Agent& agent, Member& member) {
        const auto found = groups_.find(&agent);
        if (found == groups_.end()) return;
        Group& group = *found->second;
        for (Member*& slot : group.members) {
            if (slot == &member) slot = nullptr;
        }
        if (!group.waking) group.compact();
        if (group.empty()) {
            group.stop();
            groups_.erase(found);
        }
    }

private:
    struct Group : std::enable_shared_from_this<Group> {
        Group(boost::asio::io_context& c, agent::EventSubscription s) : context(c), subscription(std::move(s)) {}

        static std::shared_ptr<Group> start(boost::asio::io_context& context, agent::Agent& agent) {
            auto group = std::make_shared<Group>(context, agent.subscribe());
            // Called on the sending thread; the group is alive meanwhile,
            // since stop() waits for a call under way.
            group->subscription.set_waker([raw = group.get()] {
                if (raw->posted.exchange(true, std::memory_order_acq_rel)) return;
                boost::asio::post(raw->context, [self = raw->shared_from_this()] { self->wake_all(); });
            });
            return group;
        }

        // Ends the wake-ups from the sending thread; a handler already posted
        // finds no members.
        void stop() {
            subscription.set_waker({});
            members.clear();
        }

        void wake_all() {
            // Cleared first: a change sent from here on posts again.
            posted.store(false, std::memory_order_release);
            waking = true;
            // By index, since a member woken here may make another join or
            // leave (leaving only empties its slot while this runs).
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (Member* member = members[i]) member->wake(member->owner);
            }
            waking = false;
            compact();
        }

        void compact() { std::erase(members, nullptr); }
        bool empty() const {
            for (const Member* member : members) {
                if (member != nullptr) return false;
            }
            return true;
        }

        boost::asio::io_context& context;
        agent::EventSubscription subscription;  // read never: it is only for its waker
        std::atomic<bool> posted{false};        // a wake_all is on its way
        std::vector<Member*> members;           // null: left while waking
        bool waking = false;
    };

    void shutdown() override {
        for (auto& [agent, group] : groups_) group->stop();
        groups_.clear();
    }

    std::map<const agent::Agent*, std::shared_ptr<Group>> groups_;
};

}  // namespace kestrimon::server::detail
