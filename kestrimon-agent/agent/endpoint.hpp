// How the agent's server is reached, as the pairing link and the
// announcements give it.
#pragma once

#include <cstdint>
#include <string>

namespace kestrimon::agent {

// How the server is reached; fixed for the life of the process.
struct Endpoint {
    std::string host;  // local DNS host name, e.g. "studio.local"
    std::string name;  // human-readable computer name
    std::uint16_t port = 47801;
    bool tls = true;
};

}  // namespace kestrimon::agent
