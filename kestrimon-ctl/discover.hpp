// Browsing DNS-SD (Avahi) for agents: the "_kestrimon._tcp" services on the
// network with their TXT records (id, proto, tls, fp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "problem.hpp"

namespace kestrimon::ctl {

struct Found {
    std::string name;     // the service instance name
    std::string host;     // the host name the service points at
    std::string address;  // numeric
    std::uint16_t port = 0;
    std::string server_id;
    std::string proto;
    bool tls = false;
    std::string fingerprint_prefix;  // the first 16 hex digits of the certificate's SHA-256
};

// Browses until the daemon has reported everything it knows and each service
// is resolved, or `limit` has passed; with `wanted` set, stops as soon as the
// agent with that server id is resolved. A daemon that cannot be reached is
// a failure saying so.
Outcome<std::vector<Found>> browse(std::chrono::milliseconds limit, const std::optional<std::string>& wanted = {});

}  // namespace kestrimon::ctl
