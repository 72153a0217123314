/*
 * Builds an agent over a temporary folder and picks the code out of a pairing link. When paired
 * devices are asked for, a generated identity holding them is saved first, because the agent has
 * to find the file when it is created.
 */
#include "menubar/test_agent.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/test_support.hpp"
#include "store/store.hpp"

namespace kestrimon::menubar::testing {

std::unique_ptr<TestAgent> make_test_agent(TestAgentOptions options) {
    auto test = std::make_unique<TestAgent>();
    // Where the agent below loads its identity from.
    const std::filesystem::path file = test->dir.path() / "identity.json";
    if (!options.devices.empty()) {
        Result<store::Identity, std::string> identity = store::Identity::generate({"studio.local", "localhost"});
        if (!identity) {
            // ADD_FAILURE does not stop the test, so a caller gets a TestAgent whose agent is null
            // and must check it before use.
            ADD_FAILURE() << identity.error();
            return test;
        }
        identity->devices = options.devices;
        store::FileStore seed(file);
        if (const Status saved = seed.save(*identity); !saved) {
            ADD_FAILURE() << saved.error();
            return test;
        }
    }
    agent::Clocks clocks;
    if (options.monotonic) {
        clocks.monotonic = options.monotonic;
    }
    test->agent = agent::testing::make_test_agent(
        test->dir.path(),
        {.endpoint = {.host = "studio.local", .name = "Studio", .port = 47801, .tls = options.tls},
         .clocks = std::move(clocks)});
    return test;
}

std::string link_code(const std::string& link) {
    const auto start = link.find("&code=");
    if (start == std::string::npos) {
        return {};
    }
    const auto end = link.find('&', start + 1);
    // The 6 is the length of "&code=". In "x?a=1&code=AB&b=2" start is 5 and end is 13, so two
    // characters are taken from 11: "AB".
    return link.substr(start + 6, end == std::string::npos ? std::string::npos : end - start - 6);
}

}  // namespace kestrimon::menubar::testing
