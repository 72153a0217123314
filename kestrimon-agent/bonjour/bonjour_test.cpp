// The advertisement against a real avahi-daemon on the loopback interface
// (scripts/services.sh start). The registrations run in bonjour_probe, a
// process of their own, so that what reaches standard error can be checked
// line by line and the D-Bus address can differ from ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bonjour/bonjour.hpp"
#include "kestrimon/testkit/files.hpp"

extern char** environ;

namespace bonjour = kestrimon::bonjour;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

const bonjour::TxtEntries start_up_entries = {
    {"id", "0123456789abcdef"}, {"proto", "1"}, {"tls", "1"}, {"fp", "9f86d081884c7d65"}};

// Tests that need the loopback avahi-daemon.
class BonjourService : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("KESTRIMON_AVAHI") == nullptr) {
            GTEST_FAIL() << "KESTRIMON_AVAHI is not set: run scripts/services.sh start and source "
                            "/tmp/kestrimon-services/env (avahi-daemon on lo) before these tests";
        }
    }
};

// A name no other test run on this machine uses.
std::string unique_name(const std::string& what) {
    static int counter = 0;
    return "kestrimon " + what + " " + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

using kestrimon::testkit::TempDir;

// A child process with pipes on its standard input, output and error.
class Child {
public:
    struct Ended {
        int status;
        std::string out, err;
    };

    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
        std::vector<char*> envp, args;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy) args.push_back(a.data());
        args.push_back(nullptr);

        const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(spawned));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {in_, out_, err_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    pid_t pid() const { return pid_; }

    // The next line on standard error, without its line feed; nothing if
    // none comes within `timeout` or the stream ends first.
    std::optional<std::string> err_line(std::chrono::milliseconds timeout = 10s) { return line(err_, err_buffer_, timeout); }
    std::optional<std::string> out_line(std::chrono::milliseconds timeout = 10s) { return line(out_, out_buffer_, timeout); }

    void signal(int number) const { ::kill(pid_, number); }

    // Whether standard output has reached its end.
    bool out_ended() const { return out_ended_; }

    // Closes standard input and collects the rest of the output and the exit status.
    Ended finish() {
        ::close(std::exchange(in_, -1));
        Ended ended{};
        ended.out = std::move(out_buffer_) + drain(out_);
        ended.err = std::move(err_buffer_) + drain(err_);
        ::waitpid(std::exchange(pid_, -1), &ended.status, 0);
        return ended;
    }

private:
    static std::string drain(int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    std::optional<std::string> line(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer.find('\n'); end != std::string::npos) {
                std::string text = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                (fd == out_ ? out_ended_ : err_ended_) = true;
                return std::nullopt;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buffer_, err_buffer_;
    bool out_ended_ = false, err_ended_ = false;
};

std::vector<std::string> probe_args(std::uint16_t port, const std::string& name, const bonjour::TxtEntries& entries) {
    std::vector<std::string> args{BONJOUR_PROBE, std::to_string(port), name};
    for (const auto& [key, value] : entries) args.push_back(key + "=" + value);
    return args;
}

// The names of a process's threads.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

std::string registered_line(const std::string& name) {
    return "bonjour: registered \"" + name + "\" (_kestrimon._tcp)";
}

// avahi-browse's escapes: \DDD (decimal) and a backslash before a character.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3))));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// The fields of a line of avahi-browse -p; the TXT field, the last, may hold ';'.
std::vector<std::string> browse_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t semicolon; fields.size() < 9 && (semicolon = line.find(';', from)) != std::string::npos;
         from = semicolon + 1) {
        fields.push_back(line.substr(from, semicolon - from));
    }
    fields.push_back(line.substr(from));
    return fields;
}

struct Browsed {
    std::string host;
    std::string address;
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // as avahi-browse prints them
    std::set<std::string> protocols;  // "IPv4", "IPv6": where it was resolved
};

// The _kestrimon._tcp services the daemon knows of, after resolving, by name.
// avahi-browse -t can hang when a service goes away while it resolves it
// (other tests come and go), so a run that does not end is tried again.
std::map<std::string, Browsed> browse(const std::map<std::string, std::string>& env = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Child child({"avahi-browse", "-rpt", "_kestrimon._tcp"}, env);
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (const auto line = child.out_line(std::max(
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), 0ms))) {
            lines.push_back(*line);
        }
        if (!child.out_ended()) continue;

        std::map<std::string, Browsed> found;
        for (const auto& line : lines) {
            const auto fields = browse_fields(line);
            if (fields.size() < 4) continue;
            const std::string name = unescape(fields[3]);
            if (fields[0] == "-") found.erase(name);
            if (fields[0] != "=" || fields.size() < 10) continue;
            Browsed service{fields[6], fields[7], static_cast<std::uint16_t>(std::stoi(fields[8])), {}, {}};
            if (const auto earlier = found.find(name); earlier != found.end()) service.protocols = earlier->second.protocols;
            service.protocols.insert(fields[2]);
            const std::string& txt = fields[9];
            for (std::size_t open = txt.find('"'); open != std::string::npos;) {
                const std::size_t close = txt.find('"', open + 1);
                service.txt.push_back(txt.substr(open + 1, close - open - 1));
                open = txt.find('"', close + 1);
            }
            found[name] = service;
        }
        return found;
    }
    ADD_FAILURE() << "avahi-browse -rpt did not finish";
    return {};
}

// avahi-browse following the service type, reporting each service as it
// appears ('+') and is withdrawn ('-').
class Browser {
public:
    Browser() : child_({"avahi-browse", "-p", "_kestrimon._tcp"}) {}

    // Whether the line with `sign` for `name` has come, or comes within `timeout`.
    bool saw(char sign, const std::string& name, std::chrono::milliseconds timeout = 10s) {
        const std::pair<char, std::string> wanted{sign, name};
        if (std::find(seen_.begin(), seen_.end(), wanted) != seen_.end()) return true;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = child_.out_line(std::max(left, 0ms));
            if (!line) return false;
            const auto fields = browse_fields(*line);
            if (fields.size() < 4 || fields[0].size() != 1) continue;
            seen_.emplace_back(fields[0][0], unescape(fields[3]));
            if (seen_.back() == wanted) return true;
        }
    }

private:
    Child child_;
    std::vector<std::pair<char, std::string>> seen_;
};

// The TXT rdata of an instance as the daemon answers a unicast DNS query on
// 127.0.0.1:5353: the bytes on the wire, in their order.
std::optional<std::vector<std::uint8_t>> query_txt(const std::string& instance) {
    std::vector<std::uint8_t> query = {0x4b, 0x41, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& label : {instance, std::string("_kestrimon"), std::string("_tcp"), std::string("local")}) {
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0, 0, 16, 0, 1});  // root, type TXT, class IN

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in daemon{};
    daemon.sin_family = AF_INET;
    daemon.sin_port = htons(5353);
    daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&daemon), sizeof daemon);
    pollfd p{fd, POLLIN, 0};
    std::vector<std::uint8_t> reply(9000);
    const ssize_t n = ::poll(&p, 1, 3000) == 1 ? ::recv(fd, reply.data(), reply.size(), 0) : -1;
    ::close(fd);
    if (n < 12) return std::nullopt;
    reply.resize(static_cast<std::size_t>(n));
    if (reply[0] != 0x4b || reply[1] != 0x41 || (reply[6] << 8 | reply[7]) == 0) return std::nullopt;

    std::size_t at = 12;
    const auto skip_name = [&] {
        while (at < reply.size()) {
            const std::uint8_t length = reply[at];
            if (length == 0) return ++at, void();
            if ((length & 0xc0) == 0xc0) return at += 2, void();
            at += 1 + length;
        }
    };
    skip_name();
    at += 4;  // question type and class
    skip_name();
    if (at + 10 > reply.size()) return std::nullopt;
    const std::size_t length = std::size_t{reply[at + 8]} << 8 | reply[at + 9];
    at += 10;
    if (at + length > reply.size()) return std::nullopt;
    return std::vector<std::uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                     reply.begin() + static_cast<std::ptrdiff_t>(at + length));
}

TEST_F(BonjourService, AdvertisedWithPortAndTxtUntilDropped) {
    const std::string name = unique_name("advert");
    Browser browser;
    Child probe(probe_args(47931, name, start_up_entries));
    ASSERT_EQ(probe.err_line(), registered_line(name));
    ASSERT_TRUE(browser.saw('+', name));
    EXPECT_THAT(thread_names(probe.pid()), ::testing::Contains("bonjour"));

    const auto services = browse();
    ASSERT_TRUE(services.contains(name));
    const Browsed& service = services.at(name);
    EXPECT_EQ(service.port, 47931);
    EXPECT_EQ(service.address, "127.0.0.1");
    // Only where the server listens: IPv4.
    EXPECT_THAT(service.protocols, ElementsAre("IPv4"));
    // avahi-browse lists TXT strings last to first; the wire order is checked below.
    EXPECT_THAT(service.txt, ElementsAre("fp=9f86d081884c7d65", "tls=1", "proto=1", "id=0123456789abcdef"));
    EXPECT_EQ(query_txt(name), bonjour::txt_record(start_up_entries));

    const auto ended = probe.finish();
    ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
    EXPECT_THAT(ended.err, IsEmpty());  // nothing else on standard error
    ASSERT_THAT(ended.out, MatchesRegex("dropped [0-9]+\n"));
    EXPECT_LT(std::stoi(ended.out.substr(8)), 2000);
    EXPECT_TRUE(browser.saw('-', name));
}

TEST_F(BonjourService, PlainServerAdvertisesTlsZero) {
    const std::string name = unique_name("plain");
    const bonjour::TxtEntries entries = {{"id", "fedcba9876543210"}, {"proto", "1"}, {"tls", "0"}, {"fp", ""}};
    Child probe(probe_args(47932, name, entries));
    ASSERT_EQ(probe.err_line(), registered_line(name));
    EXPECT_EQ(query_txt(name), bonjour::txt_record(entries));
}

TEST_F(BonjourService, DefaultNameIsTheDaemonsHostName) {
    Child probe(probe_args(47933, "-", start_up_entries));
    const auto line = probe.err_line();
    ASSERT_TRUE(line.has_value());
    ASSERT_THAT(*line, MatchesRegex("bonjour: registered \".+\" \\(_kestrimon._tcp\\)"));
    const std::string name = line->substr(21, line->size() - 21 - 19);

    const auto services = browse();
    ASSERT_TRUE(services.contains(name)) << name;
    const std::string host = services.at(name).host;
    ASSERT_TRUE(host.ends_with(".local")) << host;
    const std::string label = host.substr(0, host.size() - 6);
    // Another test may hold the plain host name; then ours is "{host} #n".
    EXPECT_TRUE(name == label || name.starts_with(label + " #")) << name << " on " << host;
}

TEST_F(BonjourService, TakenNameIsReplacedByTheNextFreeOne) {
    const std::string name = unique_name("twin");
    Child first(probe_args(47934, name, start_up_entries));
    ASSERT_EQ(first.err_line(), registered_line(name));
    Child second(probe_args(47935, name, start_up_entries));
    ASSERT_EQ(second.err_line(), registered_line(name + " #2"));

    const auto services = browse();
    ASSERT_TRUE(services.contains(name));
    ASSERT_TRUE(services.contains(name + " #2"));
    EXPECT_EQ(services.at(name).port, 47934);
    EXPECT_EQ(services.at(name + " #2").port, 47935);
}

TEST_F(BonjourService, MovedRegistrationsEachWithdrawOnce) {
    const std::string kept_name = unique_name("kept");
    const std::string replaced_name = unique_name("replaced");
    auto kept = bonjour::register_service(47936, start_up_entries, kept_name);
    auto replaced = bonjour::register_service(47937, start_up_entries, replaced_name);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(replaced) << replaced.error();

    bonjour::Registration holder = std::move(*kept);
    Browser browser;
    ASSERT_TRUE(browser.saw('+', kept_name));
    ASSERT_TRUE(browser.saw('+', replaced_name));
    // Both threads are now quiet in their waits.
    auto start = std::chrono::steady_clock::now();
    *replaced = std::move(holder);  // drops the second registration
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(browser.saw('-', replaced_name));

    start = std::chrono::steady_clock::now();
    { const auto dropped = std::move(*replaced); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(browser.saw('-', kept_name));
}

TEST(BonjourUnreachable, MissingDaemonIsSaidAtStartAndTheDropStillReturns) {
    // No system bus at all, and a bus on which no avahi-daemon runs.
    const TempDir dir;
    const std::string bus = "unix:path=" + (dir.path() / "bus").string();
    Child empty_bus({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + bus});
    ASSERT_TRUE(empty_bus.out_line().has_value()) << "private dbus-daemon did not start";

    for (const std::string& address : {"unix:path=" + (dir.path() / "missing").string(), bus}) {
        Child probe(probe_args(47938, unique_name("unreachable"), start_up_entries),
                    {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
        EXPECT_EQ(probe.err_line(), "bonjour: DNSServiceRegister failed: -65563") << address;
        EXPECT_EQ(probe.err_line(), bonjour::no_daemon_line) << address;
        const auto ended = probe.finish();
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << address;
        EXPECT_THAT(ended.err, IsEmpty()) << address;
        ASSERT_THAT(ended.out, MatchesRegex("dropped [0-9]+\n"));
        EXPECT_LT(std::stoi(ended.out.substr(8)), 2000) << address;
    }
}

// An avahi-daemon of the test's own, on its own D-Bus bus, in a network
// namespace with nothing but a loopback interface (a new one, or the one of
// `neighbour`), and in a mount namespace for its runtime directory; it can be
// stopped and started again, and its bus too, without touching the shared
// daemon.
class PrivateAvahi {
public:
    enum class Start { daemon, bus_only, nothing };

    explicit PrivateAvahi(const std::string& host_name, const PrivateAvahi* neighbour = nullptr,
                          Start start = Start::daemon)
        : host_name_(host_name), neighbour_(neighbour), bus_address_("unix:path=" + (dir_.path() / "bus").string()) {
        if (start != Start::nothing) start_bus();
        if (start == Start::daemon) start_daemon();
    }

    const std::string& bus_address() const { return bus_address_; }

    void start_bus() {
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                              "--address=" + bus_address_});
        if (!bus_->out_line()) throw std::runtime_error("private dbus-daemon did not start");
    }
    void stop_bus() {
        bus_->signal(SIGTERM);
        bus_->finish();
        bus_.reset();
        std::filesystem::remove(dir_.path() / "bus");
    }

    void start_daemon() {
        const auto config = dir_.path() / "avahi-daemon.conf";
        std::ofstream(config) << "[server]\nhost-name=" << host_name_
                              << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                 "[wide-area]\nenable-wide-area=no\n"
                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses="
                              // One address record per network namespace, so that services resolve.
                              << (neighbour_ == nullptr ? "yes" : "no") << "\n";
        const std::string run_daemon = "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                                       config.string() + " --no-drop-root --no-chroot --no-rlimits";
        std::vector<std::string> command;
        if (neighbour_ == nullptr) {
            command = {"unshare", "--net", "--mount", "sh", "-c", "ip link set lo up && " + run_daemon};
        } else {
            command = {"nsenter", "--net=/proc/" + std::to_string(neighbour_->daemon_->pid()) + "/ns/net",
                       "unshare", "--mount", "sh", "-c", run_daemon};
        }
        daemon_.emplace(command, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}});
        while (const auto line = daemon_->err_line()) {
            if (line->starts_with("Server startup complete.")) return;
        }
        throw std::runtime_error("private avahi-daemon did not start (needs root and unshare)");
    }
    // Stops the daemon and waits until it has gone.
    void stop() {
        daemon_->signal(SIGTERM);
        daemon_->finish();
        daemon_.reset();
    }

    // avahi-browse -rpt on this daemon: the services it knows of, by name.
    std::map<std::string, Browsed> browse() const { return ::browse({{"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}}); }

private:
    TempDir dir_;
    std::string host_name_;
    const PrivateAvahi* neighbour_;
    std::string bus_address_;
    std::optional<Child> bus_;
    std::optional<Child> daemon_;
};

TEST(BonjourPrivateDaemon, LostDaemonIsReportedAndTheDropStillReturns) {
    PrivateAvahi avahi("kestrimon-lost-test");
    const std::string name = unique_name("lost");
    Child probe(probe_args(47941, name, start_up_entries), {{"DBUS_SYSTEM_BUS_ADDRESS", avahi.bus_address()}});
    ASSERT_EQ(probe.err_line(), registered_line(name));

    avahi.stop();
    EXPECT_EQ(probe.err_line(), bonjour::no_daemon_line);
    const auto ended = probe.finish();
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
    EXPECT_THAT(ended.err, IsEmpty());
    EXPECT_THAT(ended.out, MatchesRegex("dropped [0-9]+\n"));
    EXPECT_LT(std::stoi(ended.out.substr(8)), 2000);
}

// avahi-daemon restarts on updates and network changes: each time it goes
// the loss is said once, and each time it comes back the service is
// registered again under its name, with its port and TXT record.
TEST(BonjourPrivateDaemon, RestartedDaemonGetsTheServiceBackEachTime) {
    PrivateAvahi avahi("kestrimon-restart-test");
    const std::string name = unique_name("restarted");
    Child probe(probe_args(47944, name, start_up_entries), {{"DBUS_SYSTEM_BUS_ADDRESS", avahi.bus_address()}});
    ASSERT_EQ(probe.err_line(), registered_line(name));

    for (int restart = 1; restart <= 2; ++restart) {
        avahi.stop();
        EXPECT_EQ(probe.err_line(), bonjour::no_daemon_line) << "restart " << restart;
        avahi.start_daemon();
        ASSERT_EQ(probe.err_line(), registered_line(name)) << "restart " << restart;
        const auto services = avahi.browse();
        ASSERT_TRUE(services.contains(name)) << "restart " << restart;
        EXPECT_EQ(services.at(name).port, 47944);
        EXPECT_THAT(services.at(name).txt, ElementsAre("fp=9f86d081884c7d65", "tls=1", "proto=1", "id=0123456789abcdef"));
    }
    const auto ended = probe.finish();
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
    EXPECT_THAT(ended.err, IsEmpty());
}

// Started before the daemon, or before the system bus itself: the start-up
// line and the hint, then the registration as soon as the daemon runs. The
// system bus going away is survived as well.
TEST(BonjourPrivateDaemon, LateDaemonOrBusIsWaitedFor) {
    struct Case {
        const char* what;
        PrivateAvahi::Start at_start;
    };
    for (const Case& c : {Case{"no daemon", PrivateAvahi::Start::bus_only},
                          Case{"no system bus", PrivateAvahi::Start::nothing}}) {
        PrivateAvahi avahi("kestrimon-late-test", nullptr, c.at_start);
        const std::string name = unique_name("late");
        Child probe(probe_args(47945, name, start_up_entries), {{"DBUS_SYSTEM_BUS_ADDRESS", avahi.bus_address()}});
        EXPECT_EQ(probe.err_line(), "bonjour: DNSServiceRegister failed: -65563") << c.what;
        EXPECT_EQ(probe.err_line(), bonjour::no_daemon_line) << c.what;
        EXPECT_EQ(probe.err_line(3s), std::nullopt) << c.what << ": said once, not at each retry";

        if (c.at_start == PrivateAvahi::Start::nothing) avahi.start_bus();
        avahi.start_daemon();
        ASSERT_EQ(probe.err_line(), registered_line(name)) << c.what;
        EXPECT_TRUE(avahi.browse().contains(name)) << c.what;

        if (c.at_start == PrivateAvahi::Start::nothing) {
            // The bus goes, and comes back with a daemon.
            avahi.stop();
            avahi.stop_bus();
            EXPECT_EQ(probe.err_line(), bonjour::no_daemon_line) << c.what;
            avahi.start_bus();
            avahi.start_daemon();
            ASSERT_EQ(probe.err_line(), registered_line(name)) << c.what;
        }
        const auto ended = probe.finish();
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << c.what << ": " << ended.err;
        EXPECT_THAT(ended.err, IsEmpty()) << c.what;
    }
}

TEST(BonjourPrivateDaemon, NameHeldByAnotherHostIsReplaced) {
    PrivateAvahi here("kestrimon-here");
    PrivateAvahi there("kestrimon-there", &here);
    const std::string name = unique_name("contested");
    Child other({"avahi-publish", "-s", name, "_kestrimon._tcp", "47942", "other=1"},
                {{"DBUS_SYSTEM_BUS_ADDRESS", there.bus_address()}});
    std::optional<std::string> published;
    while ((published = other.err_line()) && !published->starts_with("Established")) {
    }
    ASSERT_TRUE(published) << "avahi-publish did not establish " << name;

    Child probe(probe_args(47943, name, start_up_entries), {{"DBUS_SYSTEM_BUS_ADDRESS", here.bus_address()}});
    EXPECT_EQ(probe.err_line(), registered_line(name + " #2"));
}

}  // namespace
