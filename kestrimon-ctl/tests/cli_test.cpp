// The command line: where options may stand, what each command accepts, and
// volume arguments.
#include "cli.hpp"

#include <gtest/gtest.h>

namespace kestrimon::ctl {
namespace {

TEST(CommandLine, OptionsStandAnywhere) {
    // One option stands before the command and one after it, and the value of --agent must not be
    // taken for the command.
    const auto a = parse_command_line({"--agent", "Studio", "state", "--json"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, "state");
    EXPECT_EQ(a->agent, "Studio");
    EXPECT_TRUE(a->json);

    const auto b = parse_command_line({"pair", "kestrimon://x", "--name=Laptop"});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->args, std::vector<std::string>{"kestrimon://x"});
    EXPECT_EQ(b->name, "Laptop");

    // The word starts with a dash but is a volume step, so it has to end up among the arguments
    // and not as an unknown option.
    const auto step = parse_command_line({"volume", "-5"});
    ASSERT_TRUE(step) << step.error().line;
    EXPECT_EQ(step->args, std::vector<std::string>{"-5"});

    const auto timeout = parse_command_line({"discover", "--timeout", "0.5"});
    ASSERT_TRUE(timeout);
    // The option is given in seconds and kept in milliseconds: 0.5 becomes 500.
    EXPECT_EQ(timeout->timeout.count(), 500);

    const auto help = parse_command_line({"revoke", "--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

TEST(CommandLine, UsageErrorsAreExitStatusTwo) {
    // Pairs the words typed with a part of the expected line. Zero is refused as a timeout just
    // like a word.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given"},
        {{"reboot"}, "unknown command reboot"},
        {{"state", "--loud"}, "unknown option --loud"},
        {{"volume"}, "volume needs an argument; usage: kestrimon-ctl volume LEVEL"},
        {{"state", "extra"}, "too many arguments for state"},
        {{"pair", "x", "--json"}, "pair does not take --json"},
        {{"state", "--name", "x"}, "state does not take --name"},
        {{"pair", "x", "--agent", "y"}, "pair does not take --agent"},
        {{"discover", "--timeout", "soon"}, "--timeout takes a number"},
        {{"discover", "--timeout", "0"}, "--timeout takes a number"},
        {{"state", "--agent"}, "--agent needs a value"},
    };
    for (const auto& [words, error_part] : cases) {
        const auto read = parse_command_line(words);
        ASSERT_FALSE(read) << error_part;
        EXPECT_EQ(read.error().status, kExitUsage);
        EXPECT_NE(read.error().line.find(error_part), std::string::npos) << read.error().line;
    }
}

TEST(CommandLine, EveryCommandHasItsOwnHelp) {
    // Goes through commands() itself, so a command added there is checked without a change here.
    for (const std::string_view command : commands()) {
        const std::string text = help_text(command);
        // rfind with position 0 can match nowhere but at the start, so this tests how the text
        // begins.
        EXPECT_EQ(text.rfind("usage: kestrimon-ctl " + std::string(command), 0), 0u) << text;
    }
    EXPECT_NE(help_text("").find("Exit status: 0 success, 1 failure, 2 usage error."), std::string::npos);
}

TEST(VolumeArgument, LevelsAndSteps) {
    struct Case {
        std::string text;
        bool step;
        // A fraction of full volume: 40 and 40% both give 0.4, and a step of -5 gives -0.05.
        float value;
    };
    const std::vector<Case> cases = {
        {"40%", false, 0.4f}, {"40", false, 0.4f},  {"0", false, 0.0f},   {"100%", false, 1.0f},
        {"+5", true, 0.05f},  {"-5", true, -0.05f}, {"+5%", true, 0.05f}, {"12.5", false, 0.125f},
    };
    for (const Case& c : cases) {
        const auto read = parse_volume(c.text);
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(read->step, c.step) << c.text;
        // Compares with a small tolerance, as values such as 0.05 have no exact binary form.
        EXPECT_FLOAT_EQ(read->value, c.value) << c.text;
    }
    // Includes numbers beyond 100 in both directions, a doubled sign, a space inside, and text
    // after a valid number. "nan" is listed because number parsers may accept it.
    for (const std::string bad : {"", "%", "101", "-101", "loud", "4 0", "+-5", "1e1x", "nan"}) {
        const auto read = parse_volume(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().status, kExitUsage);
    }
}

}  // namespace
}  // namespace kestrimon::ctl
