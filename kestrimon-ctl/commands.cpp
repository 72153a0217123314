/*
 * Carries out a parsed command line: help is printed directly, any other command is looked up by
 * name in a table and its function is called with the whole Options. The function's outcome
 * becomes the exit status, and a failure's line is passed to note first.
 */
#include "commands.hpp"

#include <string_view>

#include "admin_client.hpp"
#include "output.hpp"
#include "phone.hpp"

namespace kestrimon::ctl {

int run(const Options& options) {
    if (options.help || options.command == "help") {
        // `help volume` explains its argument, plain `help` gives the general text, and --help
        // explains the command it came with, which may be empty.
        print(help_text(options.command == "help" && !options.args.empty() ? options.args[0]
                        : options.command == "help"                        ? ""
                                                                           : options.command));
        return 0;
    }
    struct Entry {
        std::string_view name;
        Outcome<int> (*run)(const Options&);
    };
    static constexpr Entry kEntries[] = {
        {"discover", discover_command}, {"pair", pair_command},          {"state", state_command},
        {"outputs", outputs_command},   {"volume", change_command},      {"mute", change_command},
        {"unmute", change_command},     {"toggle", change_command},      {"select", select_command},
        {"watch", watch_command},       {"agents", agents_command},      {"forget", forget_command},
        {"devices", devices_command},   {"revoke", revoke_command},      {"pair-code", pair_code_command},
    };
    for (const Entry& entry : kEntries) {
        // Several names may share a function, as volume and mute do; it tells them apart by
        // options.command.
        if (entry.name != options.command) continue;
        auto outcome = entry.run(options);
        if (outcome) return *outcome;
        note(outcome.error().line);
        return outcome.error().status;
    }
    // parse_command_line already refuses unknown names, so this catches a command that has a row
    // in kShapes but none in kEntries.
    note("unknown command " + options.command);
    return kExitUsage;
}

}  // namespace kestrimon::ctl
