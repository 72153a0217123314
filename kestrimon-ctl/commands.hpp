// What each subcommand does; run() is the whole program after the command
// line was read.
#pragma once

#include "cli.hpp"

namespace kestrimon::ctl {

// Runs the command and returns the exit status; output goes to standard
// output, every failure as one line to standard error.
int run(const Options& options);

}  // namespace kestrimon::ctl
