// An agent for the menu bar's tests: the mock audio backend, an identity in
// a file under a temporary folder, and a monotonic clock the test controls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "agent/agent.hpp"
#include "kestrimon/testkit/files.hpp"

namespace kestrimon::menubar::testing {

struct TestAgent {
    testkit::TempDir dir;
    std::shared_ptr<agent::Agent> agent;
};

struct TestAgentOptions {
    bool tls = true;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // Written to the identity file before the agent loads it.
    std::vector<store::PairedDevice> devices;
};

// Fails the test and answers an empty agent when it cannot be built.
std::unique_ptr<TestAgent> make_test_agent(TestAgentOptions options = {});

// The code= parameter of a pairing link.
std::string link_code(const std::string& link);

}  // namespace kestrimon::menubar::testing
