/*
 * Checks the command line from three sides: the parser called directly on tables of argument
 * lists, the built agent run through a shell, and the login arguments read back by the parser. The
 * parser tests hand in the working directory as a value, so relative stores do not depend on where
 * the tests run. The Program fixture runs the agent inside a temporary tree and reads both output
 * streams back from files, so it needs the built program under KESTRIMON_BINARY_DIR.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrimon::cli {
namespace {

namespace fs = std::filesystem;

// Starts from the defaults, so an expected value also checks that the options a case does not set
// kept theirs.
Options with(auto change) {
    Options options;
    change(options);
    return options;
}

struct Accepted {
    std::vector<std::string> args;
    Options expected;
};

TEST(CommandLine, AcceptsEveryFormItDocuments) {
    const std::vector<Accepted> cases = {
        {{}, Options{}},
        {{"--headless", "--plain", "--mock-audio", "--pair"}, with([](Options& o) {
             o.headless = o.plain = o.mock_audio = o.pair = true;
         })},
        {{"--pair", "--pair"}, with([](Options& o) { o.pair = true; })},
        {{"--port", "8080"}, with([](Options& o) { o.port = 8080; })},
        {{"--port", "+8080"}, with([](Options& o) { o.port = 8080; })},
        {{"--port", "008080"}, with([](Options& o) { o.port = 8080; })},
        {{"--port", "0"}, with([](Options& o) { o.port = 0; })},
        {{"--port", "65535"}, with([](Options& o) { o.port = 65535; })},
        {{"--port", "000000000000000000000065535"}, with([](Options& o) { o.port = 65535; })},
        {{"--port", "1", "--port", "2"}, with([](Options& o) { o.port = 2; })},
        {{"--store", "relative.json"}, with([](Options& o) { o.store = "/tmp/relative.json"; })},
        {{"--store", "./a/./b.json"}, with([](Options& o) { o.store = "/tmp/a/b.json"; })},
        {{"--store", "../up.json"}, with([](Options& o) { o.store = "/tmp/../up.json"; })},
        {{"--store", "/etc/kestrimon/id.json"}, with([](Options& o) { o.store = "/etc/kestrimon/id.json"; })},
        {{"--store", "a", "--store", "b"}, with([](Options& o) { o.store = "/tmp/b"; })},
        // An option's value is the next argument, whatever it looks like.
        {{"--store", "--headless"}, with([](Options& o) { o.store = "/tmp/--headless"; })},
        {{"--store", "-h"}, with([](Options& o) { o.store = "/tmp/-h"; })},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command_line(c.args, fs::path("/tmp"));
        ASSERT_TRUE(parsed) << testing::PrintToString(c.args) << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << testing::PrintToString(c.args);
    }
}

struct Rejected {
    std::vector<std::string> args;
    std::string error;
};

// The first argument that ends the parse decides the result: --help before --bogus gives help,
// --bogus before --help gives the unknown argument. 65536 is one more than a 16-bit port can hold.
// The last case is not valid UTF-8 and has to come back byte for byte.
TEST(CommandLine, RejectsWithTheErrorLine) {
    const std::vector<Rejected> cases = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"--headless", "--help", "--bogus"}, ""},
        {{"--port"}, "--port needs a number"},
        {{"--port", "65536"}, "--port needs a number"},
        {{"--port", "99999999999999999999999"}, "--port needs a number"},
        {{"--port", "-1"}, "--port needs a number"},
        {{"--port", "+"}, "--port needs a number"},
        {{"--port", "-"}, "--port needs a number"},
        {{"--port", "++80"}, "--port needs a number"},
        {{"--port", "8o80"}, "--port needs a number"},
        {{"--port", " 80"}, "--port needs a number"},
        {{"--port", ""}, "--port needs a number"},
        {{"--port", "--headless"}, "--port needs a number"},
        {{"--store"}, "--store needs a path"},
        {{"--store", ""}, "--store : cannot make an empty path absolute"},
        {{"--port=8080"}, "unknown argument --port=8080"},
        {{"--HEADLESS"}, "unknown argument --HEADLESS"},
        {{"-help"}, "unknown argument -help"},
        {{"headless"}, "unknown argument headless"},
        {{""}, "unknown argument "},
        {{"--bogus", "--help"}, "unknown argument --bogus"},
        {{"--headless", "\xff\xfe"}, "unknown argument \xff\xfe"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command_line(c.args, fs::path("/tmp"));
        ASSERT_FALSE(parsed) << testing::PrintToString(c.args);
        EXPECT_EQ(parsed.error(), c.error) << testing::PrintToString(c.args);
    }
}

TEST(CommandLine, RelativeStoreNeedsAReadableWorkingDirectory) {
    const Result<fs::path, std::string> unreadable = fail("No such file or directory");
    const auto relative = parse_command_line({"--store", "id.json"}, unreadable);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "--store id.json: No such file or directory");
    // Without --store, or with an absolute one, the directory is not needed.
    EXPECT_TRUE(parse_command_line({"--headless"}, unreadable));
    const auto absolute = parse_command_line({"--store", "/srv/id.json"}, unreadable);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->store, fs::path("/srv/id.json"));
}

// The built program: what it prints, where, and its exit status. Runs in an
// empty directory with HOME pointing into it, so any file it made would show.
class Program : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/kestrimon-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "work");
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };

    static std::string quote(const std::string& text) {
        std::string quoted = "'";
        // Inside single quotes the shell takes every character as it stands except the quote
        // itself, so that one closes the string, adds an escaped quote and reopens it: it's
        // becomes 'it'\''s'. An empty text becomes '', which keeps it as an argument.
        for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Run run(const std::vector<std::string>& args) {
        std::string command = "cd " + quote((dir_ / "work").string()) + " && HOME=" + quote(dir_.string()) +
                              " XDG_DATA_HOME=" + quote((dir_ / "data").string()) + " " +
                              quote(KESTRIMON_BINARY_DIR "/kestrimon-agent");
        for (const auto& arg : args) command += " " + quote(arg);
        // The two files lie beside work, not in it, so capturing the output does not spoil the
        // check that work stays empty.
        command += " >" + quote((dir_ / "out").string()) + " 2>" + quote((dir_ / "err").string());
        const int raw = std::system(command.c_str());
        Run result;
        // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
        // 512, which WEXITSTATUS turns back into 2. A shell that did not exit normally gives -1.
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read(dir_ / "out");
        result.err = read(dir_ / "err");
        // If a later cd failed, the shell would not open the redirections, and files left here
        // would be read as that run's output.
        fs::remove(dir_ / "out");
        fs::remove(dir_ / "err");
        return result;
    }

    fs::path dir_;
};

const std::string kUsageLine = std::string(kUsage) + "\n";

// The command lines here are all turned down, so main returns right after printing; an accepted
// one would go on into startup::run.
TEST_F(Program, HelpAndErrorsPrintToStandardErrorAndExitWithTwo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-h"}, kUsageLine},
        {{"--help"}, kUsageLine},
        {{"--port", "65536"}, "--port needs a number\n" + kUsageLine},
        {{"--store"}, "--store needs a path\n" + kUsageLine},
        {{"--store", ""}, "--store : cannot make an empty path absolute\n" + kUsageLine},
        {{"--store", "id.json", "--port=8080"}, "unknown argument --port=8080\n" + kUsageLine},
    };
    for (const auto& [args, err] : cases) {
        const Run r = run(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err, err) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    }
    // Nothing was created: no store file, no keychain, nothing in HOME.
    EXPECT_TRUE(fs::is_empty(dir_ / "work"));
    // XDG_DATA_HOME points at data, and .local is the usual place under HOME for a program that
    // ignores that variable, so both are checked.
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    EXPECT_FALSE(fs::exists(dir_ / ".local"));
}

TEST(LoginArguments, CarryTheStorePortAndModeButNotHeadlessOrPair) {
    Options options;
    EXPECT_EQ(login_arguments(options), std::vector<std::string>{});
    options.store = "/home/me/My Store/k.json";
    options.port = 47900;
    options.plain = true;
    options.mock_audio = true;
    options.pair = true;
    EXPECT_EQ(login_arguments(options), (std::vector<std::string>{"--store", "/home/me/My Store/k.json", "--port",
                                                                   "47900", "--plain", "--mock-audio"}));
    // Read back by the program's own parser: the same agent.
    std::vector<std::string> args = login_arguments(options);
    auto parsed = parse_command_line(args, std::filesystem::path("/"));
    ASSERT_TRUE(parsed) << parsed.error();
    // The login arguments drop pair, so it is cleared here before the comparison of all the
    // options.
    options.pair = false;
    EXPECT_EQ(*parsed, options);
}

}  // namespace
}  // namespace kestrimon::cli
