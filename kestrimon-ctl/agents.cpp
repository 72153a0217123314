/*
 * Keeps the list of paired agents in a JSON file and picks entries from it. Reading runs from
 * load_agents through agents_from_json to agent_from, and save_agents writes back what
 * agents_to_json produces. update_agents joins the two under a lock file, so that a change is
 * applied to the list as it stands on disk at that moment. put_agent, follow_agent and drop_agent
 * alter only a list in memory; to last, their effect has to be saved, for instance by running them
 * as the change given to update_agents.
 */
#include "agents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "choose.hpp"
#include "kestrimon/json.hpp"
#include "store/posix_io.hpp"

namespace kestrimon::ctl {
namespace {

using json::Value;
namespace posix = store::posix;

// Reads one entry of the list and stops at the first member that doesn't fit, returning the text
// of that error. No half-filled agent gets out.
Result<StoredAgent, std::string> agent_from(const Value& entry) {
    if (entry.as_object() == nullptr) return fail(json::invalid_type(entry, "a map").text());
    StoredAgent agent;
    // Pairs each key with the field it fills, so the text members share one reading and error
    // path. The keys must stay the same as those in agents_to_json.
    for (auto [key, into] : {std::pair{"serverId", &agent.server_id}, std::pair{"name", &agent.name},
                             std::pair{"host", &agent.host}, std::pair{"fingerprint", &agent.fingerprint},
                             std::pair{"token", &agent.token}}) {
        auto text = json::read_member(entry, key, json::read_string);
        if (!text) return fail(text.error().text());
        *into = std::move(*text);
    }
    auto port = entry.required("port");
    if (!port) return fail(port.error().text());
    auto number = json::read_u64(**port);
    if (!number) return fail(number.error().text());
    // Checked on the wide number, before the cast to 16 bits: 65536 would otherwise turn into 0
    // and 65537 into port 1.
    if (*number == 0 || *number > 65535) return fail(json::invalid_value(**port, "a port from 1 to 65535").text());
    agent.port = static_cast<std::uint16_t>(*number);
    auto tls = json::read_member(entry, "tls", json::read_bool);
    if (!tls) return fail(tls.error().text());
    agent.tls = *tls;
    // An absent address and a null one mean the same and leave the field unset. An address of
    // another type is still an error.
    if (const Value* address = entry.find("address"); address != nullptr && !address->is_null()) {
        auto text = json::read_string(*address);
        if (!text) return fail(text.error().text());
        agent.address = std::move(*text);
    }
    return agent;
}

// The numbers in `which` must be valid indexes into `agents`. The ids are there because names
// needn't be unique: the result reads like "Desk" (a1), "Desk" (b2).
std::string names_of(const std::vector<StoredAgent>& agents, const std::vector<std::size_t>& which) {
    std::string names;
    for (const std::size_t i : which) {
        if (!names.empty()) names += ", ";
        names += "\"" + agents[i].name + "\" (" + agents[i].server_id + ")";
    }
    return names;
}

// How long a change waits for another kestrimon-ctl to finish its own.
constexpr std::chrono::seconds kLockWait{5};
// With these two values a blocked change tries about 250 times at most before it gives up.
constexpr std::chrono::milliseconds kLockRetry{20};

// Makes the folder of the file (and the one above it), mode 0700; the errno
// of a failure.
int make_folder(const std::filesystem::path& folder) {
    // An error while looking counts as "not there"; the mkdir calls below then report the real
    // cause. EEXIST is accepted because another process may create the folder between the check
    // and the call. Only two levels are made, so a missing folder further up fails with ENOENT.
    std::error_code ignored;
    if (std::filesystem::exists(folder, ignored)) return 0;
    if (::mkdir(folder.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

}  // namespace

// An XDG_CONFIG_HOME that is empty or relative is ignored, so the file never depends on the
// current directory. HOME is held to the same rule, and without a usable one the path becomes
// /.config/kestrimon/agents.json.
std::filesystem::path agents_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr && home[0] == '/' ? home : "/") / ".config";
    }
    return base / "kestrimon" / "agents.json";
}

std::string agents_to_json(const std::vector<StoredAgent>& agents) {
    Value list = Value::array();
    for (const StoredAgent& agent : agents) {
        Value entry = Value::object();
        entry.add("serverId", Value::string(agent.server_id))
            .add("name", Value::string(agent.name))
            .add("host", Value::string(agent.host))
            .add("port", Value::number(std::uint64_t{agent.port}))
            .add("tls", Value::boolean(agent.tls))
            .add("fingerprint", Value::string(agent.fingerprint))
            .add("token", Value::string(agent.token));
        // Left out when unset, which agent_from reads back as unset, so writing and reading again
        // keeps the difference between no address and an empty one.
        if (agent.address) entry.add("address", Value::string(*agent.address));
        list.push(std::move(entry));
    }
    Value document = Value::object();
    document.add("agents", std::move(list));
    return json::write(document, json::Style::Indented) + "\n";
}

Result<std::vector<StoredAgent>, std::string> agents_from_json(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return fail(document.error().text());
    if (document->as_object() == nullptr) return fail(json::invalid_type(*document, "a map").text());
    auto list = document->required("agents");
    if (!list) return fail(list.error().text());
    const json::Array* entries = (*list)->as_array();
    if (entries == nullptr) return fail(json::invalid_type(**list, "a sequence").text());
    std::vector<StoredAgent> agents;
    // One bad entry fails the whole list. If it were skipped, the next save would write the list
    // without it and the pairing would be lost.
    for (const Value& entry : *entries) {
        auto agent = agent_from(entry);
        if (!agent) return fail(std::move(agent).error());
        agents.push_back(std::move(*agent));
    }
    return agents;
}

Outcome<std::vector<StoredAgent>> load_agents(const std::filesystem::path& path) {
    posix::Opened opened = posix::open_file(path, O_RDONLY | O_CLOEXEC);
    // No file yet means nothing has been paired, so this is an empty list and not a failure. Other
    // errors must stay failures, or update_agents would take an unreadable list for an empty one
    // and save over it.
    if (opened.error == ENOENT) return std::vector<StoredAgent>{};
    if (opened.error != 0) return failure("cannot read " + path.string() + ": " + posix::error_text(opened.error));
    auto text = posix::read_all(opened.fd);
    if (!text) return failure("cannot read " + path.string() + ": " + posix::error_text(text.error()));
    auto agents = agents_from_json(*text);
    if (!agents) return failure(path.string() + " is damaged (" + agents.error() + "); repair or remove it");
    return std::move(*agents);
}

Outcome<void> save_agents(const std::filesystem::path& link, const std::vector<StoredAgent>& agents) {
    // The folder is taken from write_target(link), which may differ from the folder of `link`
    // itself, so it is made here even though update_agents has already made the other.
    const std::filesystem::path folder = posix::write_target(link).parent_path();
    if (const int error = make_folder(folder); error != 0) {
        return failure("cannot save " + link.string() + ": mkdir: " + posix::error_text(error));
    }
    if (auto replaced = posix::replace_file(link, agents_to_json(agents)); !replaced) {
        return failure("cannot save " + link.string() + ": " + replaced.error().step + ": " +
                       posix::error_text(replaced.error().error));
    }
    return {};
}

// Returns the list as it stands after the change. If `change` fails, its error is passed on and
// the list on disk stays as it was.
Outcome<std::vector<StoredAgent>> update_agents(const std::filesystem::path& path, const AgentsChange& change) {
    // The lock file sits beside the list, so the folder must exist before the lock can be taken,
    // even if the change turns out to alter nothing.
    if (const int error = make_folder(path.parent_path()); error != 0) {
        return failure("cannot change " + path.string() + ": mkdir: " + posix::error_text(error));
    }
    const std::filesystem::path lock = path.string() + ".lock";
    const auto give_up = std::chrono::steady_clock::now() + kLockWait;
    std::string holder;
    auto locked = posix::lock_with_pid(lock, holder);
    // Only EWOULDBLOCK, a lock held by someone else, is worth retrying; another error leaves the
    // loop at once and is reported below. The steady clock keeps the limit right if the system
    // time is set meanwhile.
    while (!locked && locked.error() == EWOULDBLOCK && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(kLockRetry);
        locked = posix::lock_with_pid(lock, holder);
    }
    if (!locked && locked.error() == EWOULDBLOCK) {
        return failure("cannot change " + path.string() + ": another kestrimon-ctl" +
                       (holder.empty() ? "" : " (pid " + holder + ")") + " has held " + lock.string() + " for " +
                       std::to_string(kLockWait.count()) + " s; try again when it has finished");
    }
    if (!locked) return failure("cannot lock " + lock.string() + ": " + posix::error_text(locked.error()));
    // Under the lock nobody else is saving: a temporary file beside the list
    // is what a kestrimon-ctl killed in the middle of a save left.
    posix::remove_stale_temporaries(posix::temporary_prefix(posix::write_target(path)), std::chrono::system_clock::now());
    // Loaded only once the lock is held. A list read before the wait could miss what the other
    // process saved, and saving it would undo that change.
    auto agents = load_agents(path);
    if (!agents) return fail(std::move(agents).error());
    std::vector<StoredAgent> changed = *agents;
    if (auto applied = change(changed); !applied) return fail(std::move(applied).error());
    // An unchanged list isn't written again, so a change that finds nothing to do leaves the file
    // alone.
    if (changed == *agents) return changed;
    if (auto saved = save_agents(path, changed); !saved) return fail(std::move(saved).error());
    return changed;
}

// Replaces the first entry with this server id in its place, so the order of the list is kept, or
// appends a new one. With ids a, b, a, putting a new "a" leaves a, b, where "a" is the new entry.
void put_agent(std::vector<StoredAgent>& agents, const StoredAgent& agent) {
    const auto same = std::find_if(agents.begin(), agents.end(),
                                   [&](const StoredAgent& a) { return a.server_id == agent.server_id; });
    if (same == agents.end()) {
        agents.push_back(agent);
        return;
    }
    *same = agent;
    // Only one entry a server id, even in a file edited by hand.
    agents.erase(std::remove_if(same + 1, agents.end(), [&](const StoredAgent& a) { return a.server_id == agent.server_id; }),
                 agents.end());
}

// Takes over a new host, port and address for an agent already in the list, and never adds one.
// The result tells whether anything differed.
bool follow_agent(std::vector<StoredAgent>& agents, const StoredAgent& moved) {
    bool changed = false;
    for (StoredAgent& agent : agents) {
        // The token must match as well as the id: an entry whose token differs belongs to another
        // pairing and keeps its own address.
        if (agent.server_id != moved.server_id || agent.token != moved.token) continue;
        if (agent.host == moved.host && agent.port == moved.port && agent.address == moved.address) continue;
        agent.host = moved.host;
        agent.port = moved.port;
        agent.address = moved.address;
        changed = true;
    }
    return changed;
}

// Removes each entry with this id, duplicates included, and returns false when there was none.
bool drop_agent(std::vector<StoredAgent>& agents, std::string_view server_id) {
    return std::erase_if(agents, [&](const StoredAgent& a) { return a.server_id == server_id; }) != 0;
}

// Returns an index into `agents`, which holds only as long as the list isn't changed. Without a
// selector a single agent is taken as the obvious choice, while several are an error that lists
// them, so the user decides.
Outcome<std::size_t> pick_agent(const std::vector<StoredAgent>& agents, const std::optional<std::string>& selector) {
    if (agents.empty()) return failure("this computer is not paired with any agent; pair one with: kestrimon-ctl pair LINK");
    if (!selector) {
        if (agents.size() == 1) return std::size_t{0};
        std::vector<std::size_t> all;
        for (std::size_t i = 0; i < agents.size(); ++i) all.push_back(i);
        return usage_error("several agents are paired (" + names_of(agents, all) +
                           "); choose one with --agent ID-or-name");
    }
    const Choice choice = choose(
        agents, *selector, [](const StoredAgent& a) -> const std::string& { return a.server_id; },
        [](const StoredAgent& a) -> const std::string& { return a.name; }, true);
    switch (choice.kind) {
        case Choice::Kind::Found:
            return choice.index;
        case Choice::Kind::Ambiguous:
            return usage_error("\"" + *selector + "\" matches several agents (" + names_of(agents, choice.candidates) +
                               "); give more of the id or the name");
        // Leaves the switch for the error after it, which also gives the function a return on the
        // path where no case has returned.
        case Choice::Kind::None:
            break;
    }
    return usage_error("no paired agent is called \"" + *selector + "\"; kestrimon-ctl agents lists them");
}

}  // namespace kestrimon::ctl
