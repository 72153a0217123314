// The bash completion script, run by bash itself (with bash-completion's
// helpers when installed, without them otherwise).
#include <string>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "kestrimon/testkit/run.hpp"

namespace kestrimon::ctl {
namespace {

// What completing the last of `words` offers, space-separated.
std::string complete(const std::string& words) {
    // The script sits between the single quotes of bash -c, so `words` may use double quotes but
    // not single ones. bash splits it into COMP_WORDS, where an empty "" still counts:
    // kestrimon-ctl "" gives two words and COMP_CWORD 1.
    const std::string script =
        "[[ -r /usr/share/bash-completion/bash_completion ]] && . /usr/share/bash-completion/bash_completion; "
        ". " KESTRIMON_SOURCE_DIR "/data/completion/kestrimon-ctl; "
        "COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"${COMP_WORDS[*]}\"; "
        "COMP_POINT=${#COMP_LINE}; _kestrimon_ctl; echo \"${COMPREPLY[*]}\"";
    const std::string command = "XDG_CONFIG_HOME=/nonexistent bash -c '" + script + "'";
    std::string out = testkit::run(command).out;
    // echo ends the reply with one newline, which is not part of the offer.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Completion, OffersEveryCommandAndTheirOptions) {
    std::string all;
    // Built from commands() itself, so a command added there but not offered by the script fails
    // here. Each name brings its trailing space, so the options can follow directly.
    for (const std::string_view command : commands()) all += std::string(command) + " ";
    EXPECT_EQ(complete("kestrimon-ctl \"\""), all + "--agent --help");
    EXPECT_EQ(complete("kestrimon-ctl pa"), "pair pair-code");
    EXPECT_EQ(complete("kestrimon-ctl --agent Studio vol"), "volume");
    EXPECT_EQ(complete("kestrimon-ctl state --"), "--help --agent --json");
    EXPECT_EQ(complete("kestrimon-ctl discover --"), "--help --timeout --json");
    EXPECT_EQ(complete("kestrimon-ctl volume +"), "+5 +10");
    EXPECT_EQ(complete("kestrimon-ctl help re"), "revoke");
}

}  // namespace
}  // namespace kestrimon::ctl
