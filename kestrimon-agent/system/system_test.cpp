/*
 * Checks how the computer name and the local host name are derived from etc/machine-info and
 * etc/hostname, and how values in an environment-style file are parsed. Table cases write these
 * files beneath a temporary root and pass its path to the lookups, so the results don't depend on
 * the machine running them. One test instead calls the lookups without a root and compares them
 * with what uname reports. The parser is tested on plain strings, with no files.
 */
#include "system/system.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <fstream>

namespace sys = kestrimon::system;

namespace {

// A fake root with optional etc/machine-info and etc/hostname.
class FixtureRoot {
public:
    // nullopt leaves a file out, while an empty string creates it with no content, so a missing
    // file and an empty one are separate cases.
    FixtureRoot(std::optional<std::string> machine_info, std::optional<std::string> hostname) {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char name[] = "/tmp/kestrimon-system-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = name;
        std::filesystem::create_directory(path_ / "etc");
        if (machine_info) std::ofstream(path_ / "etc/machine-info", std::ios::binary) << *machine_info;
        if (hostname) std::ofstream(path_ / "etc/hostname", std::ios::binary) << *hostname;
    }
    ~FixtureRoot() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct NamesCase {
    const char* name;
    std::optional<std::string> machine_info;
    std::optional<std::string> hostname;
    std::string computer_name;
    std::string local_host;
};

// The computer name keeps the whole host name, but the local name takes only its first label: "
// build-7.lab.example.com \n" gives "build-7.lab.example.com" and "build-7.local". A host name of
// "." is still a computer name, yet its first label is empty, so the local name falls back to
// "localhost.local".
const NamesCase names_cases[] = {
    {"pretty_name_quoted", "PRETTY_HOSTNAME=\"Jane's Studio\"\n", "studio\n", "Jane's Studio", "studio.local"},
    {"pretty_name_non_ascii", "PRETTY_HOSTNAME='K\u00fcche \u2013 B\u00fcro'\n", "kueche\n",
     "K\u00fcche \u2013 B\u00fcro", "kueche.local"},
    {"pretty_name_trimmed_at_the_ends", "PRETTY_HOSTNAME=\"\u00a0 Office  Mac \t\u3000\"\n", "office", "Office  Mac",
     "office.local"},
    {"pretty_name_among_other_keys", "# PRETTY_HOSTNAME=old\nCHASSIS=laptop\nPRETTY_HOSTNAME=Lab Box  \nICON_NAME=computer\n",
     "lab", "Lab Box", "lab.local"},
    {"empty_pretty_name_uses_host_name", "PRETTY_HOSTNAME=\"\"\n", "studio\n", "studio", "studio.local"},
    {"blank_pretty_name_uses_host_name", "PRETTY_HOSTNAME=\"  \"\n", "studio\n", "studio", "studio.local"},
    {"pretty_name_not_utf8_uses_host_name", "PRETTY_HOSTNAME=\"Caf\xe9\"\n", "cafe\n", "cafe", "cafe.local"},
    {"no_machine_info", std::nullopt, "studio\n", "studio", "studio.local"},
    {"qualified_host_name", std::nullopt, "  build-7.lab.example.com \n", "build-7.lab.example.com", "build-7.local"},
    {"host_name_after_comments", std::nullopt, "# set by the installer\n\nworkshop\n", "workshop", "workshop.local"},
    {"only_pretty_name", "PRETTY_HOSTNAME=Den\n", std::nullopt, "Den", "localhost.local"},
    {"nothing_configured", std::nullopt, std::nullopt, "This computer", "localhost.local"},
    {"empty_files", "", "", "This computer", "localhost.local"},
    {"host_name_only_a_dot", std::nullopt, ".\n", ".", "localhost.local"},
};

class HostNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(HostNames, ReadFromTheRootWithFallbacks) {
    const auto& c = GetParam();
    const FixtureRoot root(c.machine_info, c.hostname);
    EXPECT_EQ(sys::computer_name(root.path()), c.computer_name);
    EXPECT_EQ(sys::local_host(root.path()), c.local_host);
}

// GoogleTest needs each generated name to be unique and made of letters, digits and underscores,
// so a new row's name must be too.
INSTANTIATE_TEST_SUITE_P(Roots, HostNames, ::testing::ValuesIn(names_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Directories stand where the files should be, so the paths exist but yield no text. This also
// holds for root, whom permission bits would not stop.
TEST(HostNames, UnreadableFilesFallBack) {
    const FixtureRoot root(std::nullopt, std::nullopt);
    std::filesystem::create_directory(root.path() / "etc/machine-info");
    std::filesystem::create_directory(root.path() / "etc/hostname");
    EXPECT_EQ(sys::computer_name(root.path()), "This computer");
    EXPECT_EQ(sys::local_host(root.path()), "localhost.local");
}

TEST(HostNames, ScutilKeys) {
    const FixtureRoot root("PRETTY_HOSTNAME=Studio\n", "studio.example.org\n");
    EXPECT_EQ(sys::scutil("ComputerName", root.path()), "Studio");
    EXPECT_EQ(sys::scutil("LocalHostName", root.path()), "studio");
    EXPECT_EQ(sys::scutil("HostName", root.path()), std::nullopt);
    EXPECT_EQ(sys::scutil("", root.path()), std::nullopt);
}

TEST(HostNames, ThisMachine) {
    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    const std::string node = uts.nodename;
    // Without a dot, find returns npos and substr keeps the whole name.
    const std::string label = node.substr(0, node.find('.'));
    EXPECT_EQ(sys::local_host(), (label.empty() ? "localhost" : label) + ".local");
    // The exact name depends on this machine's configuration, so only the promise that it is never
    // empty is checked.
    EXPECT_FALSE(sys::computer_name().empty());
}

// An empty value means the key was assigned nothing; nullopt means no assignment was found.
struct EnvCase {
    const char* text;
    std::optional<std::string> value;
};

TEST(EnvFile, ValuesAsASystemdReaderSeesThem) {
    // Inside double quotes a backslash disappears before a quote, a backslash or a dollar sign but
    // stays before n, and one before a line break joins the lines: "two" and "lines" become
    // "twolines". Unquoted trailing spaces are dropped unless escaped.
    const EnvCase cases[] = {
        {"PRETTY_HOSTNAME=plain", "plain"},
        {"  PRETTY_HOSTNAME  =  spaced out  \n", "spaced out"},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ \\$HOME \\n\"", "say \"hi\" \\ $HOME \\n"},
        {"PRETTY_HOSTNAME='single \"quoted\" \\ kept'", "single \"quoted\" \\ kept"},
        {"PRETTY_HOSTNAME=mixed\" quoted \"'parts '", "mixed quoted parts "},
        {"PRETTY_HOSTNAME=escaped\\ space\\ ", "escaped space "},
        {"PRETTY_HOSTNAME=\"two\\\nlines\"", "twolines"},
        {"PRETTY_HOSTNAME=\"open quote\nspans lines\"", "open quote\nspans lines"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"PRETTY_HOSTNAME=first\r\n", "first"},
        {"#PRETTY_HOSTNAME=commented\n;PRETTY_HOSTNAME=also\n", std::nullopt},
        {"PRETTY_HOSTNAME_X=other\nXPRETTY_HOSTNAME=other\n", std::nullopt},
        {"PRETTY_HOSTNAME\nPRETTY_HOSTNAME=after a bad line", "after a bad line"},
        {"PRETTY_HOSTNAME=", ""},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // One test runs all rows, so the text is printed to show which one failed.
        EXPECT_EQ(sys::env_file_value(c.text, "PRETTY_HOSTNAME"), c.value) << c.text;
    }
}

}  // namespace
