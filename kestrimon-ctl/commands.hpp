// run() is the whole program after the command line was read: it hands
// each subcommand to its place (phone.hpp for a phone's part,
// admin_client.hpp for the local agent) and reports the outcome.
#pragma once

#include "cli.hpp"

namespace kestrimon::ctl {

// Runs the command and returns the exit status; output goes to standard
// output, every failure as one line to standard error.
int run(const Options& options);

}  // namespace kestrimon::ctl
