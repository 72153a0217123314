/*
 * Tests the autostart entry on real files in a temporary folder, and the Exec conversions on text
 * alone. The fixture makes a fresh folder for each test and passes it as the configuration root,
 * so enable, disable and refresh act there; the programs named need not exist, except where
 * refresh looks for them. ForCurrentUser is different: it points XDG_CONFIG_HOME at a folder of
 * its own, because the free functions take their root from the environment, and puts the variable
 * back at the end.
 */
#include "login/login.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrimon::login {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, without an error of its own.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the next read.
    std::ofstream(path) << text;
}

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "login-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    // The space makes exec_value quote the path. Nothing has to exist there, as enable does not
    // look for the program.
    const fs::path program_ = "/opt/Kestrimon Agent/bin/kestrimon-agent";
};

TEST_F(LoginItemTest, EnableWritesAnEntryForThisProgramAndDisableRemovesIt) {
    const LoginItem item(root_, program_);
    const fs::path entry = root_ / "autostart" / "com.trellowen.kestrimon.agent.desktop";
    EXPECT_EQ(item.entry_path(), entry);
    EXPECT_FALSE(item.is_enabled());

    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(item.is_enabled());
    EXPECT_FALSE(item.needs_approval());
    const std::string text = read_text(entry);
    // rfind with position 0 matches only at the start, so the group header must come first.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    // The newlines on both sides make the match cover the whole line, which leaves no room for
    // arguments.
    EXPECT_NE(text.find("\nExec=\"/opt/Kestrimon Agent/bin/kestrimon-agent\"\n"), std::string::npos) << text;
    // Nothing of the temporary file is left beside the entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    // Enabling again replaces the entry in place.
    ASSERT_TRUE(item.enable());
    EXPECT_EQ(read_text(entry), text);

    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(item.is_enabled());
    EXPECT_FALSE(item.needs_approval());
    // Removing an entry that is already gone succeeds.
    EXPECT_TRUE(item.disable());
}

TEST_F(LoginItemTest, OnlyAnEntryThatStartsThisProgramAndIsNotHiddenCounts) {
    const LoginItem item(root_, "/usr/bin/kestrimon-agent");
    struct Case {
        const char* name;
        std::string text;
        bool enabled;
    };
    // The older copy has the right file name and still does not count: is_enabled compares the
    // full path, while refresh is what looks at the file name.
    const Case cases[] = {
        {"ours", "[Desktop Entry]\nType=Application\nExec=/usr/bin/kestrimon-agent\n", true},
        {"ours with arguments", "[Desktop Entry]\nExec=/usr/bin/kestrimon-agent --mock-audio\n", true},
        {"spaces around =", "[Desktop Entry]\nExec = /usr/bin/kestrimon-agent\n", true},
        {"hidden", "[Desktop Entry]\nExec=/usr/bin/kestrimon-agent\nHidden=true\n", false},
        {"hidden false", "[Desktop Entry]\nExec=/usr/bin/kestrimon-agent\nHidden=false\n", true},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other-agent\n", false},
        {"older copy elsewhere", "[Desktop Entry]\nExec=/home/me/old/kestrimon-agent\n", false},
        {"no Exec", "[Desktop Entry]\nType=Application\n", false},
        {"Exec in another group", "[Desktop Action x]\nExec=/usr/bin/kestrimon-agent\n", false},
        {"unclosed quote", "[Desktop Entry]\nExec=\"/usr/bin/kestrimon-agent\n", false},
        {"empty", "", false},
    };
    // One item serves all the cases, because each query reads the file again.
    for (const Case& c : cases) {
        write_text(item.entry_path(), c.text);
        EXPECT_EQ(item.is_enabled(), c.enabled) << c.name;
    }

    // Enabling over a hidden entry makes it ours and visible again.
    write_text(item.entry_path(), "[Desktop Entry]\nExec=/usr/bin/kestrimon-agent\nHidden=true\n");
    // enable does not read the old text; it replaces the whole file, and the Hidden line goes with
    // it.
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(item.is_enabled());
}

TEST_F(LoginItemTest, WithoutAnApplicationIdentifierNothingIsEnabled) {
    const LoginItem ours(root_, program_);
    // With a valid entry on disk, the false from is_enabled below comes from the missing
    // identifier. Both items have the same entry_path, since a missing identifier falls back to
    // the standard name.
    ASSERT_TRUE(ours.enable());
    const LoginItem anonymous(root_, program_, std::nullopt);
    EXPECT_FALSE(anonymous.is_enabled());
    EXPECT_FALSE(anonymous.needs_approval());
}

TEST_F(LoginItemTest, AFailedEnableNamesTheFileAndLeavesNothingEnabled) {
    // The autostart folder cannot be created where a file stands.
    write_text(root_ / "autostart", "not a folder");
    const LoginItem item(root_, program_);
    const Status status = item.enable();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find((root_ / "autostart").string()), std::string::npos) << status.error();
    EXPECT_NE(status.error().find("Not a directory"), std::string::npos) << status.error();
    EXPECT_EQ(status.error().find('\n'), std::string::npos);
    EXPECT_FALSE(item.is_enabled());

    // The empty program is checked before the folder, so the file still standing in the way does
    // not affect this error.
    const LoginItem nowhere(root_, "");
    const Status unknown = nowhere.enable();
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("/proc/self/exe"), std::string::npos);
}

// Each case is checked in both directions. The literals add a third layer of backslashes: the one
// in back\slash is doubled by the quoting, doubled again by the string escapes, and those four are
// typed as eight.
TEST(ExecValue, QuotesAndEscapesWhatTheDesktopEntryFormatReserves) {
    struct Case {
        std::vector<std::string> command;
        std::string value;
    };
    const Case cases[] = {
        {{"/usr/bin/kestrimon-agent"}, "/usr/bin/kestrimon-agent"},
        {{"/opt/my apps/agent"}, "\"/opt/my apps/agent\""},
        {{"/opt/a\"b"}, "\"/opt/a\\\\\"b\""},
        {{"/opt/$HOME/agent"}, "\"/opt/\\\\$HOME/agent\""},
        {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
        {{"/opt/100%/agent"}, "/opt/100%%/agent"},
        {{"/opt/it's"}, "\"/opt/it's\""},
        {{"/opt/new\nline"}, "\"/opt/new\\nline\""},
        {{"/usr/bin/kestrimon-agent", "--port", "47900", "--plain", "--mock-audio"},
         "/usr/bin/kestrimon-agent --port 47900 --plain --mock-audio"},
        {{"/opt/K A/agent", "--store", "/home/me/My \"Kestrimon\" files/store's.json"},
         "\"/opt/K A/agent\" --store \"/home/me/My \\\\\"Kestrimon\\\\\" files/store's.json\""},
        {{"/usr/bin/agent", "--store", "/tmp/a`b`$c\\d 50%"},
         "/usr/bin/agent --store \"/tmp/a\\\\`b\\\\`\\\\$c\\\\\\\\d 50%%\""},
        {{"/usr/bin/agent", ""}, "/usr/bin/agent \"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec_value(c.command), c.value) << c.command.back();
        EXPECT_EQ(exec_command(c.value), c.command) << c.value;
        EXPECT_EQ(exec_program(c.value), c.command.front()) << c.value;
    }
}

TEST(ExecCommand, RefusesWhatNoCorrectEntryHolds) {
    // The refusals in order: no argument at all, twice; a quote left open, in the program and in
    // an argument; text right after a closing quote; a quote inside a bare word; an empty program.
    for (const std::string value : {"", "   ", "\"/usr/bin/agent", "/usr/bin/agent \"--store", "\"/a\"b",
                                    "/usr/bin/a\"b\"", "\"\" --plain"}) {
        EXPECT_EQ(exec_command(value), std::nullopt) << value;
    }
    // Runs of spaces separate like one.
    EXPECT_EQ(exec_command("/usr/bin/agent   --plain "), (std::vector<std::string>{"/usr/bin/agent", "--plain"}));
}

TEST_F(LoginItemTest, TheEntryCarriesTheArgumentsAndRoundTripsPathsWithSpacesAndQuotes) {
    const fs::path program = "/opt/Kestrimon \"Agent\"/bin/kestrimon's agent";
    const std::vector<std::string> arguments{"--store", "/home/me/My Files/\"odd\" $HOME\\store 100%.json", "--port",
                                             "47900", "--plain", "--mock-audio"};
    const LoginItem item(root_, program, std::string(kApplicationId), arguments);
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(item.is_enabled());
    // This fails if even one argument changes on its way through the file.
    EXPECT_TRUE(item.is_current());

    // Read back the way a session manager does: the Exec line alone.
    std::ifstream in(item.entry_path());
    std::string line;
    std::optional<std::vector<std::string>> command;
    while (std::getline(in, line)) {
        // The line is picked out here rather than by read_entry, and the five characters of Exec=
        // are cut off.
        if (line.rfind("Exec=", 0) == 0) {
            command = exec_command(std::string_view(line).substr(5));
        }
    }
    std::vector<std::string> expected{program.string()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(command, expected);
    EXPECT_NE(read_text(item.entry_path()).find("\nIcon=com.trellowen.kestrimon.agent\n"), std::string::npos);
}

TEST_F(LoginItemTest, RefreshFollowsAMovedProgramAndNothingElse) {
    // The running program exists; the entry may name one that has gone.
    const fs::path bin = root_ / "new bin";
    fs::create_directories(bin);
    const fs::path program = bin / "kestrimon-agent";
    write_text(program, "");
    const std::vector<std::string> now{"--store", "/home/me/k store.json", "--port", "47900", "--mock-audio"};
    const LoginItem running(root_, program, std::string(kApplicationId), now);

    // Off: refresh writes nothing.
    ASSERT_TRUE(running.refresh());
    EXPECT_FALSE(fs::exists(running.entry_path()));

    struct Case {
        const char* name;
        std::string exec;   // the entry as found
        bool corrected;     // pointed at the running program, its own arguments kept
    };
    // Begins with a space because it is added straight after the program.
    const std::string kept = " --store \"/home/me/other.json\" --plain";
    // Each false case stops at a different test in refresh: same path, existing file, other file
    // name, not absolute.
    const Case cases[] = {
        {"enabled with other options by this program", exec_value({program.string()}) + kept, false},
        {"moved program of the same name", exec_value({"/gone/old bin/kestrimon-agent"}) + kept, true},
        {"moved program, no options", "/gone/kestrimon-agent", true},
        {"another program that still exists", exec_value({(root_ / "kestrimon-agent").string()}) + kept, false},
        {"a program of another name", "/gone/other-agent" + kept, false},
        {"a relative program", "kestrimon-agent" + kept, false},
    };
    // This file must be there before the loop, or its case would count as a moved program.
    write_text(root_ / "kestrimon-agent", "");
    for (const Case& c : cases) {
        const std::string text = "[Desktop Entry]\nName=Kestrimon\nExec=" + c.exec + "\n";
        write_text(running.entry_path(), text);
        // The time stamp also catches a rewrite that leaves the same bytes.
        const auto stamp = fs::last_write_time(running.entry_path());
        ASSERT_TRUE(running.refresh()) << c.name;
        if (!c.corrected) {
            EXPECT_EQ(read_text(running.entry_path()), text) << c.name;
            EXPECT_EQ(fs::last_write_time(running.entry_path()), stamp) << c.name;
            continue;
        }
        EXPECT_TRUE(running.is_enabled()) << c.name;
        // The entry's options differ from those in now, so it is enabled but not current.
        EXPECT_FALSE(running.is_current()) << c.name << ": the options it was enabled with stay";
        // The expected line is the found command with only its program replaced, then encoded
        // again.
        const auto command = exec_command(c.exec);
        ASSERT_TRUE(command);
        std::vector<std::string> expected = *command;
        expected.front() = program.string();
        const std::string written = read_text(running.entry_path());
        EXPECT_NE(written.find("\nExec=" + exec_value(expected) + "\n"), std::string::npos) << written;
    }

    // Hidden (turned off by the desktop): left alone.
    const std::string hidden = "[Desktop Entry]\nExec=/gone/kestrimon-agent\nHidden=true\n";
    // The same Exec without Hidden was corrected above, so it is the Hidden line that holds
    // refresh back.
    write_text(running.entry_path(), hidden);
    ASSERT_TRUE(running.refresh());
    EXPECT_EQ(read_text(running.entry_path()), hidden);
}

TEST(ForCurrentUser, HonoursXdgConfigHomeAndNamesThisExecutable) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer that getenv gave.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    std::string pattern = (fs::temp_directory_path() / "login-user-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;

    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    const LoginItem item = LoginItem::for_current_user();
    EXPECT_EQ(item.entry_path(), root / "autostart" / "com.trellowen.kestrimon.agent.desktop");
    // The free functions build their own item on each call and so follow the variable just set.
    EXPECT_FALSE(is_enabled());
    ASSERT_TRUE(enable());
    EXPECT_TRUE(is_enabled());
    const std::string text = read_text(item.entry_path());
    // /proc/self/exe is the test program here, so that is the path the entry has to carry.
    EXPECT_NE(text.find("Exec=" + exec_value({fs::read_symlink("/proc/self/exe").string()}) + "\n"),
              std::string::npos)
        << text;
    ASSERT_TRUE(disable());
    EXPECT_FALSE(is_enabled());

    // A relative value is not a valid XDG_CONFIG_HOME and is ignored.
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // Only the path is asked for: the root is no longer the temporary folder, and nothing is
    // written to it.
    EXPECT_NE(LoginItem::for_current_user().entry_path().string().rfind("relative", 0), 0u);

    if (before) {
        ::setenv("XDG_CONFIG_HOME", before->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace kestrimon::login
