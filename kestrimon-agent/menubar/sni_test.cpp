// The tray on a StatusNotifier panel, end to end: tests/sni_host.py plays
// the panel (a private session bus with a StatusNotifier watcher and host)
// against the real program in tray mode on the test display, and reads the
// menu the way panels do, through com.canonical.dbusmenu.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

TEST(TrayOnStatusNotifierHost, MenuFollowsPairingAndMuteAndQuitEndsTheAgent) {
    const char* display = std::getenv("KESTRIMON_DISPLAY");
    ASSERT_NE(display, nullptr) << "KESTRIMON_DISPLAY is not set: run scripts/services.sh start and source "
                                   "/tmp/kestrimon-services/env";
    const std::string command = "timeout 240 /usr/bin/python3 " +
                                quoted(std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-agent/menubar/tests/sni_host.py") +
                                " " + quoted(KESTRIMON_AGENT) + " " + quoted(display) + " " +
                                quoted(std::string(KESTRIMON_BINARY_DIR) + "/artifacts") + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("Quit Kestrimon ended the agent with status 0"), std::string::npos) << out;
    std::fputs(out.c_str(), stdout);
}

}  // namespace
