// Free loopback ports for servers started by tests.
#pragma once

#include <cstdint>

namespace kestrimon::testkit {

// A loopback port nobody uses at the moment, below the system's range of
// ephemeral ports. A port the system hands out for a socket bound to port 0
// comes from that range, and so does the local port of every client
// connection: a test that opens thousands of them (the hostile-peer tests)
// would, now and then, take the port another test had picked for its agent
// before that agent bound it. Ports below the range are never taken that
// way; a random one, checked by binding it, leaves only the tiny chance of
// two tests picking the same port at the same moment. 0 when none is found.
std::uint16_t free_port();

}  // namespace kestrimon::testkit
