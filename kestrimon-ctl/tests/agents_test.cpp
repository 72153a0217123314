// The stored agents: the file's form, its mode, atomic replacement, what a
// damaged file does, and choosing an agent by what a person types.
#include "agents.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace kestrimon::ctl {
namespace {

using store::testing::mode_of;
using store::testing::read_file;
using store::testing::TempDir;
using store::testing::write_file;

StoredAgent sample(std::string id, std::string name) {
    return StoredAgent{std::move(id), std::move(name), "studio.local", 47801, true, std::string(64, 'f'),
                       std::string(64, '1'), "127.0.0.1"};
}

TEST(StoredAgents, SavedAtomicallyWithModesAndReadBack) {
    TempDir dir;
    const auto path = dir / "config" / "kestrimon" / "agents.json";
    const auto missing = load_agents(path);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    std::vector<StoredAgent> agents = {sample("0123456789abcdef", "Stüdio \"A\""), sample("fedcba9876543210", "Kitchen")};
    agents[1].tls = false;
    agents[1].fingerprint.clear();
    agents[1].address.reset();
    ASSERT_TRUE(save_agents(path, agents));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    const auto read = load_agents(path);
    ASSERT_TRUE(read) << read.error().line;
    EXPECT_EQ(*read, agents);

    agents.pop_back();
    ASSERT_TRUE(save_agents(path, agents));
    EXPECT_EQ(*load_agents(path), agents);
    // Nothing but the file itself is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_NE(read_file(path).find("\n  \"agents\": [\n"), std::string::npos) << "indented for people who look";
}

TEST(StoredAgents, ADamagedFileIsNamedAndLeftAlone) {
    TempDir dir;
    const auto path = dir / "agents.json";
    for (const std::string& text : std::vector<std::string>{"{", "[]", "{\"agents\":[{\"serverId\":1}]}", "{\"agents\":[{}]}",
                                   "{\"agents\":[" + std::string("{\"serverId\":\"a\",\"name\":\"n\",\"host\":\"h\",") +
                                       "\"port\":0,\"tls\":true,\"fingerprint\":\"\",\"token\":\"t\"}]}"}) {
        write_file(path, text);
        const auto read = load_agents(path);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().line.find(path.string() + " is damaged ("), std::string::npos) << read.error().line;
        EXPECT_NE(read.error().line.find("repair or remove it"), std::string::npos);
        EXPECT_EQ(read_file(path), text);
    }
}

TEST(StoredAgents, PickingOne) {
    const std::vector<StoredAgent> one = {sample("0123456789abcdef", "Studio")};
    const std::vector<StoredAgent> three = {sample("0123456789abcdef", "Studio"), sample("0123ffffffffffff", "Kitchen"),
                                            sample("9999999999999999", "Kitchen Radio")};
    EXPECT_EQ(*pick_agent(one, std::nullopt), 0u);
    struct Case {
        std::optional<std::string> selector;
        std::optional<std::size_t> index;  // nothing: a usage error
    };
    const std::vector<Case> cases = {
        {"9999999999999999", 2}, {"studio", 0},  {"Kitchen", 1},  {"kitchen r", 2}, {"0123f", 1},
        {"0123", std::nullopt},  {"K", std::nullopt}, {"Garage", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto picked = pick_agent(three, c.selector);
        if (c.index) {
            ASSERT_TRUE(picked) << c.selector.value_or("(none)") << ": " << picked.error().line;
            EXPECT_EQ(*picked, *c.index);
        } else {
            ASSERT_FALSE(picked) << c.selector.value_or("(none)");
            EXPECT_EQ(picked.error().status, kExitUsage);
        }
    }
    const auto none = pick_agent({}, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, kExitFailure);
    EXPECT_EQ(none.error().line, "this computer is not paired with any agent; pair one with: kestrimon-ctl pair LINK");
}

}  // namespace
}  // namespace kestrimon::ctl
