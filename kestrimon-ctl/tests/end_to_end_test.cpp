// kestrimon-ctl against real agents started as programs, on loopback: the
// agents print the pairing link that the tests pair from, and answer every
// command over TLS (HTTP/2, pinned) or plain HTTP. The link names the host's
// .local name, which only DNS-SD resolves here, so these tests need the
// loopback avahi-daemon of scripts/services.sh.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrimon/testkit/files.hpp"
#include "kestrimon/testkit/ports.hpp"
#include "kestrimon/testkit/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrimon::testkit::read_file;
using kestrimon::testkit::TempDir;

const std::string kAgent = std::string(KESTRIMON_BINARY_DIR) + "/kestrimon-agent";
const std::string kCtl = std::string(KESTRIMON_BINARY_DIR) + "/kestrimon-ctl";
const std::string kWsClose = std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-ctl/tests/ws_close.py";
const std::string kFakePeer = std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-ctl/tests/fake_peer.py";
const std::string kFakeAdmin = std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-ctl/tests/fake_admin.py";
const std::string kPython = "/usr/bin/python3";
// U+FFFD, the replacement character, expected wherever a control character of a name was taken out
// before printing.
const std::string kR = "\ufffd";

using Process = kestrimon::testkit::ChildProcess;

// What a finished run left behind. In these tests status 0 is success, 1 a command that failed,
// and 2 an argument that names nothing or cannot be read.
struct Ran {
    int status;
    std::string out;
    std::string err;
};

using kestrimon::testkit::free_port;

// Probes by connecting, so each successful call opens and at once closes one real connection to
// whatever serves the port.
bool listening(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// One test's world: a home with its own config and runtime folders, agents
// started there, and kestrimon-ctl run there.
class CtlTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest leave out the test body, so without the daemon a test
    // ends with this message and not with timeouts further on.
    void SetUp() override {
        ASSERT_EQ(std::system("avahi-daemon --check"), 0) << "start the loopback daemons: scripts/services.sh start";
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "run");
        // Replaces the whole mode, so the runtime folder is 0700 whatever the umask is.
        fs::permissions(dir_ / "run", fs::perms::owner_all);
    }

    // Agents and kestrimon-ctl get the same folders: this is how administration commands meet the
    // agent's socket under run/kestrimon, and how one command finds the pairing that an earlier
    // one stored.
    Process::Environment env() const {
        return {{"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", dir_.path().string()}};
    }

    // A headless agent on mock audio; with `pair`, its link.
    struct Started {
        // Owns the agent. Tests reset it, or let its scope end, to take the agent away and free
        // its port.
        std::unique_ptr<Process> process;
        std::string link;
    };
    // The store file carries the agent's identity: starting again with the same name gives the
    // same server id, certificate and paired devices, on any port, while another name gives a
    // different agent. Without `pair` the link stays empty.
    Started start_agent(const std::string& store, std::uint16_t port, bool tls, bool pair = true) {
        std::vector<std::string> argv = {kAgent, "--headless", "--mock-audio", "--store", (dir_ / store).string(),
                                         "--port", std::to_string(port)};
        if (!tls) argv.push_back("--plain");
        if (pair) argv.push_back("--pair");
        Started started{std::make_unique<Process>(argv, env()), ""};
        if (pair) {
            // Stream 0 is standard output and 1 standard error, as ctl() below reads them. The
            // agent's line may have text before "pair link ", so the link is cut out from 10
            // characters after the place where that is found.
            const auto line = started.process->line_with(1, "pair link ");
            EXPECT_TRUE(line) << "the agent printed no pair link";
            if (line) started.link = line->substr(line->find("pair link ") + 10);
        }
        // Up to 400 tries 25 ms apart, about 10 s. Commands run right after this function returns,
        // so they would fail at random if the port were not open yet.
        for (int i = 0; i < 400 && !listening(port); ++i) std::this_thread::sleep_for(25ms);
        EXPECT_TRUE(listening(port));
        return started;
    }

    // Runs one command to its end and collects both streams. It suits only commands that end by
    // themselves; watch and a waiting pair-code need ctl_background.
    Ran ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCtl};
        argv.insert(argv.end(), args.begin(), args.end());
        Process process(argv, env());
        const int status = process.wait();
        return {status, process.rest(0), process.rest(1)};
    }
    // Returns while the command still runs. The caller follows it with line_with and keeps the
    // pointer for as long as the command is needed.
    std::unique_ptr<Process> ctl_background(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCtl};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, env());
    }

    // The path follows from XDG_CONFIG_HOME in env(); tests read it to check what was stored, and
    // write it to plant an agent.
    fs::path agents_file() const { return dir_ / "config" / "kestrimon" / "agents.json"; }

    // The fixture outlives the local variables of a test body, so agents and commands held there
    // are gone before this folder is.
    TempDir dir_;
};

// The parameter is whether the agent uses TLS; false starts it with --plain.
class PhoneCommands : public CtlTest, public ::testing::WithParamInterface<bool> {};

// Runs the whole life of one pairing, from link to forget, once for each transport. Apart from the
// fingerprint in the link and the stored and listed TLS flag, both must behave alike.
TEST_P(PhoneCommands, PairFromThePrintedLinkThenEveryCommand) {
    const bool tls = GetParam();
    const std::uint16_t port = free_port();
    auto agent = start_agent("identity.json", port, tls);
    // Checks both directions: a TLS link must carry a fingerprint to pin, and a plain link must
    // not have one.
    EXPECT_EQ(agent.link.find("&fp=") != std::string::npos, tls) << agent.link;

    const Ran paired = ctl({"pair", agent.link, "--name", "Test laptop"});
    ASSERT_EQ(paired.status, 0) << paired.err;
    EXPECT_THAT(paired.out, StartsWith("paired with \""));
    // The file holds the token that lets this computer command the agent, so only its owner may
    // read it.
    EXPECT_EQ(kestrimon::testkit::mode_of(agents_file()), 0600u);
    const std::string stored = read_file(agents_file());
    // The link names the host by its .local name; the address it was resolved to on loopback is
    // stored beside it.
    EXPECT_THAT(stored, HasSubstr("\"address\": \"127.0.0.1\""));
    EXPECT_THAT(stored, HasSubstr(std::string("\"tls\": ") + (tls ? "true" : "false")));

    // One command with the exit status and the exact text it must give.
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;  // standard output, or the error line for a failure
    };
    const std::string speakers = "MacBook Pro Speakers \u2013 ";
    // The steps share one agent and run in order, so each result builds on the one before: 50, 40,
    // 45, 40, 35 and 40%. A sign makes a step, with or without the percent sign, and a bare number
    // is a level, so "-5" must not be taken for an option. "mon" finds Monitor, and the speakers
    // still have their 40% when they are selected again.
    const std::vector<Step> steps = {
        {{"state"}, 0, speakers + "50%\n"},
        {{"volume", "40%"}, 0, speakers + "40%\n"},
        {{"volume", "+5"}, 0, speakers + "45%\n"},
        {{"volume", "-5"}, 0, speakers + "40%\n"},
        {{"volume", "-5%"}, 0, speakers + "35%\n"},
        {{"volume", "40"}, 0, speakers + "40%\n"},
        {{"mute"}, 0, speakers + "muted\n"},
        {{"unmute"}, 0, speakers + "40%\n"},
        {{"toggle"}, 0, speakers + "muted\n"},
        {{"toggle"}, 0, speakers + "40%\n"},
        {{"outputs"}, 0, "* MacBook Pro Speakers  (builtin, uid BuiltInSpeakerDevice)\n  Monitor  (displayport, uid DisplayPort-1)\n"},
        {{"select", "mon"}, 0, "Monitor \u2013 no volume control\n"},
        {{"volume", "+5"}, 1, "kestrimon-ctl: output has no volume control\n"},
        {{"mute"}, 1, "kestrimon-ctl: output has no mute control\n"},
        {{"select", "BuiltInSpeakerDevice"}, 0, speakers + "40%\n"},
        {{"select", "Garage"}, 2, "kestrimon-ctl: no output is called \"Garage\"; the outputs are \"MacBook Pro Speakers\", \"Monitor\"\n"},
        {{"volume", "loud"}, 2, "kestrimon-ctl: volume takes a level from 0 to 100 (40%, 40) or a step (+5, -5), not loud\n"},
        {{"state", "--json"}, 0,
         "{\"type\":\"state\",\"volume\":0.4,\"muted\":false,\"output\":{\"uid\":\"BuiltInSpeakerDevice\",\"name\":"
         "\"MacBook Pro Speakers\",\"transport\":\"builtin\",\"canSetVolume\":true,\"canMute\":true}}\n"},
    };
    for (const Step& step : steps) {
        const Ran ran = ctl(step.args);
        EXPECT_EQ(ran.status, step.status) << step.args[0] << ": " << ran.err;
        // The status picks the stream: a success is judged by standard output, a failure by its
        // line on standard error.
        EXPECT_EQ(step.status == 0 ? ran.out : ran.err, step.out) << step.args[0];
    }
    const Ran outputs = ctl({"outputs", "--json"});
    EXPECT_THAT(outputs.out, StartsWith("{\"type\":\"outputs\",\"outputs\":[{\"uid\":\"BuiltInSpeakerDevice\""));

    const Ran agents = ctl({"agents"});
    EXPECT_EQ(agents.status, 0);
    EXPECT_THAT(agents.out, HasSubstr(":" + std::to_string(port) + (tls ? "  on" : "  off")));
    // The search text `"serverId": "` is 13 characters long, and the id after it has 16. The space
    // after the colon is how agents.json is laid out, so a change of its formatting breaks these
    // searches too.
    const Ran by_id = ctl({"--agent", stored.substr(stored.find("\"serverId\": \"") + 13, 16), "state"});
    EXPECT_EQ(by_id.status, 0) << by_id.err;
    const Ran wrong_agent = ctl({"--agent", "Garage", "state"});
    EXPECT_EQ(wrong_agent.status, 2);
    EXPECT_THAT(wrong_agent.err, HasSubstr("no paired agent is called \"Garage\""));

    // Takes the same id as --agent does. With the only agent forgotten, the next command must fail
    // with status 1 and say how to pair, without trying to connect to the old address.
    const Ran forgot = ctl({"forget", stored.substr(stored.find("\"serverId\": \"") + 13, 16)});
    EXPECT_EQ(forgot.status, 0) << forgot.err;
    const Ran none = ctl({"state"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "kestrimon-ctl: this computer is not paired with any agent; pair one with: kestrimon-ctl pair LINK\n");
}

// Names the two instances, so that results end in /Tls and /Plain and not in an index.
INSTANTIATE_TEST_SUITE_P(TlsAndPlain, PhoneCommands, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Two watchers, one for people and one for programs, must both show a change that neither asked
// for, and must get over a restart of the agent.
TEST_F(CtlTest, WatchPrintsAPushCausedByAnotherClient) {
    const std::uint16_t port = free_port();
    auto agent = start_agent("identity.json", port, true);
    {
        const Ran paired = ctl({"pair", agent.link});
        ASSERT_EQ(paired.status, 0) << paired.err;
    }

    auto human = ctl_background({"watch"});
    auto json = ctl_background({"watch", "--json"});
    // Waiting for both greetings comes before the change. A watcher that connected after it would
    // show 30% in its first state, and the test would prove nothing about pushes.
    EXPECT_TRUE(human->line_with(0, "MacBook Pro Speakers \u2013 50%"));
    EXPECT_TRUE(human->line_with(0, "outputs: MacBook Pro Speakers *, Monitor"));
    EXPECT_TRUE(json->line_with(0, "{\"type\":\"hello\",\"protocol\":1"));
    EXPECT_TRUE(json->line_with(0, "{\"type\":\"outputs\""));
    // Another client: curl over HTTP/1.1 with the stored token.
    const std::string stored = read_file(agents_file());
    // `"token": "` is 10 characters long and the token after it has 64.
    const std::string token = stored.substr(stored.find("\"token\": \"") + 10, 64);
    // -k is needed because curl has no pin to check the agent's certificate with. Without --fail
    // curl also exits with 0 on an HTTP error reply, so the proof that the command worked is the
    // 30% line below.
    const std::string curl = "curl -sk --http1.1 -o /dev/null -H 'authorization: Bearer " + token +
                             "' --data '{\"type\":\"setVolume\",\"value\":0.3}' https://127.0.0.1:" +
                             std::to_string(port) + "/api/v1/command";
    ASSERT_EQ(std::system(curl.c_str()), 0);
    EXPECT_TRUE(human->line_with(0, "MacBook Pro Speakers \u2013 30%"));
    const auto pushed = json->line_with(0, "\"volume\":0.3");
    ASSERT_TRUE(pushed);
    EXPECT_THAT(*pushed, StartsWith("{\"type\":\"state\""));
    // A reply would carry replyTo; a push answers no request of this watcher and so must not.
    EXPECT_THAT(*pushed, ::testing::Not(HasSubstr("replyTo")));

    // The agent goes away and comes back: watch says so, waits, and is
    // greeted again.
    agent.process.reset();
    EXPECT_TRUE(human->line_with(1, "connecting again in 1 s"));
    // The same store still knows the device, so no new pairing is needed. The mock audio begins at
    // 50% again, which tells the new greeting from the 30% seen last.
    auto back = start_agent("identity.json", port, true, false);
    EXPECT_TRUE(human->line_with(0, "MacBook Pro Speakers \u2013 50%", 40s));
}

// One token is in use on two open connections, watch and a WebSocket of a separate script.
// Revoking the device must end both at once and make later commands fail with a clear reason.
TEST_F(CtlTest, RevokeThroughTheSocketClosesThePhonesWebSocket) {
    const std::uint16_t port = free_port();
    auto agent = start_agent("identity.json", port, true);
    {
        const Ran paired = ctl({"pair", agent.link, "--name", "Anna's laptop"});
        ASSERT_EQ(paired.status, 0) << paired.err;
    }
    const std::string stored = read_file(agents_file());
    const std::string token = stored.substr(stored.find("\"token\": \"") + 10, 64);

    auto watch = ctl_background({"watch"});
    // Both connections have to be greeted before the revocation; otherwise it might only refuse a
    // new connection, and closing an open one would go untested.
    ASSERT_TRUE(watch->line_with(0, "outputs:"));
    Process phone({"/usr/bin/python3", kWsClose, "wss://127.0.0.1:" + std::to_string(port) + "/api/v1/ws", token}, {});
    ASSERT_TRUE(phone.line_with(0, "greeted"));

    const Ran devices = ctl({"devices"});
    ASSERT_EQ(devices.status, 0) << devices.err;
    EXPECT_THAT(devices.out, StartsWith("ID  "));
    EXPECT_THAT(devices.out, HasSubstr("Anna's laptop"));
    // A name that matches no device ends with 2 and leaves the others paired, as the next call
    // shows by still finding its device.
    const Ran unknown = ctl({"revoke", "Bob"});
    EXPECT_EQ(unknown.status, 2);
    // The stored name is "Anna's laptop": the match ignores case, and the answer gives the name as
    // it was stored.
    const Ran revoked = ctl({"revoke", "anna's laptop"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_THAT(revoked.out, StartsWith("revoked \"Anna's laptop\" ("));

    // 1008 is the WebSocket close code for a policy violation; the text is the reason sent with
    // it.
    EXPECT_TRUE(phone.line_with(0, "closed 1008 device revoked"));
    // A revoked watch gives up with status 1. It does not try again as it does when the agent
    // merely goes away, since its token will not work again.
    EXPECT_EQ(watch->wait(), 1);
    const std::string line = "kestrimon-ctl: this computer is no longer paired with \"";
    EXPECT_THAT(watch->rest(1), HasSubstr(line));
    // The message still names the agent, so the entry in agents.json has outlived the revocation;
    // only a new pairing helps.
    const Ran next = ctl({"volume", "+5"});
    EXPECT_EQ(next.status, 1);
    EXPECT_THAT(next.err, StartsWith(line));
    EXPECT_THAT(next.err, ::testing::EndsWith("\"; pair again\n"));
    // An empty list is no failure: the status is 0, and the remark goes to standard error.
    const Ran empty = ctl({"devices"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_THAT(empty.err, HasSubstr("no devices are paired"));
}

// A second agent takes over the address of the first with another certificate. Every command must
// stop at the handshake, and so must pairing from a link with a wrong fingerprint.
TEST_F(CtlTest, AnotherCertificateOnTheSamePortIsRefusedByThePin) {
    const std::uint16_t port = free_port();
    {
        // The scope ends the first agent, so that the second can listen on the same port.
        auto first = start_agent("first.json", port, true);
        {
            const Ran paired = ctl({"pair", first.link});
            ASSERT_EQ(paired.status, 0) << paired.err;
        }
        // Shows that the pin accepts the right certificate, so the refusals below can only come
        // from the change of agent.
        ASSERT_EQ(ctl({"state"}).status, 0);
    }
    auto second = start_agent("second.json", port, true, false);
    const std::string refusal = "kestrimon-ctl: the agent at " + std::string("") ;
    // watch is included because it normally connects again: a wrong certificate at the stored
    // address must end it with 1, or the loop would never get past it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"state"}, {"volume", "+5"}, {"watch"}}) {
        const Ran ran = ctl(args);
        EXPECT_EQ(ran.status, 1) << args[0];
        // The host part is left open with [^ ]+, while the port and the rest of the line must
        // match in full.
        EXPECT_THAT(ran.err, ::testing::MatchesRegex(
                                 "kestrimon-ctl: the agent at [^ ]+:" + std::to_string(port) +
                                 " presents a certificate that does not match the one paired with; refusing\n"))
            << args[0];
        EXPECT_EQ(ran.out, "") << args[0];
    }
    // A link whose fingerprint is not the agent's is refused the same way.
    auto third = start_agent("third.json", free_port(), true);
    std::string forged = third.link;
    // Overwrites the 64 digits after "&fp=" in place. Host, port and code stay valid, so nothing
    // but the fingerprint can cause the refusal.
    forged.replace(forged.find("&fp=") + 4, 64, std::string(64, '0'));
    const Ran ran = ctl({"pair", forged});
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, HasSubstr("presents a certificate that does not match the one paired with; refusing"));
}

// The agent comes back on another port with the same store. The stored address is then out of
// date, and kestrimon-ctl has to find the server id through DNS-SD, check the certificate there
// and store the new port.
TEST_F(CtlTest, AMovedAgentIsFoundAgainByItsServerId) {
    const std::uint16_t first_port = free_port();
    {
        auto agent = start_agent("identity.json", first_port, true);
        {
            const Ran paired = ctl({"pair", agent.link});
            ASSERT_EQ(paired.status, 0) << paired.err;
        }
    }
    const std::uint16_t second_port = free_port();
    auto moved = start_agent("identity.json", second_port, true, false);
    // The search can only succeed once the agent is registered with Avahi, which may be later than
    // the moment its port opens.
    ASSERT_TRUE(moved.process->line_with(1, "bonjour: registered"));
    const Ran state = ctl({"state"});
    EXPECT_EQ(state.status, 0) << state.err;
    EXPECT_THAT(read_file(agents_file()), HasSubstr("\"port\": " + std::to_string(second_port)));
    // With the agent gone from both ports there is nothing left to follow, so the command ends
    // with 1 and a hint.
    moved.process.reset();
    const Ran gone = ctl({"state"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_THAT(gone.err, StartsWith("kestrimon-ctl: cannot reach \"")) << gone.err;
    EXPECT_THAT(gone.err, ::testing::EndsWith("; is the agent running?\n")) << gone.err;
}

// The agent is started without --pair. pair-code asks it for an offer over the administration
// socket, prints the link and stays until the offer is used, withdrawn or replaced.
TEST_F(CtlTest, PairCodeOnARunningHeadlessAgent) {
    const std::uint16_t port = free_port();
    auto agent = start_agent("identity.json", port, true, false);

    auto offer = ctl_background({"pair-code"});
    const auto link_line = offer->line_with(0, "pair link ");
    ASSERT_TRUE(link_line);
    // pair-code prints the link at the start of its line, so dropping the 10 characters of "pair
    // link " is enough.
    const std::string link = link_line->substr(10);
    // This remark goes to standard error, which leaves only the link and the result on standard
    // output.
    EXPECT_TRUE(offer->line_with(1, "waiting for a phone to pair; the code expires in 5 minutes; Ctrl-C withdraws it"));
    const Ran paired = ctl({"pair", link, "--name", "Second phone"});
    ASSERT_EQ(paired.status, 0) << paired.err;
    EXPECT_EQ(offer->wait(), 0);
    // The link line was already read by line_with, so what remains is just the result: the
    // device's name and its id of 16 hex digits.
    EXPECT_THAT(offer->rest(0), ::testing::MatchesRegex("paired \"Second phone\" \\([0-9a-f]{16}\\)\n"));
    EXPECT_EQ(ctl({"state"}).status, 0);

    // Ctrl-C withdraws the offer: its code no longer pairs.
    auto withdrawn = ctl_background({"pair-code"});
    const auto second_line = withdrawn->line_with(0, "pair link ");
    ASSERT_TRUE(second_line);
    // The link has already been printed and stays known to the test; what must end is the agent's
    // readiness to accept it.
    withdrawn->signal(SIGINT);
    EXPECT_EQ(withdrawn->wait(), 1);
    EXPECT_THAT(withdrawn->rest(1), HasSubstr("pairing offer withdrawn"));
    // The agent notices the closed connection on its own thread; a wide margin.
    std::this_thread::sleep_for(2s);
    // The same link as above, now refused by the agent because its code is gone. The refusal ends
    // the command with 1.
    const Ran late = ctl({"pair", second_line->substr(10)});
    EXPECT_EQ(late.status, 1);
    EXPECT_THAT(late.err, HasSubstr("the pairing code is wrong or has expired"));
}

// First without an agent, then with one reached by another user. Root is needed for the second
// half, because only root can run commands as nobody.
TEST_F(CtlTest, AdministrationNeedsARunningAgentOfThisUser) {
    const Ran nothing = ctl({"devices"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_THAT(nothing.err, HasSubstr("no kestrimon-agent of this user is running"));

    // Only the rest of the test is skipped; the checks above have already run.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto agent = start_agent("identity.json", free_port(), true, false);
    // Modes opened up by mistake still leave the peer check.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(dir_ / "run", fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // Up to 2 s. start_agent waits for the network port only, and the administration folder may
    // appear later.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "run" / "kestrimon"); ++i) std::this_thread::sleep_for(20ms);
    fs::permissions(dir_ / "run" / "kestrimon", fs::perms::owner_all | fs::perms::others_all);
    for (const auto& entry : fs::directory_iterator(dir_ / "run" / "kestrimon")) {
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                          fs::perms::others_write);
    }
    // kestrimon-ctl of another user does not trust a folder that is not
    // theirs, so it never gets as far as the agent.
    Process other({"/usr/sbin/runuser", "-u", "nobody", "--", kCtl, "devices"}, env());
    EXPECT_EQ(other.wait(), 1);
    EXPECT_EQ(other.rest(1), "kestrimon-ctl: refusing to use the agent's administration folder " +
                                 (dir_ / "run" / "kestrimon").string() +
                                 ": it belongs to uid 0, not to you (uid 65534); remove it, or set XDG_RUNTIME_DIR to "
                                 "a folder of yours\n");
    // Any other client of theirs meets the agent's own check.
    fs::path socket;
    // The name of the socket depends on the agent's identity, so it is read from the folder.
    for (const auto& entry : fs::directory_iterator(dir_ / "run" / "kestrimon")) socket = entry.path();
    // The agent may refuse and close before it has read the request, so a failed send is ignored
    // and the answer is read all the same. The answer is what the test is about.
    const std::string client =
        "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
        "try:\n s.sendall(b'{\"request\":\"devices\"}\\n')\nexcept OSError:\n pass\n"
        "print(s.makefile().readline(),end='')\n";
    Process raw({"/usr/sbin/runuser", "-u", "nobody", "--", kPython, "-c", client, socket.string()}, {});
    EXPECT_EQ(raw.wait(), 0) << raw.rest(1);
    EXPECT_EQ(raw.rest(0), "{\"type\":\"error\",\"message\":\"only the user who runs the agent may administer it\"}\n");
    // value_or turns a line that never came into an empty string, which fails the match without
    // touching an empty optional.
    EXPECT_THAT(agent.process->line_with(1, "admin: refused a connection from uid 65534").value_or(""),
                HasSubstr("65534"));
}

// Two agents are announced, one with TLS and paired, the other plain and not paired, so every
// column of the list has both of its values.
TEST_F(CtlTest, DiscoverListsAgentsThroughAvahi) {
    const std::uint16_t tls_port = free_port();
    const std::uint16_t plain_port = free_port();
    auto tls = start_agent("tls.json", tls_port, true);
    auto plain = start_agent("plain.json", plain_port, false);
    // discover lists what is announced while it runs, so both registrations must be complete
    // before it starts.
    ASSERT_TRUE(tls.process->line_with(1, "bonjour: registered"));
    ASSERT_TRUE(plain.process->line_with(1, "bonjour: registered"));
    {
        const Ran paired = ctl({"pair", tls.link});
        ASSERT_EQ(paired.status, 0) << paired.err;
    }
    const auto id_of = [](const std::string& link) { return link.substr(link.find("&id=") + 4, 16); };
    // The link has the full fingerprint of 64 digits, but discover shows only its first 16, so the
    // same number is taken here.
    const auto fp_of = [](const std::string& link) { return link.substr(link.find("&fp=") + 4, 16); };

    const Ran json = ctl({"discover", "--json", "--timeout", "5"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(json.out, HasSubstr("\"port\":" + std::to_string(tls_port) + ",\"serverId\":\"" + id_of(tls.link) +
                                    "\",\"tls\":true,\"fp\":\"" + fp_of(tls.link) + "\",\"paired\":true}"));
    EXPECT_THAT(json.out, HasSubstr("\"port\":" + std::to_string(plain_port) + ",\"serverId\":\"" + id_of(plain.link) +
                                    "\",\"tls\":false,\"fp\":\"" + fp_of(tls.link).substr(0, 0)));
    const Ran human = ctl({"discover"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_THAT(human.out, StartsWith("NAME"));
    // " +" allows any number of spaces, since the width of the columns varies with their contents.
    EXPECT_THAT(human.out, ::testing::ContainsRegex(":" + std::to_string(tls_port) + " +" + id_of(tls.link) +
                                                    " +on +" + fp_of(tls.link) + " +yes"));
    // A plain link has no fingerprint to compare with, so here any 16 hex digits will do.
    EXPECT_THAT(human.out, ::testing::ContainsRegex(":" + std::to_string(plain_port) + " +" + id_of(plain.link) +
                                                    " +off +[0-9a-f]{16} +no"));
}

// ---- Trusting only what was checked ------------------------------------

// A stored agent that is not one: a peer of a test's own at 127.0.0.1.
std::string fake_agents_json(std::uint16_t port, bool tls, const std::string& fingerprint,
                             const std::string& name = "Fake") {
    // Every value goes in as it is, without escaping. A caller can therefore put JSON escapes in
    // `name`, and they reach the file as escapes.
    return "{\"agents\":[{\"serverId\":\"00112233445566ff\",\"name\":\"" + name +
           "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"tls\":" + (tls ? "true" : "false") +
           ",\"fingerprint\":\"" + fingerprint + "\",\"token\":\"" + std::string(64, '1') +
           "\",\"address\":\"127.0.0.1\"}]}\n";
}

// A peer of fake_peer.py and where it listens.
struct FakePeer {
    // Must be kept for as long as the peer is to hold its connections.
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    // Stays empty when the peer prints only its port.
    std::string fingerprint;
};

// Reads "listening PORT [FINGERPRINT]" from the peer: 10 characters are cut off and the rest is
// split at spaces. Having the line also means that the port is open, so a command can be started
// right away.
FakePeer fake_peer(const std::string& mode, const fs::path& folder) {
    FakePeer peer{std::make_unique<Process>(std::vector<std::string>{kPython, kFakePeer, mode, folder.string()},
                                            Process::Environment{}),
                  0, ""};
    const auto line = peer.process->line_with(0, "listening ");
    EXPECT_TRUE(line) << mode << " peer did not start";
    if (line) {
        std::istringstream words(line->substr(10));
        words >> peer.port >> peer.fingerprint;
    }
    return peer;
}

// A limit on each read alone would never end against a peer that sends a little now and then. The
// cases check that one deadline of 10 s covers the whole exchange, whether the peer stalls before,
// during or after the handshake.
TEST_F(CtlTest, EveryCommandEndsByItsDeadline) {
    struct Case {
        std::string mode;
        bool tls;
        std::vector<std::string> args;
    };
    // Each holds a connection open without ever answering, in its own way.
    const std::vector<Case> cases = {
        {"trickle", true, {"state"}},         // TLS bytes, one every half second
        {"ping", true, {"state"}},            // HTTP/2 PINGs every 5 s after a good handshake
        {"silent", true, {"volume", "+5"}},   // never a byte of TLS
        {"silent", false, {"state"}},         // plain HTTP/2, never an answer
        {"silent", true, {"watch"}},          // each connection attempt of watch
    };
    // Keeps each peer together with the command that talks to it, so that both live until the
    // results have been read.
    struct Running {
        FakePeer peer;
        std::unique_ptr<Process> ctl;
    };
    std::vector<Running> running;
    // Taken before the first peer starts, so the times below include starting all the peers.
    const auto started = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        Running run{fake_peer(c.mode, dir_.path()), nullptr};
        // A home of its own for each, with the peer as its only agent.
        const fs::path home = dir_ / ("home" + std::to_string(running.size()));
        fs::create_directories(home / "config" / "kestrimon");
        // A plain agent has no pin. A TLS peer that printed a fingerprint is pinned to it, so that
        // its handshake can succeed. For one that printed none, 64 times 'a' only makes the entry
        // complete, because no certificate ever arrives to be compared.
        const std::string pin = !c.tls ? "" : run.peer.fingerprint.empty() ? std::string(64, 'a') : run.peer.fingerprint;
        kestrimon::testkit::write_file(home / "config" / "kestrimon" / "agents.json",
                                              fake_agents_json(run.peer.port, c.tls, pin));
        std::vector<std::string> argv = {kCtl};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run.ctl = std::make_unique<Process>(
            argv, Process::Environment{{"XDG_CONFIG_HOME", (home / "config").string()},
                                                     {"HOME", home.string()}});
        // Starts all five before waiting for any, so their deadlines overlap and the test takes
        // about 10 s and not 50.
        running.push_back(std::move(run));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string line =
            "kestrimon-ctl: no answer from \"Fake\" at 127.0.0.1:" + std::to_string(running[i].peer.port) + " in 10 s";
        // watch never ends by itself here, so the line it prints after a failed attempt is checked
        // in place of a status. The full comparison also shows that it will try again after 1 s.
        if (cases[i].args[0] == "watch") {
            // It says so, and tries again.
            const auto said = running[i].ctl->line_with(1, "no answer", 20s);
            ASSERT_TRUE(said) << cases[i].mode;
            EXPECT_EQ(*said, line + "; connecting again in 1 s");
            continue;
        }
        // The 20 s only keep a hanging command from blocking the test. The real limit is the 14 s
        // below: the deadline of 10 s and 4 s for starting everything.
        const int status = running[i].ctl->wait(20s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(status, 1) << cases[i].mode;
        EXPECT_EQ(running[i].ctl->rest(1), line + "\n") << cases[i].mode;
        EXPECT_EQ(running[i].ctl->rest(0), "") << cases[i].mode;
        // All were started together: each ended at its deadline, not at a
        // later one of some read.
        EXPECT_LT(took, 14s) << cases[i].mode;
    }
}

// Records every request an administration socket of fake_admin.py gets.
std::unique_ptr<Process> fake_admin(const fs::path& socket, const std::string& mode) {
    // `mode` picks how the script answers. Waiting for "listening" makes sure that the socket
    // exists before a command looks for it.
    auto server = std::make_unique<Process>(std::vector<std::string>{kPython, kFakeAdmin, socket.string(), mode},
                                            Process::Environment{});
    EXPECT_TRUE(server->line_with(0, "listening"));
    return server;
}

// In both halves the agent does answer, but with bad news. That must show in the exit status and
// on standard error, and not pass for a success.
TEST_F(CtlTest, ARevocationThatCouldNotBeSavedAndAReplacedOfferFail) {
    const fs::path folder = dir_ / "run" / "kestrimon";
    fs::create_directory(folder);
    // The folder must be 0700 and belong to this user, or kestrimon-ctl would refuse it before
    // asking anything.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    {
        // The scope ends this server before the next one takes the same socket path.
        auto agent = fake_admin(folder / "00112233445566ff.sock", "unsaved");
        const Ran revoked = ctl({"revoke", "a1b2c3d4e5f60718"});
        // The device is cut off for now but would be paired again after a restart. The status is
        // therefore 1, and standard output has no "revoked" line that a script could rely on.
        EXPECT_EQ(revoked.status, 1);
        EXPECT_EQ(revoked.out, "");
        EXPECT_EQ(revoked.err,
                  "kestrimon-ctl: revoked until the agent restarts: the store could not be saved (cannot save: No space "
                  "left on device); it will be saved as soon as it can\n");
        // Proves that the request was sent, so the failure comes from the reply and not from an
        // earlier check.
        EXPECT_TRUE(agent->line_with(0, "request revoke"));
    }
    {
        auto agent = fake_admin(folder / "00112233445566ff.sock", "replaced");
        const Ran offer = ctl({"pair-code"});
        EXPECT_EQ(offer.status, 1);
        // The offer was valid at first, so its link was printed; the replacement came while the
        // command waited.
        EXPECT_THAT(offer.out, HasSubstr("pair link kestrimon://pair?"));
        EXPECT_THAT(offer.err, ::testing::EndsWith("kestrimon-ctl: pairing offer replaced by a newer one\n"));
    }
}

// A user made for one test and removed after it.
class ThrowawayUser {
public:
    // The process id in the name keeps runs at the same time apart. When useradd fails, uid_ stays
    // empty, and the test must check uid() before using it.
    ThrowawayUser() : name_("kctl" + std::to_string(getpid())) {
        const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_;
        if (std::system(add.c_str()) != 0) return;
        if (const passwd* entry = getpwnam(name_.c_str()); entry != nullptr) uid_ = entry->pw_uid;
    }
    ~ThrowawayUser() {
        // Nothing to do when it fails; the name is unique to this run.
        if (uid_ && std::system(("userdel " + name_).c_str()) != 0) return;
    }
    const std::string& name() const { return name_; }
    std::optional<uid_t> uid() const { return uid_; }

private:
    std::string name_;
    std::optional<uid_t> uid_;
};

// Goes through the checks of kestrimon-ctl one at a time, with a fake agent run by root: the owner
// of the folder, then its mode, then the user who serves the socket. Each stage repairs what
// stopped the one before, so the next check is the one that refuses.
TEST_F(CtlTest, AdministrationTrustsOnlyAFolderAndAPeerOfThisUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Declared before the folder and the fake agent, so it is destroyed after them: the server
    // stops, the folder goes, and the user is removed last.
    ThrowawayUser user;
    ASSERT_TRUE(user.uid()) << "useradd failed";
    const std::string uid = std::to_string(*user.uid());
    // XDG_RUNTIME_DIR unset: the folder is /tmp/kestrimon-{uid}, made here
    // by root before the user could, with a fake agent inside.
    const fs::path folder = "/tmp/kestrimon-" + uid;
    // An earlier run may have left a folder for the same uid. create_directory returns false for
    // one that exists, which would fail the line below.
    fs::remove_all(folder);
    ASSERT_TRUE(fs::create_directory(folder));
    // Removes the folder from /tmp even when an ASSERT leaves the test early.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { fs::remove_all(folder); }
    } cleanup{folder};
    // Mode 0711: the user can pass through to the socket, and the second stage needs exactly this
    // mode for its message.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    auto fake = fake_admin(folder / "00112233445566ff.sock", "agent");
    // Runs kestrimon-ctl as the new user. env -u takes XDG_RUNTIME_DIR away, which makes it fall
    // back to the folder in /tmp.
    const auto as_user = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user.name(), "--", "/usr/bin/env", "-u",
                                         "XDG_RUNTIME_DIR", kCtl};
        argv.insert(argv.end(), args.begin(), args.end());
        Process process(argv, {{"HOME", "/nonexistent"}});
        const int status = process.wait();
        return Ran{status, process.rest(0), process.rest(1)};
    };
    // All of these go through the administration folder, so each must stop at the same checks.
    const std::vector<std::vector<std::string>> commands = {{"devices"}, {"revoke", "a1b2c3d4e5f60718"}, {"pair-code"}};

    const std::string foreign = "kestrimon-ctl: refusing to use the agent's administration folder " + folder.string() +
                                ": it belongs to uid 0, not to you (uid " + uid +
                                "); remove it, or set XDG_RUNTIME_DIR to a folder of yours\n";
    for (const auto& args : commands) {
        const Ran ran = as_user(args);
        EXPECT_EQ(ran.status, 1) << args[0];
        EXPECT_EQ(ran.err, foreign) << args[0];
        EXPECT_EQ(ran.out, "") << args[0];
    }

    // The user's folder, but open to others: anyone could have put the socket there.
    ASSERT_EQ(chown(folder.c_str(), *user.uid(), static_cast<gid_t>(-1)), 0);
    const Ran open = as_user({"devices"});
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.err, "kestrimon-ctl: refusing to use the agent's administration folder " + folder.string() +
                            ": its mode is 0711, not 0700, so others may put sockets there; chmod 700 " +
                            folder.string() + " and restart the agent\n");

    // The user's folder, closed; the socket in it is served by root.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& args : commands) {
        const Ran ran = as_user(args);
        EXPECT_EQ(ran.status, 1) << args[0];
        EXPECT_EQ(ran.err, "kestrimon-ctl: refusing to use " + (folder / "00112233445566ff.sock").string() +
                               ": it is served by uid 0, not by you (uid " + uid + ")\n")
            << args[0];
        EXPECT_EQ(ran.out, "") << args[0];
    }
    // Nothing was ever asked of the fake agent.
    EXPECT_FALSE(fake->line_with(0, "request", 200ms));
}

// Announces a service through the loopback avahi-daemon until dropped.
std::unique_ptr<Process> publish(const std::string& name, std::uint16_t port, const std::vector<std::string>& txt) {
    // It says when the name is established, on one stream or the other
    // depending on the version: both are read as one, line by line.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/stdbuf", "-oL",
                                     "/usr/bin/avahi-publish", "-s", name, "_kestrimon._tcp", std::to_string(port)};
    // The shell merges the two streams and is then replaced through exec, so dropping the Process
    // ends avahi-publish itself. stdbuf makes it write line by line; into a pipe its output would
    // otherwise be held back. Each TXT entry is an argument of its own, in the form key=value.
    argv.insert(argv.end(), txt.begin(), txt.end());
    auto process = std::make_unique<Process>(argv, Process::Environment{});
    // Commands that search DNS-SD right after this call can count on the record being there.
    EXPECT_TRUE(process->line_with(0, "Established under name")) << process->rest(0) << process->rest(1);
    return process;
}

// Anyone on the network can announce a server id. A record may lead kestrimon-ctl to an address,
// but the certificate there decides whether the address is stored and the token sent.
TEST_F(CtlTest, ASpoofedRecordIsNotSavedAndGetsNoToken) {
    const std::uint16_t port = free_port();
    std::string id;
    std::string fp;
    {
        // The scope ends the agent, so nothing answers at the stored address and the search
        // through DNS-SD begins.
        auto agent = start_agent("identity.json", port, true);
        {
            const Ran paired = ctl({"pair", agent.link});
            ASSERT_EQ(paired.status, 0) << paired.err;
        }
        id = agent.link.substr(agent.link.find("&id=") + 4, 16);
        fp = agent.link.substr(agent.link.find("&fp=") + 4, 16);
    }
    const std::string stored = read_file(agents_file());
    // While the agent is down, another TLS listener is announced with its
    // server id.
    const std::uint16_t other_port = free_port();
    auto other = start_agent("other.json", other_port, true, false);
    // Copies both the id and the 16 digits of the fingerprint, so the record looks right in every
    // field. Only the certificate in the handshake shows the difference.
    auto spoof = publish("Spoof " + std::to_string(getpid()), other_port, {"id=" + id, "proto=1", "tls=1", "fp=" + fp});
    const Ran state = ctl({"state"});
    EXPECT_EQ(state.status, 1);
    EXPECT_THAT(state.err, HasSubstr(":" + std::to_string(other_port) +
                                     " presents a certificate that does not match the one paired with; refusing"));
    // The whole file is compared, so neither the port nor anything else from the record may have
    // been kept.
    EXPECT_EQ(read_file(agents_file()), stored);
    // watch keeps trying, and finds the agent where it was when it is back.
    auto watch = ctl_background({"watch"});
    EXPECT_TRUE(watch->line_with(1, "does not match the one paired with; refusing (found through DNS-SD); connecting again"));
    EXPECT_EQ(read_file(agents_file()), stored);
    // Back on its old port, so watch has to keep trying the stored address too. The file needs no
    // change, which the last line checks.
    auto back = start_agent("identity.json", port, true, false);
    EXPECT_TRUE(watch->line_with(0, "MacBook Pro Speakers \u2013 50%", 40s));
    EXPECT_EQ(read_file(agents_file()), stored);
}

// Without TLS there is no certificate to tell the agent from another program that uses its id.
// kestrimon-ctl therefore only reports the announced address and leaves it to the user to pair
// again.
TEST_F(CtlTest, APlainAgentIsNotFollowedToAnAddressDnsSdNames) {
    const std::uint16_t port = free_port();
    std::string id;
    {
        auto agent = start_agent("identity.json", port, false);
        {
            const Ran paired = ctl({"pair", agent.link});
            ASSERT_EQ(paired.status, 0) << paired.err;
        }
        id = agent.link.substr(agent.link.find("&id=") + 4, 16);
    }
    const std::string stored = read_file(agents_file());
    // Listens where the record points and prints "received" when it is sent something.
    auto recorder = fake_peer("record", dir_.path());
    auto spoof = publish("Spoof " + std::to_string(getpid()), recorder.port, {"id=" + id, "proto=1", "tls=0"});
    const std::string moved = "is no longer at ";
    const Ran state = ctl({"state"});
    EXPECT_EQ(state.status, 1);
    EXPECT_THAT(state.err, HasSubstr(moved));
    EXPECT_THAT(state.err, HasSubstr("127.0.0.1:" + std::to_string(recorder.port)));
    EXPECT_THAT(state.err, ::testing::EndsWith(
                               "but an agent run with --plain cannot prove who it is there, so its token is not sent; if "
                               "it moved, pair again: kestrimon-ctl pair-code on its computer, then kestrimon-ctl pair "
                               "LINK here\n"));
    // watch connects again and again, so it has to hold back on each attempt just as the single
    // command does.
    auto watch = ctl_background({"watch"});
    EXPECT_TRUE(watch->line_with(1, moved));
    // Checked last, after both commands have learned the address, with half a second for anything
    // sent late.
    EXPECT_FALSE(recorder.process->line_with(0, "received", 500ms)) << "the spoof was sent something";
    EXPECT_EQ(read_file(agents_file()), stored);
}

// Two processes write agents.json here: watch, when the agent it follows moves, and pair. Neither
// may undo what the other has stored.
TEST_F(CtlTest, WatchFollowingAMoveKeepsAnAgentPairedMeanwhile) {
    const std::uint16_t first_port = free_port();
    auto first = start_agent("first.json", first_port, true);
    {
        const Ran paired = ctl({"pair", first.link});
        ASSERT_EQ(paired.status, 0) << paired.err;
    }
    auto watch = ctl_background({"watch"});
    // From here on watch runs with what it knew when the file held only the first agent.
    ASSERT_TRUE(watch->line_with(0, "outputs:"));
    // Another agent is paired while watch runs.
    auto second = start_agent("second.json", free_port(), true);
    {
        const Ran paired = ctl({"pair", second.link});
        ASSERT_EQ(paired.status, 0) << paired.err;
    }
    // The first moves: watch finds it through DNS-SD and keeps its new port.
    first.process.reset();
    const std::uint16_t moved_port = free_port();
    auto moved = start_agent("first.json", moved_port, true, false);
    EXPECT_TRUE(watch->line_with(0, "MacBook Pro Speakers \u2013 50%", 40s));
    const std::string stored = read_file(agents_file());
    EXPECT_THAT(stored, HasSubstr("\"port\": " + std::to_string(moved_port)));
    // Writing back the list that watch started with would lose the second agent. The new port has
    // to go into the file as it is now.
    EXPECT_THAT(stored, HasSubstr(second.link.substr(second.link.find("&id=") + 4, 16)));
    const Ran agents = ctl({"agents"});
    // Two agents are stored; an entry added for the moved one, where the old one should be
    // updated, would show as another line.
    EXPECT_EQ(std::count(agents.out.begin(), agents.out.end(), '\n'), 3) << agents.out;
}

// Names reach the terminal from four sources: DNS-SD records, agents.json, failure lines and the
// administration socket. Text for people must have the control characters replaced, while JSON
// keeps the exact name in escaped form.
TEST_F(CtlTest, NamesFromTheNetworkArePrintedCleaned) {
    // ESC [2J clears a terminal, and ESC ]0; up to BEL sets its window title. The process id makes
    // the name unique on the network.
    const std::string evil = "Evil\x1b[2J\x1b]0;pwned\x07 " + std::to_string(getpid());
    // Nothing has to listen on port 9, because discover is expected to show the record itself.
    auto spoof = publish(evil, 9, {"id=00112233445566ee", "proto=1", "tls=0"});
    const Ran human = ctl({"discover", "--timeout", "5"});
    EXPECT_EQ(human.status, 0) << human.err;
    // Each control character becomes one U+FFFD, and the printable rest of the sequence stays
    // visible but without effect.
    EXPECT_THAT(human.out, HasSubstr("Evil" + kR + "[2J" + kR + "]0;pwned" + kR + " " + std::to_string(getpid())));
    EXPECT_EQ(human.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(human.out.find('\x07'), std::string::npos);
    const Ran json = ctl({"discover", "--json", "--timeout", "5"});
    EXPECT_THAT(json.out, HasSubstr("\"name\":\"Evil\\u001b[2J\\u001b]0;pwned\\u0007 " + std::to_string(getpid())));

    // Names in agents.json came from the network too.
    fs::create_directories(agents_file().parent_path());
    // The doubled backslashes write JSON escapes into the file, which turn into control characters
    // when it is read. U+202E, which reverses the direction of the text after it, goes in as it is
    // and has to be replaced as well.
    kestrimon::testkit::write_file(agents_file(),
                                          fake_agents_json(1, false, "", "\u202eexe.dab\\u001b]0;x\\u0007"));
    const Ran agents = ctl({"agents"});
    EXPECT_THAT(agents.out, HasSubstr(kR + "exe.dab" + kR + "]0;x" + kR));
    EXPECT_EQ(agents.out.find('\x1b'), std::string::npos);
    const Ran exact = ctl({"agents", "--json"});
    // JSON has to escape control characters, but U+202E may stand unescaped, so it comes out as it
    // went in.
    EXPECT_THAT(exact.out, HasSubstr("\"name\":\"\u202eexe.dab\\u001b]0;x\\u0007\""));
    // And in failure lines.
    const Ran failed = ctl({"state"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, StartsWith("kestrimon-ctl: cannot reach \"" + kR + "exe.dab" + kR + "]0;x" + kR + "\""));

    // A device name from the administration socket.
    const fs::path folder = dir_ / "run" / "kestrimon";
    fs::create_directory(folder);
    // Without exactly 0700 the folder would be refused, and no device name would ever be printed.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    auto agent = fake_admin(folder / "00112233445566ff.sock", "agent");
    const Ran devices = ctl({"devices"});
    EXPECT_EQ(devices.status, 0) << devices.err;
    // The device's name holds a colour sequence, ESC [31m, of which only the ESC is replaced.
    EXPECT_THAT(devices.out, HasSubstr("Anna's " + kR + "[31mphone"));
    EXPECT_EQ(devices.out.find('\x1b'), std::string::npos);
}

}  // namespace
