// kestrimon-ctl in a phone's part: finding agents through DNS-SD, pairing
// from a link, the list of paired agents, and the commands sent to a paired
// agent over HTTP/2 (state, outputs, volume, mute, select) or followed over
// its WebSocket (watch). Each returns the exit status or the failure.
#pragma once

#include "cli.hpp"
#include "problem.hpp"

namespace kestrimon::ctl {

Outcome<int> discover_command(const Options& options);
Outcome<int> pair_command(const Options& options);
Outcome<int> agents_command(const Options& options);
Outcome<int> forget_command(const Options& options);
Outcome<int> state_command(const Options& options);
Outcome<int> outputs_command(const Options& options);
// volume, mute, unmute and toggle.
Outcome<int> change_command(const Options& options);
Outcome<int> select_command(const Options& options);
Outcome<int> watch_command(const Options& options);

}  // namespace kestrimon::ctl
