/*
 * Turns the words of a command line into a checked Options, and a volume argument into a
 * VolumeChange. Two constant tables drive it: one says what each command accepts, the other holds
 * the help shown for it and the usage added to some errors. parse_command_line first sorts all
 * words into command, arguments and options, and only then checks them against the command's row,
 * because options may come before the command. Bad input comes back as a usage error whose text
 * names the problem; nothing is printed here.
 */
#include "cli.hpp"

#include <charconv>

namespace kestrimon::ctl {
namespace {

// One command's help. `usage` is also quoted in argument-count errors, so it has to read well on a
// single line; `text` carries no final newline because help_text adds it.
struct Help {
    std::string_view command;
    std::string_view usage;
    std::string_view text;
};

// Options and arguments each command takes; checked by parse_command_line.
struct Shape {
    // Rows are filled by position, so the order of these fields matters: four bools in a row would
    // swap without a compiler error. The argument bounds are inclusive: help with 0 and 1 takes an
    // optional command name, volume with 1 and 1 needs exactly one level.
    std::string_view command;
    std::size_t min_args;
    std::size_t max_args;
    bool json;
    bool name;
    bool timeout;
    bool agent;
};

// The list of known commands: a name without a row here is refused as unknown, and commands()
// returns the names in this order. A new command also needs a kHelp row, or its --help falls back
// to the general text.
constexpr Shape kShapes[] = {
    {"discover", 0, 0, true, false, true, false}, {"pair", 1, 1, false, true, false, false},
    {"state", 0, 0, true, false, false, true},    {"outputs", 0, 0, true, false, false, true},
    {"volume", 1, 1, true, false, false, true},   {"mute", 0, 0, true, false, false, true},
    {"unmute", 0, 0, true, false, false, true},   {"toggle", 0, 0, true, false, false, true},
    {"select", 1, 1, true, false, false, true},   {"watch", 0, 0, true, false, false, true},
    {"agents", 0, 0, true, false, false, false},  {"forget", 1, 1, false, false, false, false},
    {"devices", 0, 0, true, false, false, true},  {"revoke", 1, 1, false, false, false, true},
    {"pair-code", 0, 0, false, false, false, true}, {"help", 0, 1, false, false, false, false},
};

constexpr Help kHelp[] = {
    {"discover", "discover [--timeout SECONDS] [--json]",
     "Browses DNS-SD for agents on the network and lists each with its name, host:port,\n"
     "server id, whether it uses TLS, and the start of its certificate fingerprint.\n"
     "Browsing stops once the daemon has reported what it knows, or after --timeout\n"
     "seconds (default 2)."},
    {"pair", "pair LINK [--name NAME]",
     "Pairs this computer with the agent of a pairing link (the text under the QR code,\n"
     "kestrimon://pair?...). The agent's certificate must match the link's fingerprint.\n"
     "The agent is stored in $XDG_CONFIG_HOME/kestrimon/agents.json. NAME is how the agent\n"
     "lists this computer (default: the host name)."},
    {"state", "state [--json]", "Shows the current output with its volume or mute state."},
    {"outputs", "outputs [--json]", "Lists the outputs; the current one is marked with *."},
    {"volume", "volume LEVEL", "Sets the volume (40% or 40) or changes it by steps (+5, -5)."},
    {"mute", "mute", "Mutes the current output."},
    {"unmute", "unmute", "Unmutes the current output."},
    {"toggle", "toggle", "Mutes the current output, or unmutes it when muted."},
    {"select", "select UID-or-name",
     "Makes an output the current one: its uid, its name, or a unique beginning of the name."},
    {"watch", "watch [--json]",
     "Prints every change the agent pushes, one line each, until interrupted. A lost\n"
     "connection is made again after 1 s, then 2, 4, ... up to 30 s."},
    {"agents", "agents [--json]", "Lists the agents this computer is paired with."},
    {"forget", "forget ID-or-name",
     "Removes a paired agent from this computer. The agent keeps listing this computer\n"
     "until it is revoked there."},
    {"devices", "devices [--json]",
     "Lists the devices paired with the agent running on this computer (through its\n"
     "administration socket in $XDG_RUNTIME_DIR/kestrimon/)."},
    {"revoke", "revoke ID-or-name",
     "Revokes a device paired with the agent running on this computer, as the tray's Revoke\n"
     "does: the device's open connections close and its token stops working."},
    {"pair-code", "pair-code",
     "Opens a pairing offer on the agent running on this computer and prints its QR code\n"
     "and link. Waits until a phone pairs or the code expires; Ctrl-C withdraws the offer.\n"
     "A newer offer (another pair-code, the tray) replaces it, and it fails."},
    {"help", "help [COMMAND]", "Shows the help of a command, or this overview."},
};

constexpr std::string_view kGeneral =
    "kestrimon-ctl: control a kestrimon agent's audio output from the command line.\n"
    "\n"
    "usage: kestrimon-ctl [--agent ID-or-name] COMMAND [ARGS]\n"
    "\n"
    "A phone's part, for the agents this computer is paired with:\n"
    "  discover                find agents on the network\n"
    "  pair LINK [--name NAME] pair with the agent of a pairing link\n"
    "  state | outputs         the current output and volume; the outputs\n"
    "  volume 40% | +5 | -5    set or change the volume\n"
    "  mute | unmute | toggle  the mute state\n"
    "  select UID-or-name      make an output the current one\n"
    "  watch                   print every change as it happens\n"
    "  agents                  the paired agents\n"
    "  forget ID-or-name       forget a paired agent\n"
    "\n"
    "The agent running on this computer, for its own user:\n"
    "  devices                 the paired devices\n"
    "  revoke ID-or-name       revoke a paired device\n"
    "  pair-code               offer pairing and show the QR code\n"
    "\n"
    "Options: --agent ID-or-name picks an agent when several are paired (or running);\n"
    "--json prints the agent's messages as they are. kestrimon-ctl COMMAND --help tells more.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Returns a pointer into the constant table, which stays valid for the whole run, or null for a
// name that has no row.
const Shape* shape_of(std::string_view command) {
    for (const Shape& shape : kShapes) {
        if (shape.command == command) return &shape;
    }
    return nullptr;
}

// Tells a volume step from an option: "-5" and "-5%" pass because a digit follows the dash, while
// "-", "-x" and "-.5" do not and are reported as unknown options. Only the second character is
// checked; parse_volume judges the rest.
bool looks_like_number(std::string_view word) {
    return word.size() >= 2 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

}  // namespace

const std::vector<std::string_view>& commands() {
    // Built once, on the first call. The views point at string literals in kShapes, so they stay
    // valid after the builder returns.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> list;
        for (const Shape& shape : kShapes) list.push_back(shape.command);
        return list;
    }();
    return names;
}

std::string help_text(std::string_view command) {
    for (const Help& help : kHelp) {
        if (help.command == command) {
            return "usage: kestrimon-ctl " + std::string(help.usage) + "\n\n" + std::string(help.text) + "\n";
        }
    }
    // An empty name and a name without a help entry both end here, so `help nosuch` shows the
    // general help instead of an error.
    return std::string(kGeneral);
}

// Works in two passes: the loop only collects words, then the checks run once the command is
// known. An option given twice keeps its last value.
Outcome<Options> parse_command_line(const std::vector<std::string>& words) {
    Options options;
    // Kept as text until the command is known: a number check here would complain about the value
    // even when the command takes no --timeout at all.
    std::optional<std::string> timeout;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Takes the word after the option and moves `i` onto it, so the outer loop does not see
        // that word again. The word is taken whatever it looks like: `--name --json` makes
        // "--json" the name. With no word left it is a usage error.
        const auto value = [&](std::string_view option) -> Outcome<std::string> {
            if (i + 1 >= words.size()) return usage_error(std::string(option) + " needs a value");
            return words[++i];
        };
        if (word == "--help" || word == "-h") {
            options.help = true;
        } else if (word == "--json") {
            options.json = true;
        } else if (word == "--agent" || word == "--name" || word == "--timeout") {
            auto given = value(word);
            if (!given) return fail(std::move(given).error());
            (word == "--agent" ? options.agent : word == "--name" ? options.name : timeout) = std::move(*given);
        } else if (word.starts_with("--agent=") || word.starts_with("--name=") || word.starts_with("--timeout=")) {
            // Splits at the first '=', so a value may contain more of them: `--name=a=b` gives the
            // name "a=b". Nothing after the '=' gives an empty value that still counts as given.
            const std::size_t equals = word.find('=');
            const std::string option = word.substr(0, equals);
            std::string given = word.substr(equals + 1);
            (option == "--agent" ? options.agent : option == "--name" ? options.name : timeout) = std::move(given);
        } else if (word == "--") {
            // After "--" nothing is an option any more: the first word becomes the command if
            // there is none yet, and the others are arguments even with a leading dash. This loop
            // uses up `i`, which ends the outer one too.
            for (++i; i < words.size(); ++i) {
                if (options.command.empty()) options.command = words[i];
                else options.args.push_back(words[i]);
            }
        } else if (word.starts_with("-") && !looks_like_number(word)) {
            return usage_error("unknown option " + word + "; kestrimon-ctl --help lists them");
        } else if (options.command.empty()) {
            options.command = word;
        } else {
            options.args.push_back(word);
        }
    }
    // Without a command only --help is acceptable; the empty command then makes help_text show the
    // general help.
    if (options.command.empty()) {
        if (options.help) return options;
        return usage_error("no command given; kestrimon-ctl --help lists them");
    }
    const Shape* shape = shape_of(options.command);
    if (shape == nullptr) return usage_error("unknown command " + options.command + "; kestrimon-ctl --help lists them");
    // Comes after the lookup, so `nosuch --help` is still an unknown command, but before the
    // argument checks, so `volume --help` works without a level.
    if (options.help) return options;
    // Ends an argument-count error with the command's usage, for example "volume needs an
    // argument; usage: kestrimon-ctl volume LEVEL".
    const auto first_line = [&] {
        for (const Help& help : kHelp) {
            if (help.command == options.command) return "; usage: kestrimon-ctl " + std::string(help.usage);
        }
        return std::string();
    };
    if (options.args.size() < shape->min_args) return usage_error(options.command + " needs an argument" + first_line());
    if (options.args.size() > shape->max_args) {
        return usage_error("too many arguments for " + options.command + first_line());
    }
    if (options.json && !shape->json) return usage_error(options.command + " does not take --json");
    if (options.name && !shape->name) return usage_error(options.command + " does not take --name");
    if (options.agent && !shape->agent) return usage_error(options.command + " does not take --agent");
    if (timeout) {
        if (!shape->timeout) return usage_error(options.command + " does not take --timeout");
        double seconds = 0;
        const auto [end, error] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), seconds);
        // `end` must reach the last character, which refuses "2s". Writing the lower bound as
        // !(seconds > 0) also refuses "nan", for which every comparison is false; "inf" fails the
        // upper bound.
        if (error != std::errc{} || end != timeout->data() + timeout->size() || !(seconds > 0) || seconds > 600) {
            return usage_error("--timeout takes a number of seconds from more than 0 to 600");
        }
        // Converts to whole milliseconds, dropping what is left: 1.5 becomes 1500.
        options.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    }
    // Tells `--name=` from no --name at all; only a command that takes --name gets this far with
    // one.
    if (options.name && options.name->empty()) return usage_error("--name needs a name");
    return options;
}

// Strips the sign and the percent sign, reads the rest as a number from 0 to 100 and divides by
// 100. "40%" gives a set to 0.4, "+5" a step of 0.05 and "-5" a step of -0.05.
Outcome<VolumeChange> parse_volume(std::string_view text) {
    // Copied before `text` is cut down, so that the error can quote the argument as it was typed.
    const std::string given(text);
    VolumeChange change;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) change.step = true;
    const bool negative = !text.empty() && text.front() == '-';
    // The sign has to go first: std::from_chars does not accept a leading '+', and the minus is
    // put back from `negative` at the end.
    if (change.step) text.remove_prefix(1);
    if (!text.empty() && text.back() == '%') text.remove_suffix(1);
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number left after the sign must not be negative itself, so "+-5" and "--5" are refused.
    // A lone "+" or "%" leaves an empty text and is refused as well. The range test is written so
    // that NaN fails it.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(number >= 0 && number <= 100)) {
        return usage_error("volume takes a level from 0 to 100 (40%, 40) or a step (+5, -5), not " + given);
    }
    change.value = static_cast<float>((negative ? -number : number) / 100.0);
    return change;
}

}  // namespace kestrimon::ctl
