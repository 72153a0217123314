// `kestrimon-ctl watch`: the agent's WebSocket, every message printed as one
// line until interrupted; a lost connection is made again with a growing
// pause (1 s doubling to 30 s), and the agent greets afresh each time.
#pragma once

#include <functional>

#include "agents.hpp"
#include "problem.hpp"

namespace kestrimon::ctl {

// `remember` is called when the agent was reached at another address, so that
// the stored record can follow it. Returns only on a failure that trying
// again cannot mend: a refused pin, a revoked pairing.
Problem watch(StoredAgent& agent, bool json, const std::function<void(const StoredAgent&)>& remember);

// The line for an agent that no longer knows this computer's token.
std::string no_longer_paired(const StoredAgent& agent);

}  // namespace kestrimon::ctl
