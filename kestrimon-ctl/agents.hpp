// The agents this computer is paired with, as kept in
// $XDG_CONFIG_HOME/kestrimon/agents.json (mode 0600: it holds the tokens).
// Several kestrimon-ctl processes may change it at once (a `watch` that
// follows a moved agent while another agent is paired): every change is made
// under a lock, to the list as it is on disk at that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "problem.hpp"

namespace kestrimon::ctl {

struct StoredAgent {
    std::string server_id;
    std::string name;
    std::string host;                    // as the pairing link or DNS-SD named it
    std::uint16_t port = 0;
    bool tls = true;
    std::string fingerprint;             // SHA-256 of the certificate; empty without TLS
    std::string token;                   // the bearer token handed out at pairing
    std::optional<std::string> address;  // the numeric address last reached
    bool operator==(const StoredAgent&) const = default;
};

// $XDG_CONFIG_HOME/kestrimon/agents.json, $XDG_CONFIG_HOME defaulting to
// ~/.config.
std::filesystem::path agents_file();

// No file is no agents. A file that cannot be read or understood is a
// failure that names it; nothing is changed then.
Outcome<std::vector<StoredAgent>> load_agents(const std::filesystem::path& path);
// Replaces the file atomically (a new file of mode 0600 renamed over the old
// one, both synced), making the folder (0700) when needed. A file that is a
// symbolic link is replaced at its target; the link stays.
Outcome<void> save_agents(const std::filesystem::path& path, const std::vector<StoredAgent>& agents);

// A change to the stored agents: applied to the list as it is on disk; a
// failure leaves the file as it is and is passed on.
using AgentsChange = std::function<Outcome<void>(std::vector<StoredAgent>&)>;
// Holds an exclusive lock on "{file}.lock" beside the file (waiting a few
// seconds at most for another kestrimon-ctl to finish), reads the file
// afresh, applies `change` and saves the result when it differs. Returns the
// list as saved.
Outcome<std::vector<StoredAgent>> update_agents(const std::filesystem::path& path, const AgentsChange& change);

// The merges the commands make, each on the list as read under the lock:
// A new pairing replaces any earlier one with the same server id, in its
// place; otherwise it comes last.
void put_agent(std::vector<StoredAgent>& agents, const StoredAgent& agent);
// The new place (host, port, address) of a pairing found elsewhere. Only the
// same pairing follows (same server id and token): one forgotten or paired
// afresh meanwhile is left as it is now. False when nothing changed.
bool follow_agent(std::vector<StoredAgent>& agents, const StoredAgent& moved);
// Drops the pairing with this server id; false when it is not there.
bool drop_agent(std::vector<StoredAgent>& agents, std::string_view server_id);

std::string agents_to_json(const std::vector<StoredAgent>& agents);
Result<std::vector<StoredAgent>, std::string> agents_from_json(std::string_view text);

// The agent a command is for: the one named by `selector` (server id, name,
// or a unique beginning of either), or the only one when there is one.
Outcome<std::size_t> pick_agent(const std::vector<StoredAgent>& agents, const std::optional<std::string>& selector);

}  // namespace kestrimon::ctl
