// The administration client: reaching this user's running agent through
// its local socket (the folder and the peer checked to be the user's own),
// and the commands sent there: devices, revoke and pair-code. Each returns
// the exit status or the failure.
#pragma once

#include "cli.hpp"
#include "problem.hpp"

namespace kestrimon::ctl {

Outcome<int> devices_command(const Options& options);
Outcome<int> revoke_command(const Options& options);
Outcome<int> pair_code_command(const Options& options);

}  // namespace kestrimon::ctl
