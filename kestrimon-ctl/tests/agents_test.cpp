// The stored agents: the file's form, its mode, atomic replacement, what a
// damaged file does, changes merged under the lock (also from processes
// running at once), and choosing an agent by what a person types.
#include "agents.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "kestrimon/testkit/files.hpp"

namespace kestrimon::ctl {
namespace {

using testkit::mode_of;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Just id and name vary, so the tests can compare whole agents. The token is made of '1', which
// lets with_token mark a newer pairing with another digit.
StoredAgent sample(std::string id, std::string name) {
    return StoredAgent{std::move(id), std::move(name), "studio.local", 47801, true, std::string(64, 'f'),
                       std::string(64, '1'), "127.0.0.1"};
}

TEST(StoredAgents, SavedAtomicallyWithModesAndReadBack) {
    TempDir dir;
    const auto path = dir / "config" / "kestrimon" / "agents.json";
    // A file that does not exist reads as an empty list, not as an error, so a first start needs
    // no setup.
    const auto missing = load_agents(path);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    // The name has a letter outside ASCII and quotation marks, so the comparison below also covers
    // the encoding and escaping of strings.
    std::vector<StoredAgent> agents = {sample("0123456789abcdef", "Stüdio \"A\""), sample("fedcba9876543210", "Kitchen")};
    // The second agent goes without TLS, fingerprint and address, so the absent address has to
    // survive the round trip as well.
    agents[1].tls = false;
    agents[1].fingerprint.clear();
    agents[1].address.reset();
    ASSERT_TRUE(save_agents(path, agents));
    // The file holds tokens, so it is open to its owner alone, and so is the folder that the save
    // had to create.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    const auto read = load_agents(path);
    ASSERT_TRUE(read) << read.error().line;
    EXPECT_EQ(*read, agents);

    // This save meets an existing file and a shorter list; remains of the longer text would make
    // the reading fail or differ.
    agents.pop_back();
    ASSERT_TRUE(save_agents(path, agents));
    EXPECT_EQ(*load_agents(path), agents);
    // Nothing but the file itself is left in the folder.
    std::size_t entries = 0;
    // A temporary file left by either save would bring the count to 2.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_NE(read_file(path).find("\n  \"agents\": [\n"), std::string::npos) << "indented for people who look";
}

TEST(StoredAgents, ADamagedFileIsNamedAndLeftAlone) {
    TempDir dir;
    const auto path = dir / "agents.json";
    // The texts go from broken JSON through a wrong outer type, a wrong field type and missing
    // fields to an entry whose fields are all there but whose port is 0.
    for (const std::string& text : std::vector<std::string>{"{", "[]", "{\"agents\":[{\"serverId\":1}]}", "{\"agents\":[{}]}",
                                   "{\"agents\":[" + std::string("{\"serverId\":\"a\",\"name\":\"n\",\"host\":\"h\",") +
                                       "\"port\":0,\"tls\":true,\"fingerprint\":\"\",\"token\":\"t\"}]}"}) {
        write_file(path, text);
        const auto read = load_agents(path);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().line.find(path.string() + " is damaged ("), std::string::npos) << read.error().line;
        EXPECT_NE(read.error().line.find("repair or remove it"), std::string::npos);
        // Reading must not repair or empty the file, as the user is told to do that.
        EXPECT_EQ(read_file(path), text);
    }
}

// Gives the same agent at another place. Id, token and the rest stay equal, so it stands for a
// move and not for a new pairing.
StoredAgent at(StoredAgent agent, std::string host, std::uint16_t port, std::optional<std::string> address) {
    agent.host = std::move(host);
    agent.port = port;
    agent.address = std::move(address);
    return agent;
}

StoredAgent with_token(StoredAgent agent, char token) {
    agent.token = std::string(64, token);
    return agent;
}

// Runs the three list operations on plain vectors, without a file. Each case gives the list as
// another process may have left it, the operation, and the list expected afterwards.
TEST(StoredAgents, MergesMadeOnTheListAsItIsNow) {
    const StoredAgent studio = sample("0123456789abcdef", "Studio");
    const StoredAgent kitchen = sample("fedcba9876543210", "Kitchen");
    // Keeps the token of `studio`, whereas `repaired` below has the same server id with a new
    // token. follow_agent has to tell these two apart.
    const StoredAgent moved = at(studio, "studio.local", 47900, "10.0.0.7");
    const StoredAgent repaired = with_token(at(studio, "studio.local", 47950, "10.0.0.9"), '2');
    using List = std::vector<StoredAgent>;
    enum class Op { Put, Follow, Drop };
    struct Case {
        const char* what;
        List now;  // as read under the lock
        Op op;
        StoredAgent agent;
        List after;
        // Whether the operation reports a change. For Put the result is not looked at.
        bool changed;  // Follow and Drop
    };
    const std::vector<Case> cases = {
        {"a pairing joins the others", {kitchen}, Op::Put, studio, {kitchen, studio}, true},
        {"a pairing into an empty list", {}, Op::Put, studio, {studio}, true},
        {"pairing again replaces in place", {studio, kitchen}, Op::Put, repaired, {repaired, kitchen}, true},
        {"duplicates of a hand-edited file go", {studio, kitchen, studio}, Op::Put, repaired, {repaired, kitchen}, true},
        {"a move keeps the agent paired meanwhile", {kitchen, studio}, Op::Follow, moved, {kitchen, moved}, true},
        {"a move of an agent forgotten meanwhile brings nothing back", {kitchen}, Op::Follow, moved, {kitchen}, false},
        {"a move of an older pairing leaves the new one", {repaired, kitchen}, Op::Follow, moved, {repaired, kitchen}, false},
        {"no move", {studio}, Op::Follow, studio, {studio}, false},
        {"a move from the address alone", {studio}, Op::Follow, at(studio, studio.host, studio.port, std::nullopt),
         {at(studio, studio.host, studio.port, std::nullopt)}, true},
        {"forgetting leaves the others", {kitchen, studio}, Op::Drop, studio, {kitchen}, true},
        {"forgetting what is gone already", {kitchen}, Op::Drop, studio, {kitchen}, false},
    };
    for (const Case& c : cases) {
        List list = c.now;
        // Starts as true because Put does not set it and the Put cases expect true.
        bool changed = true;
        switch (c.op) {
            case Op::Put:
                put_agent(list, c.agent);
                break;
            case Op::Follow:
                changed = follow_agent(list, c.agent);
                break;
            case Op::Drop:
                changed = drop_agent(list, c.agent.server_id);
                break;
        }
        EXPECT_EQ(list, c.after) << c.what;
        EXPECT_EQ(changed, c.changed) << c.what;
    }
}

// Covers three things in a row: a merge into a list changed by someone else, a callback that
// refuses, and a file that cannot be read.
TEST(StoredAgents, UpdatesReadTheFileAfreshAndKeepItOnFailure) {
    TempDir dir;
    const auto path = dir / "config" / "kestrimon" / "agents.json";
    const StoredAgent studio = sample("0123456789abcdef", "Studio");
    const StoredAgent kitchen = sample("fedcba9876543210", "Kitchen");
    ASSERT_TRUE(update_agents(path, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
        put_agent(agents, studio);
        return {};
    }));
    // Another process adds one behind this one's back.
    ASSERT_TRUE(save_agents(path, {studio, kitchen}));
    // Made from the copy known before the other process wrote, as a running command would do it.
    const StoredAgent moved = at(studio, "studio.local", 48000, "10.0.0.8");
    const auto after = update_agents(path, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
        follow_agent(agents, moved);
        return {};
    });
    ASSERT_TRUE(after) << after.error().line;
    // The kitchen agent survives, which shows that the callback got the file's present content and
    // not an older list.
    EXPECT_EQ(*load_agents(path), (std::vector<StoredAgent>{moved, kitchen}));
    // The list returned is the one that was written, so callers need not load it again.
    EXPECT_EQ(*after, *load_agents(path));
    // The lock is a file of its own beside the list and remains after the update.
    EXPECT_EQ(mode_of(path.string() + ".lock"), 0600u);

    const std::string before = read_file(path);
    // Empties the list before failing, so an update that saved regardless of the result would wipe
    // the file.
    const auto refused = update_agents(path, [](std::vector<StoredAgent>& agents) -> Outcome<void> {
        agents.clear();
        return failure("no");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().line, "no");
    EXPECT_EQ(read_file(path), before);

    // With a damaged file the update has to fail instead of starting from an empty list, which
    // would overwrite what a person could still repair.
    write_file(path, "{");
    const auto damaged = update_agents(path, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
        put_agent(agents, kitchen);
        return {};
    });
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().line.find("is damaged"), std::string::npos);
    EXPECT_EQ(read_file(path), "{");
}

// Eight processes add ten agents each to one file. If two of them read the same list and both
// wrote it back, one addition would be missing at the end.
TEST(StoredAgents, ProcessesChangingTheListAtOnceLoseNothing) {
    TempDir dir;
    const auto path = dir / "config" / "kestrimon" / "agents.json";
    constexpr int kProcesses = 8;
    constexpr int kEach = 10;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < kEach; ++i) {
                // Room for 16 hex digits and the closing zero. Process 3 in round 9 makes
                // 0000000300000009, so no two additions share an id and replace one another.
                char id[17];
                std::snprintf(id, sizeof id, "%08x%08x", p, i);
                const auto added = update_agents(path, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
                    put_agent(agents, sample(id, "Agent " + std::string(id)));
                    return {};
                });
                // _exit ends the child without running destructors or exit handlers, so it does
                // not clean up objects that belong to the parent. The status carries the result,
                // as a failed expectation in a child would not reach the parent's test run.
                if (!added) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // All children have to be finished before the list is read and counted.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto agents = load_agents(path);
    ASSERT_TRUE(agents) << agents.error().line;
    // 8 times 10 makes 80 entries; a lost update shows as a smaller number.
    EXPECT_EQ(agents->size(), std::size_t{kProcesses * kEach});
}

TEST(StoredAgents, ASymbolicLinkIsWrittenThrough) {
    TempDir dir;
    std::filesystem::create_directories(dir / "config" / "kestrimon");
    std::filesystem::create_directories(dir / "dotfiles");
    const auto target = dir / "dotfiles" / "agents.json";
    const auto link = dir / "config" / "kestrimon" / "agents.json";
    // The target does not exist yet, so the save has to create it through a dangling link.
    std::filesystem::create_symlink(target, link);
    const std::vector<StoredAgent> agents = {sample("0123456789abcdef", "Studio")};
    ASSERT_TRUE(save_agents(link, agents));
    // Renaming a new file onto the link's own path would replace the link with a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(*load_agents(target), agents);
    EXPECT_EQ(*load_agents(link), agents);
}

// What a kestrimon-ctl killed in the middle of a save left beside the list
// goes with the next change; files of other names stay.
TEST(StoredAgents, AChangeRemovesWhatAnInterruptedSaveLeft) {
    TempDir dir;
    const auto path = dir / "kestrimon" / "agents.json";
    ASSERT_TRUE(save_agents(path, {sample("0123456789abcdef", "Studio")}));
    const auto leftover = dir / "kestrimon" / "agents.tmp.a1B2c3";
    const auto other = dir / "kestrimon" / "notes.txt";
    // Both files get the same content and the same age, so the name is what tells the leftover
    // from the one to keep.
    for (const auto& file : {leftover, other}) {
        std::ofstream(file) << "{";
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const auto changed = update_agents(path, [](std::vector<StoredAgent>& agents) -> Outcome<void> {
        agents.push_back(sample("9999999999999999", "Kitchen"));
        return {};
    });
    ASSERT_TRUE(changed) << changed.error().line;
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(other));
    // The stored agent and the new one: the broken leftover was not read as the list.
    EXPECT_EQ(load_agents(path)->size(), 2u);
}

TEST(StoredAgents, PickingOne) {
    const std::vector<StoredAgent> one = {sample("0123456789abcdef", "Studio")};
    const std::vector<StoredAgent> three = {sample("0123456789abcdef", "Studio"), sample("0123ffffffffffff", "Kitchen"),
                                            sample("9999999999999999", "Kitchen Radio")};
    // With a single agent no selector is needed.
    EXPECT_EQ(*pick_agent(one, std::nullopt), 0u);
    struct Case {
        std::optional<std::string> selector;
        std::optional<std::size_t> index;  // nothing: a usage error
    };
    // "Kitchen" picks index 1 although "Kitchen Radio" begins the same way, as a full name wins
    // over a part. "0123" begins two ids and is refused, while one more character in "0123f"
    // settles it. "K" fits two names, "Garage" none, and with three agents a missing selector is
    // an error too.
    const std::vector<Case> cases = {
        {"9999999999999999", 2}, {"studio", 0},  {"Kitchen", 1},  {"kitchen r", 2}, {"0123f", 1},
        {"0123", std::nullopt},  {"K", std::nullopt}, {"Garage", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto picked = pick_agent(three, c.selector);
        if (c.index) {
            // Stops here if nothing was picked, since the next line dereferences the result.
            ASSERT_TRUE(picked) << c.selector.value_or("(none)") << ": " << picked.error().line;
            EXPECT_EQ(*picked, *c.index);
        } else {
            ASSERT_FALSE(picked) << c.selector.value_or("(none)");
            EXPECT_EQ(picked.error().status, kExitUsage);
        }
    }
    // An empty list is a plain failure with status 1, not a usage error: no other selector would
    // have helped.
    const auto none = pick_agent({}, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, kExitFailure);
    EXPECT_EQ(none.error().line, "this computer is not paired with any agent; pair one with: kestrimon-ctl pair LINK");
}

}  // namespace
}  // namespace kestrimon::ctl
