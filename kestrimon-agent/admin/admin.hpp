// The agent's administration socket: kestrimon-ctl lists and revokes paired
// devices and opens pairing offers through it on a running agent, headless
// or not. One Unix socket per identity in a folder only the agent's user can
// enter, and the peer's credentials checked on every connection. The wire
// format is admin/wire.hpp; the work is the agent's own public API.
#pragma once

#include <filesystem>
#include <memory>

#include "admin/wire.hpp"
#include "kestrimon/result.hpp"

namespace kestrimon::agent {
class Agent;
}

namespace kestrimon::admin {

class Service {
public:
    // Makes `folder` (mode 0700; an existing one must belong to this user and
    // is narrowed to 0700), binds "{server id}.sock" there with mode 0600 and
    // serves it on a thread named "admin". A socket left by an agent that
    // died is replaced; one that answers is another agent's and is an error.
    static Result<std::unique_ptr<Service>, std::string> start(std::shared_ptr<agent::Agent> agent,
                                                               const std::filesystem::path& folder);
    // Stops serving and removes the socket.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::filesystem::path& path() const;

private:
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Start-up's entry: the service in runtime_folder(), or nothing after one
// diagnostic line on standard error (the agent serves on without it).
std::unique_ptr<Service> open(std::shared_ptr<agent::Agent> agent);

// The reply to a request that is answered at once (every kind but PairCode).
Reply answer(agent::Agent& agent, const Request& request);

}  // namespace kestrimon::admin
