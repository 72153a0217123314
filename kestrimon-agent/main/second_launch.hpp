// A second start of the agent in tray mode on a store that a running agent
// holds: instead of failing where nobody sees it (a launch from the
// application menu has no terminal), it asks the running agent, over its
// administration socket, to show its main window.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrimon::startup {

// The pid named by a store's "in use by kestrimon-agent pid N" refusal.
std::optional<pid_t> holder_pid(const std::string& refusal);

// Asks the agent with process id `pid` (found among this user's admin
// sockets by the credentials of the process listening on each) to show its
// main window, waiting a few seconds at most for its answer. Answers the
// error when no socket of that agent answers "shown".
std::optional<std::string> show_running_agent(pid_t pid);

}  // namespace kestrimon::startup
