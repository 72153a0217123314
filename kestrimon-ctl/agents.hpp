// The agents this computer is paired with, as kept in
// $XDG_CONFIG_HOME/kestrimon/agents.json (mode 0600: it holds the tokens).
#pragma once

#include <cstdint>
#include <filesystem>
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
// one, both synced), making the folder (0700) when needed.
Outcome<void> save_agents(const std::filesystem::path& path, const std::vector<StoredAgent>& agents);

std::string agents_to_json(const std::vector<StoredAgent>& agents);
Result<std::vector<StoredAgent>, std::string> agents_from_json(std::string_view text);

// The agent a command is for: the one named by `selector` (server id, name,
// or a unique beginning of either), or the only one when there is one.
Outcome<std::size_t> pick_agent(const std::vector<StoredAgent>& agents, const std::optional<std::string>& selector);

}  // namespace kestrimon::ctl
