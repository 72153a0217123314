// Runs the built program the way a user does and checks what it reports,
// how it exits and what it leaves on disk.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menubar/module.hpp"
#include "kestrimon/testkit/files.hpp"
#include "kestrimon/testkit/ports.hpp"
#include "kestrimon/testkit/process.hpp"
#include "kestrimon/testkit/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KESTRIMON_BINARY_DIR) + "/kestrimon-agent";

// The agent as a child process, its standard error read line by line.
class Agent : public kestrimon::testkit::ChildProcess {
public:
    // The stopping signals start at their default action, as from a
    // terminal or a service manager, except those in `ignored` (nohup).
    Agent(const std::vector<std::string>& args, const Environment& env = {}, const std::string& program = kProgram,
          const std::vector<int>& ignored = {})
        : ChildProcess(argv_of(program, args), env, ignored) {}

    // The next line of standard error, or nothing at the end or after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = 20s) { return ChildProcess::line(Err, limit); }

    // The next line that is not from the DNS-SD thread, which reports in
    // its own time.
    std::optional<std::string> report_line(std::chrono::milliseconds limit = 20s) {
        for (;;) {
            auto text = line(limit);
            if (!text || text->rfind("bonjour: registered", 0) != 0) return text;
        }
    }

    int wait(std::chrono::milliseconds limit = 20s) { return ChildProcess::wait(limit); }
    // Everything the agent wrote on its standard error so far.
    const std::string& seen() const { return ChildProcess::seen(Err); }

private:
    static std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

using kestrimon::testkit::read_file;

using kestrimon::testkit::free_port;

// What a process has mapped, from /proc/<pid>/maps.
std::string maps_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); }

// A copy of the program in `dir`, with nothing beside it.
fs::path copy_program(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path program = dir / "kestrimon-agent";
    fs::copy_file(kProgram, program);
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// The body of the public info route, asked for with curl until the server
// answers (it may still be binding), or empty after five seconds.
std::string info_body(const std::string& scheme, std::uint16_t port) {
    const std::string command =
        "curl -sk --max-time 10 " + scheme + "://127.0.0.1:" + std::to_string(port) + "/api/v1/info";
    std::string body;
    for (int attempt = 0; attempt < 50 && body.empty(); ++attempt) {
        body = kestrimon::testkit::run(command).out;
        if (body.empty()) std::this_thread::sleep_for(100ms);
    }
    return body;
}

// A helper program run like the agent, its standard output sent to the
// standard error that Agent reads.
void run_helper(std::optional<Agent>& slot, const std::string& command) {
    slot.emplace(std::vector<std::string>{"-c", "exec " + command + " 1>&2"},
                 std::map<std::string, std::optional<std::string>>{}, "/bin/sh");
}

using kestrimon::testkit::shell_quote;

// The output of a shell command.
std::string output_of(const std::string& command) { return kestrimon::testkit::run(command).out; }

// The service name in one line of avahi-browse -p (its fourth field), with
// avahi-browse's escapes (\DDD decimal, backslash before a character) undone.
std::optional<std::pair<char, std::string>> browse_event(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    if (fields.size() < 4 || fields[0].size() != 1) return std::nullopt;
    std::string name;
    const std::string& text = fields[3];
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            name += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            name += text[++i];
        } else {
            name += text[i];
        }
    }
    return std::pair{fields[0][0], name};
}

// Waits for avahi-browse to report `sign` ('+' or '-') for the service `name`.
bool browser_saw(Agent& browser, char sign, const std::string& name) {
    while (const auto line = browser.line(10s)) {
        if (browse_event(*line) == std::pair{sign, name}) return true;
    }
    return false;
}

const std::regex kServing(R"(serving (https|http)://[^ :]+:(\d+) as ".+")");
const std::regex kServerId(R"(server id ([0-9a-f]{16}), cert sha256 ([0-9a-f]{64}), (\d+) paired device\(s\))");

struct Report {
    std::string scheme, port, server_id, fingerprint, devices;
};

Report read_report(Agent& agent) {
    Report report;
    std::smatch match;
    auto serving = agent.report_line();
    EXPECT_TRUE(serving && std::regex_match(*serving, match, kServing)) << agent.seen();
    if (serving && std::regex_match(*serving, match, kServing)) {
        report.scheme = match[1];
        report.port = match[2];
    }
    auto id = agent.report_line();
    EXPECT_TRUE(id && std::regex_match(*id, match, kServerId)) << agent.seen();
    if (id && std::regex_match(*id, match, kServerId)) {
        report.server_id = match[1];
        report.fingerprint = match[2];
        report.devices = match[3];
    }
    return report;
}

class StartupTest : public ::testing::Test {
protected:
    kestrimon::testkit::TempDir dir;
    fs::path store() const { return dir.path() / "state" / "identity.json"; }
    std::vector<std::string> headless(std::uint16_t port, std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"--headless", "--mock-audio", "--store", store().string(), "--port",
                                      std::to_string(port)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(StartupTest, FirstStartCreatesTheIdentityAndTheSecondReusesIt) {
    const auto port = free_port();
    Report first;
    {
        Agent agent(headless(port));
        first = read_report(agent);
    }
    EXPECT_EQ(first.scheme, "https");
    EXPECT_EQ(first.port, std::to_string(port));
    EXPECT_EQ(first.devices, "0");
    ASSERT_TRUE(fs::exists(store()));
    EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    Agent again(headless(port, {"--plain"}));
    const Report second = read_report(again);
    EXPECT_EQ(second.scheme, "http");
    EXPECT_EQ(second.server_id, first.server_id);
    EXPECT_EQ(second.fingerprint, first.fingerprint);
}

TEST_F(StartupTest, PairPrintsTheQrBlockAndLinkAfterTheReport) {
    const auto port = free_port();
    Agent agent(headless(port, {"--pair"}));
    const Report report = read_report(agent);
    // The QR block: lines of half blocks framed by a blank quiet column,
    // ending with a blank line; then the link.
    std::vector<std::string> block;
    std::optional<std::string> text;
    while ((text = agent.report_line()) && text->rfind("pair link ", 0) != 0) block.push_back(*text);
    ASSERT_TRUE(text) << agent.seen();
    ASSERT_GE(block.size(), 12u);
    EXPECT_EQ(block.back().find_first_not_of(' '), std::string::npos);
    const std::regex link("pair link kestrimon://pair\\?v=1&host=[^&]+&port=" + std::to_string(port) + "&id=" +
                          report.server_id + "&code=[0-9a-f]{32}&fp=" + report.fingerprint);
    EXPECT_TRUE(std::regex_match(*text, link)) << *text;
}

TEST_F(StartupTest, PortZeroServesOnAFreePortAndNamesThatPortEverywhere) {
    Agent agent(headless(0, {"--plain", "--pair"}));
    const Report report = read_report(agent);
    ASSERT_NE(report.port, "0") << agent.seen();
    ASSERT_FALSE(report.port.empty()) << agent.seen();
    std::optional<std::string> text;
    while ((text = agent.report_line()) && text->rfind("pair link ", 0) != 0) {
    }
    ASSERT_TRUE(text) << agent.seen();
    EXPECT_NE(text->find("&port=" + report.port + "&"), std::string::npos) << *text;

    // The port it names is the one it answers on.
    const std::string body = info_body("http", static_cast<std::uint16_t>(std::stoi(report.port)));
    EXPECT_NE(body.find("\"protocol\":1"), std::string::npos) << body;
}

TEST_F(StartupTest, UnreadableStoreStopsWithStatusOneAndIsLeftAlone) {
    fs::create_directories(store().parent_path());
    { std::ofstream(store()) << "{\"serverId\": oops"; }
    Agent agent(headless(free_port()));
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_NE(agent.seen().find("cannot load or create the identity: expected value at line 1 column 14\n"),
              std::string::npos)
        << agent.seen();
    EXPECT_EQ(agent.seen().find("serving"), std::string::npos);
    EXPECT_EQ(read_file(store()), "{\"serverId\": oops");
}

// Two agents on one store would each save their own devices over the
// other's: the second start names the running one and changes nothing.
TEST_F(StartupTest, SecondAgentOnTheSameStoreNamesTheFirstAndWritesNothing) {
    Agent first(headless(free_port()));
    read_report(first);
    const std::string before = read_file(store());
    ASSERT_FALSE(before.empty());
    const auto written = fs::last_write_time(store());

    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"headless", headless(free_port())},
        {"headless, --plain --pair", headless(free_port(), {"--plain", "--pair"})},
    };
    for (const Case& c : cases) {
        Agent second(c.args);
        EXPECT_EQ(second.wait(), 1) << c.name;
        EXPECT_EQ(second.seen(), "kestrimon-agent: the identity store " + store().string() +
                                     " is in use by kestrimon-agent pid " + std::to_string(first.pid()) +
                                     "; stop that agent first or give this one its own --store\n")
            << c.name;
    }
    EXPECT_EQ(read_file(store()), before);
    EXPECT_EQ(fs::last_write_time(store()), written);
}

TEST_F(StartupTest, PortInUseEndsTheHeadlessServerWithStatusOne) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t size = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t port = ntohs(address.sin_port);

    Agent agent(headless(port));
    EXPECT_EQ(agent.wait(), 1);
    close(holder);
    EXPECT_NE(agent.seen().find("server on port " + std::to_string(port) + ": Address already in use (os error 98)\n"),
              std::string::npos)
        << agent.seen();
}

// Started before avahi-daemon (or its bus): the start-up line, the hint,
// and the server runs; the registration follows when the daemon comes.
TEST_F(StartupTest, MissingAvahiIsReportedBeforeServingAndTheServerRuns) {
    const auto port = free_port();
    Agent agent(headless(port), {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}});
    EXPECT_EQ(agent.line(), "bonjour: DNSServiceRegister failed: -65563");
    EXPECT_EQ(agent.line(), "bonjour: avahi-daemon is not running; phones cannot find this computer until it is");
    read_report(agent);
    // Still serving: the public info route answers.
    const std::string body = info_body("https", port);
    EXPECT_NE(body.find("\"protocol\":1"), std::string::npos) << body;
}

TEST_F(StartupTest, HeadlessAgentMapsNeitherTheTrayModuleNorQt) {
    Agent agent(headless(free_port()));
    read_report(agent);
    const std::string maps = maps_of(agent.pid());
    ASSERT_NE(maps.find("/kestrimon-agent\n"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libQt6"), std::string::npos) << maps;
    EXPECT_EQ(maps.find(kestrimon::menubar::kTrayModuleFile), std::string::npos) << maps;
}

TEST_F(StartupTest, TrayModeOnTheXDisplayLoadsTheModuleAndShowsItsStatus) {
    const char* display = std::getenv("KESTRIMON_DISPLAY");
    ASSERT_NE(display, nullptr) << "KESTRIMON_DISPLAY is not set: run scripts/services.sh start and source "
                                   "/tmp/kestrimon-services/env";
    // LD_BIND_NOW: every symbol the module takes from the program is bound
    // when it loads, not first when called.
    Agent agent({"--mock-audio", "--store", store().string(), "--port", std::to_string(free_port())},
                {{"DISPLAY", display},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"LD_BIND_NOW", "1"},
                 {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
    const Report report = read_report(agent);
    EXPECT_EQ(report.devices, "0");
    // Xvfb has no system tray, so the menu bar says that it waits for one;
    // Qt may have its own say before.
    const std::string status = "menu bar: no system tray found; the status icon appears once the desktop offers one";
    std::optional<std::string> text;
    while ((text = agent.report_line()) && *text != status) {
    }
    ASSERT_TRUE(text) << agent.seen();
    const std::string maps = maps_of(agent.pid());
    EXPECT_NE(maps.find(std::string(KESTRIMON_BINARY_DIR) + "/" + kestrimon::menubar::kTrayModuleFile + "\n"),
              std::string::npos)
        << maps;
    EXPECT_NE(maps.find("/libQt6Widgets.so"), std::string::npos) << maps;
}

TEST_F(StartupTest, WithoutTheTrayModuleTheTrayStopsAndHeadlessServes) {
    const fs::path program = copy_program(dir.path() / "bin");
    const auto port = free_port();
    {
        Agent tray({"--mock-audio", "--store", store().string(), "--port", std::to_string(port)}, {}, program);
        EXPECT_EQ(tray.wait(), 1);
        const std::string& seen = tray.seen();
        EXPECT_NE(seen.find(std::string(kestrimon::menubar::kTrayModuleFile) + " is in neither " +
                            (dir.path() / "bin" / KESTRIMON_TRAY_FOLDER).lexically_normal().string() + " nor " +
                            (dir.path() / "bin").string()),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find("--headless"), std::string::npos) << seen;
        EXPECT_EQ(seen.find('\n'), seen.size() - 1) << "one line: " << seen;
        EXPECT_FALSE(fs::exists(store()));
    }
    Agent agent(headless(port), {}, program);
    EXPECT_EQ(read_report(agent).port, std::to_string(port));
}

TEST_F(StartupTest, TrayModuleOfAnotherInterfaceIsRefusedBeforeAnythingStarts) {
    const fs::path program = copy_program(dir.path() / "bin");
    fs::copy_file(OTHER_ABI_TRAY, dir.path() / "bin" / kestrimon::menubar::kTrayModuleFile);
    Agent tray({"--mock-audio", "--store", store().string(), "--port", std::to_string(free_port())}, {}, program);
    EXPECT_EQ(tray.wait(), 1);
    const std::string& seen = tray.seen();
    EXPECT_NE(seen.find("built for tray interface " + std::to_string(kestrimon::menubar::kTrayAbi + 1) +
                        ", this program uses " + std::to_string(kestrimon::menubar::kTrayAbi)),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("--headless"), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\n'), seen.size() - 1) << "one line: " << seen;
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(StartupTest, InAnInstalledTreeTheModuleIsFoundInThePrivateLibraryFolder) {
    const fs::path program = copy_program(dir.path() / "bin");
    const fs::path folder = (dir.path() / "bin" / KESTRIMON_TRAY_FOLDER).lexically_normal();
    fs::create_directories(folder);
    fs::copy_file(std::string(KESTRIMON_BINARY_DIR) + "/" + kestrimon::menubar::kTrayModuleFile,
                  folder / kestrimon::menubar::kTrayModuleFile);
    // Without a display the module, once loaded, is what says so.
    Agent tray({"--mock-audio", "--store", store().string(), "--port", std::to_string(free_port())},
               {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}},
               program);
    EXPECT_EQ(tray.wait(), 1);
    EXPECT_NE(tray.seen().find("no display available"), std::string::npos) << tray.seen();
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(StartupTest, TrayModeWithoutADisplayNamesHeadlessAndTouchesNothing) {
    Agent agent({"--mock-audio", "--store", store().string(), "--port", std::to_string(free_port())},
                {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_NE(agent.seen().find("--headless"), std::string::npos) << agent.seen();
    EXPECT_EQ(agent.seen().find('\n'), agent.seen().size() - 1) << "one line: " << agent.seen();
    EXPECT_FALSE(fs::exists(store()));
}

// ---- Stopping on a signal -------------------------------------------------

const std::regex kRegistered(R"re(bonjour: registered "(.+)" \(_kestrimon\._tcp\))re");

// A headless agent with its own runtime folder (for its admin socket) and a
// paired phone, advertised on the loopback avahi-daemon, with a WebSocket
// session open and avahi-browse following its record.
class Stopping : public StartupTest {
protected:
    void start(const std::vector<int>& ignored = {}) {
        const fs::path runtime = dir.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        port = free_port();
        agent.emplace(headless(port, {"--pair"}), std::map<std::string, std::optional<std::string>>{
                                                      {"XDG_RUNTIME_DIR", runtime.string()}},
                      kProgram, ignored);
        std::optional<std::string> code;
        std::smatch match;
        std::optional<std::string> line;
        while ((!code || name.empty()) && (line = agent->line())) {
            const std::string text = *line;
            if (std::regex_match(text, match, kRegistered)) name = match[1];
            if (std::regex_search(text, match, std::regex("^server id ([0-9a-f]{16})"))) server_id = match[1];
            if (std::regex_search(text, match, std::regex("^pair link .*&code=([0-9a-f]{32})"))) code = match[1];
        }
        ASSERT_TRUE(code && !name.empty() && !server_id.empty()) << agent->seen();
        admin_socket = runtime / "kestrimon" / (server_id + ".sock");
        ASSERT_TRUE(fs::exists(admin_socket)) << admin_socket;

        run_helper(browser, "avahi-browse -p _kestrimon._tcp");
        ASSERT_TRUE(browser_saw(*browser, '+', name)) << name;

        const std::string paired = output_of("curl -sk --max-time 10 -X POST https://127.0.0.1:" + std::to_string(port) +
                                             "/api/v1/pair -d " +
                                             shell_quote(R"({"code":")" + *code + R"(","deviceName":"Signal test"})"));
        ASSERT_TRUE(std::regex_search(paired, match, std::regex(R"re("token":"([^"]+)")re"))) << paired;
        run_helper(session, "timeout 30 /usr/bin/python3 " +
                                shell_quote(std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-agent/server/tests/ws_client.py") +
                                " wss://127.0.0.1:" + std::to_string(port) + "/api/v1/ws " + shell_quote(match[1].str()) +
                                " recv:1000");
        const auto hello = session->line();
        ASSERT_TRUE(hello && hello->find("\"hello\"") != std::string::npos) << (hello ? *hello : "nothing");
    }

    // Sends `number` and waits for the agent to end; how long it took.
    std::chrono::milliseconds stop_with(int number) {
        const auto sent = std::chrono::steady_clock::now();
        agent->signal(number);
        status = agent->wait(10s);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    }

    std::uint16_t port = 0;
    std::string name, server_id;
    fs::path admin_socket;
    std::optional<Agent> agent, browser, session;
    int status = -2;
};

// systemctl stop and logout (SIGTERM), Ctrl-C (SIGINT) and a closed
// terminal (SIGHUP) each stop the agent in order: exit status 0 within two
// seconds, the admin socket removed, the DNS-SD record withdrawn.
TEST_F(Stopping, EachStoppingSignalEndsTheAgentInOrder) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        start();
        if (HasFatalFailure()) return;
        const auto took = stop_with(number);
        EXPECT_EQ(status, 0) << agent->seen();
        EXPECT_LT(took, 2000ms);
        const std::string signal_name = number == SIGTERM ? "SIGTERM" : number == SIGINT ? "SIGINT" : "SIGHUP";
        EXPECT_NE(agent->seen().find("kestrimon-agent: stopping on " + signal_name +
                                     "; a second signal stops it at once\n"),
                  std::string::npos)
            << agent->seen();
        EXPECT_FALSE(fs::exists(admin_socket));
        EXPECT_TRUE(browser_saw(*browser, '-', name)) << name;
        agent.reset();
        browser.reset();
        session.reset();
        name.clear();
    }
}

// The phone's session hears why it ends: close code 1001 "going away".
TEST_F(Stopping, OpenSessionsAreClosedWithGoingAway) {
    start();
    if (HasFatalFailure()) return;
    EXPECT_LT(stop_with(SIGTERM), 2000ms);
    EXPECT_EQ(status, 0) << agent->seen();
    std::optional<std::string> closed;
    while (const auto line = session->line(5s)) {
        if (line->rfind("closed ", 0) == 0) closed = line;
    }
    EXPECT_EQ(closed, "closed 1001 going away") << session->seen();
}

// A second signal while the agent stops ends it at once, by that signal.
TEST_F(Stopping, SecondSignalEndsTheAgentAtOnce) {
    start();
    if (HasFatalFailure()) return;
    agent->signal(SIGINT);
    std::optional<std::string> text;
    while ((text = agent->line()) && text->rfind("kestrimon-agent: stopping on SIGINT", 0) != 0) {
    }
    ASSERT_TRUE(text) << agent->seen();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(5s), 128 + SIGINT);
    EXPECT_EQ(agent->killed_by(), SIGINT) << agent->seen();
}

// nohup, or a shell's background job, starts the agent with SIGHUP (or
// SIGINT) ignored: it keeps serving through them; SIGTERM still stops it.
TEST_F(Stopping, SignalsIgnoredAtStartStayIgnored) {
    start({SIGHUP, SIGINT});
    if (HasFatalFailure()) return;
    agent->signal(SIGHUP);
    agent->signal(SIGINT);
    EXPECT_NE(info_body("https", port).find("\"protocol\":1"), std::string::npos);
    EXPECT_EQ(agent->seen().find("stopping on"), std::string::npos) << agent->seen();
    EXPECT_LT(stop_with(SIGTERM), 2000ms);
    EXPECT_EQ(status, 0) << agent->seen();
    EXPECT_FALSE(fs::exists(admin_socket));
}

// In the tray the same signals, and the menu's Quit, end the menu bar and
// stop the agent in order: under a StatusNotifier watcher on a private
// session bus (tests/tray_signal.py), the agent exits with status 0 within
// two seconds, its item's bus name goes (the panel drops the icon) and no
// admin socket is left.
TEST(TrayStopping, EachStoppingSignalAndQuitEndTheTrayInOrder) {
    const char* display = std::getenv("KESTRIMON_DISPLAY");
    ASSERT_NE(display, nullptr) << "KESTRIMON_DISPLAY is not set: run scripts/services.sh start and source "
                                   "/tmp/kestrimon-services/env";
    for (const char* name : {"SIGTERM", "SIGINT", "SIGHUP", "Quit"}) {
        const std::string out = output_of(
            "timeout 60 /usr/bin/python3 " +
            shell_quote(std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-agent/main/tests/tray_signal.py") + " " +
            shell_quote(kProgram) + " " + shell_quote(display) + " " + name + " 2>&1; echo \"exit $?\"");
        EXPECT_NE(out.find(std::string(name) + " ended the agent with status 0"), std::string::npos) << out;
        EXPECT_NE(out.find("bus name"), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
    }
}

}  // namespace
