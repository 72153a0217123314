/*
 * Exercises the registry with a limit of 3, on one thread. Close functions only record a name, so
 * an evicted session's ticket stays alive until the test resets it, and eviction and leaving can
 * be checked apart.
 */
#include "server/device_sessions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrimon::server {
namespace {

// Joins sessions named "device#n" and records which are asked to close.
struct Joins {
    // Must be declared before tickets: members are destroyed in reverse order, and each ticket
    // calls back into sessions.
    DeviceSessions sessions{3};
    std::vector<std::string> closed;
    std::vector<std::optional<DeviceSessions::Ticket>> tickets;

    void join(const void* scope, const std::string& device) {
        // Numbers run across all devices and scopes, in order of joining.
        const std::string name = device + "#" + std::to_string(tickets.size());
        tickets.emplace_back(sessions.join(scope, device, [this, name] { closed.push_back(name); }));
    }
};

TEST(DeviceSessions, OneTooManyClosesTheDevicesOldest) {
    Joins joins;
    const int scope = 0;
    for (int i = 0; i < 5; ++i) joins.join(&scope, "phone");
    EXPECT_EQ(joins.closed, (std::vector<std::string>{"phone#0", "phone#1"}));
    EXPECT_EQ(joins.sessions.count(&scope, "phone"), 3u);
    // A closed session's ticket leaving changes nothing; a counted one's
    // makes room, so the next join closes nobody.
    joins.tickets[0].reset();
    EXPECT_EQ(joins.sessions.count(&scope, "phone"), 3u);
    joins.tickets[3].reset();
    EXPECT_EQ(joins.sessions.count(&scope, "phone"), 2u);
    joins.join(&scope, "phone");
    EXPECT_EQ(joins.closed.size(), 2u);
    joins.join(&scope, "phone");
    // Sessions 2, 4 and 5 were counted, so the seventh join evicts number 2.
    EXPECT_EQ(joins.closed.back(), "phone#2");
}

TEST(DeviceSessions, DevicesAndScopesCountApart) {
    Joins joins;
    // Scopes are told apart by address; the equal values play no part.
    const int first = 0;
    const int second = 0;
    for (int i = 0; i < 3; ++i) {
        joins.join(&first, "phone");
        joins.join(&first, "tablet");
        joins.join(&second, "phone");
    }
    EXPECT_TRUE(joins.closed.empty());
    // The second scope's phones are numbers 2, 5 and 8, so this fourth one evicts number 2.
    joins.join(&second, "phone");
    EXPECT_EQ(joins.closed, (std::vector<std::string>{"phone#2"}));
    EXPECT_EQ(joins.sessions.count(&first, "phone"), 3u);
    EXPECT_EQ(joins.sessions.count(&first, "tablet"), 3u);
    joins.tickets.clear();
    EXPECT_EQ(joins.sessions.count(&first, "phone"), 0u);
    EXPECT_EQ(joins.sessions.count(&second, "phone"), 0u);
}

}  // namespace
}  // namespace kestrimon::server
