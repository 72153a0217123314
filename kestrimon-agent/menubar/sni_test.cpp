// The tray on a StatusNotifier panel, end to end: tests/sni_host.py plays
// the panel (a private session bus with a StatusNotifier watcher and host)
// against the real program in tray mode on the test display, and reads the
// menu the way panels do, through com.canonical.dbusmenu; then starts the
// agent again from its autostart entry, as the next login would, under a
// dark GNOME top bar. And the agent on a display with no tray at all
// (tests/desktop_session.py): its main window and its notifications; and
// on Wayland, under weston (tests/wayland_session.py).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <utility>

#include "kestrimon/testkit/run.hpp"

namespace {

using kestrimon::testkit::shell_quote;

// Runs one of the scripts in tests/ with the program and the artifacts
// folder (and more arguments); answers its exit status and output.
std::pair<int, std::string> run_script(const std::string& script, const std::string& more) {
    const std::string path = std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-agent/menubar/tests/" + script;
    const std::string command =
        "timeout 240 /usr/bin/python3 " + shell_quote(path) + " " + shell_quote(KESTRIMON_AGENT) + " " + more + " 2>&1";
    const kestrimon::testkit::CommandResult result = kestrimon::testkit::run(command);
    std::fputs(result.out.c_str(), stdout);
    return {result.status, result.out};
}

const std::string kArtifacts = std::string(KESTRIMON_BINARY_DIR) + "/artifacts";

TEST(TrayOnStatusNotifierHost, MenuFollowsPairingAndMuteQuitEndsTheAgentAndLoginStartsTheSameOne) {
    const char* display = std::getenv("KESTRIMON_DISPLAY");
    ASSERT_NE(display, nullptr) << "KESTRIMON_DISPLAY is not set: run scripts/services.sh start and source "
                                   "/tmp/kestrimon-services/env";
    const auto [status, out] = run_script("sni_host.py", shell_quote(display) + " " + shell_quote(kArtifacts));
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Quit Kestrimon ended the agent with status 0"), std::string::npos) << out;
}

// Debian's stock Xfce: a real xfce4-panel in dark mode with a light GTK
// theme, then switched to light; the mark must stand 4.5:1 from both.
TEST(TrayOnXfcePanel, TheMarkIsLegibleOnTheDarkAndTheLightPanel) {
    const auto [status, out] = run_script("xfce_panel.py", shell_quote(kArtifacts));
    EXPECT_EQ(status, 0) << out;
}

// GNOME without a tray extension: a display of its own with no tray, and a
// notification server of our own on a private session bus.
TEST(DesktopWithoutTray, TheMainWindowOpensAndWhatNobodyWatchedIsNotified) {
    const auto [status, out] = run_script("desktop_session.py", shell_quote(kArtifacts));
    EXPECT_EQ(status, 0) << out;
}

// Wayland: weston's headless compositor, which has no tray. The window is
// seen as the compositor sees it, in the client's protocol trace.
TEST(DesktopWithoutTray, OnWestonTheMainWindowOpensAndASecondLaunchShowsIt) {
    const auto [status, out] = run_script("wayland_session.py", "");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("configured and drawn"), std::string::npos) << out;
}

}  // namespace
