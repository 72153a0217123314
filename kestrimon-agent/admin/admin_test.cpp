// The administration socket: its wire format, and the real socket served by
// the service for an agent on mock audio, with clients of this user and of
// another one.
#include "admin/admin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/test_support.hpp"

namespace kestrimon::admin {
namespace {

using namespace std::chrono_literals;
using agent::testing::Fixture;
using testkit::TempDir;

// Looks at the path itself rather than a link's target, and keeps the permission bits without the
// file type, so a socket's mode compares equal to 0600.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A blocking client of the socket, a line at a time.
class Client {
public:
    // A failed connection is recorded, not reported, so that a test can decide through connected()
    // what it means.
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Closes only the sending half: the service sees the end of the input while the test can still
    // read what it does next.
    void shutdown_writing() { ::shutdown(fd_, SHUT_WR); }

    // An ASSERT leaves only this function, so the test goes on after a failed write and meets it
    // again as a missing reply.
    void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }

    // The next line, or nothing at the end of the connection or after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        // Fixed once, so a line that arrives in several pieces still has one limit for all of
        // them.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looks in the buffer before the socket, as one read may have brought two lines and
            // the second would otherwise wait for data that never comes.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The check on `left` comes first because poll takes a negative time as no limit at
            // all.
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // Zero is the end of the connection and a negative count an error such as a reset; the
            // tests treat both as the end.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends one request and waits for one reply, so it suits requests answered at once, and the
    // first reply to a pairing offer. ASSERT cannot be used in a function that returns a value; a
    // failure is recorded and a stand-by reply returned.
    Reply ask(const Request& request) {
        send(request_line(request));
        const auto text = line();
        if (!text) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        auto reply = parse_reply(*text);
        EXPECT_TRUE(reply) << *text;
        return reply ? *reply : Reply(reply::Error{});
    }

    // Asks for a pairing offer: the offer, or nothing when the agent answers otherwise.
    std::optional<reply::PairCode> offer() {
        // Afterwards the connection belongs to the offer: the test may wait with line(), but
        // sending another request would end the offer.
        const Reply answer = ask({Request::Kind::PairCode, ""});
        if (const auto* offer = std::get_if<reply::PairCode>(&answer)) return *offer;
        return std::nullopt;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    // Bytes received but not yet returned, possibly a part of a line or several lines.
    std::string buffer_;
};

TEST(AdminWire, RequestsReadBackAsWritten) {
    // One request of each kind; only the revocation carries an id.
    const std::vector<Request> requests = {
        {Request::Kind::Info, ""},
        {Request::Kind::Devices, ""},
        {Request::Kind::Revoke, "a1b2c3d4e5f60718"},
        {Request::Kind::PairCode, ""},
        {Request::Kind::ShowWindow, ""},
    };
    for (const Request& request : requests) {
        std::string line = request_line(request);
        ASSERT_EQ(line.back(), '\n');
        // request_line ends with the newline that marks the end on the wire, while parse_request
        // takes the line without it, as the session passes it.
        line.pop_back();
        const auto read = parse_request(line);
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(*read, request) << line;
    }
    // Pins the exact bytes, with a quote inside the id to show that it is escaped and cannot end
    // the string early.
    EXPECT_EQ(request_line({Request::Kind::Revoke, "x\"y"}), "{\"request\":\"revoke\",\"id\":\"x\\\"y\"}\n");
}

TEST(AdminWire, BadRequestsSayWhatIsWrong) {
    struct Case {
        std::string line;
        std::string error_part;
    };
    // Covers an empty line, a wrong top-level type, missing, mistyped and unknown values, text
    // after the object, and a line of kMaxLine bytes, which is already refused.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value"},
        {"[]", "expected a JSON object"},
        {"{}", "missing field `request`"},
        {"{\"request\":1}", "invalid type: integer `1`"},
        {"{\"request\":\"reboot\"}", "unknown request `reboot`"},
        {"{\"request\":\"revoke\"}", "missing field `id`"},
        {"{\"request\":\"info\"} x", "trailing characters"},
        {"{\"request\":\"info\",\"request\":\"devices\"}", ""},  // the first one counts or it is refused; never a crash
        {std::string(kMaxLine, ' '), "line longer than"},
    };
    for (const Case& c : cases) {
        const auto read = parse_request(c.line);
        // An empty text marks a case whose result is left open; that parse_request returned at all
        // is the check.
        if (c.error_part.empty()) continue;
        ASSERT_FALSE(read) << c.line;
        // Only a part of the message is compared, so the position or wording around it may differ.
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.line << " -> " << read.error();
    }
}

// Each reply's line is pinned byte for byte: kestrimon-ctl and agents of
// other versions read these lines.
TEST(AdminWire, RepliesReadBackAsWritten) {
    // The name holds a letter outside ASCII, which goes out as it is, and quotes, which must be
    // escaped.
    const reply::Info info{"0123456789abcdef", "Stüdio \"A\"", "studio.local", 47801, true, std::string(64, 'f')};
    // The second time is 2^32 + 5, so a reader or writer that kept only 32 bits would turn it into
    // 5.
    const reply::Devices devices{{{"a1", "Anna's phone", 1765000000}, {"b2", "Jo", 4294967301ull}}};
    // The two revocations differ only in the saving error: when it is empty the field is left out
    // of the line.
    const reply::Revoked revoked{"a1", ""};
    const reply::Revoked unsaved{"a1", "No space left on device (os error 28)"};
    const reply::PairCode offer{"kestrimon://pair?v=1&host=h&port=1&id=i&code=c", 300};
    const reply::Paired paired{"c3", "Living room"};
    struct Case {
        Reply reply;
        std::string line;
    };
    const std::vector<Case> cases = {
        {info,
         "{\"type\":\"info\",\"serverId\":\"0123456789abcdef\",\"name\":\"Stüdio \\\"A\\\"\",\"host\":\"studio.local\","
         "\"port\":47801,\"tls\":true,\"fingerprint\":\"" +
             std::string(64, 'f') + "\"}"},
        {devices,
         "{\"type\":\"devices\",\"devices\":[{\"id\":\"a1\",\"name\":\"Anna's phone\",\"pairedAt\":1765000000},"
         "{\"id\":\"b2\",\"name\":\"Jo\",\"pairedAt\":4294967301}]}"},
        {revoked, "{\"type\":\"revoked\",\"id\":\"a1\"}"},
        {unsaved, "{\"type\":\"revoked\",\"id\":\"a1\",\"saveError\":\"No space left on device (os error 28)\"}"},
        {error_reply("no such device"), "{\"type\":\"error\",\"message\":\"no such device\"}"},
        {offer, "{\"type\":\"pairCode\",\"link\":\"kestrimon://pair?v=1&host=h&port=1&id=i&code=c\",\"expiresIn\":300}"},
        {paired, "{\"type\":\"paired\",\"id\":\"c3\",\"name\":\"Living room\"}"},
        {reply::Expired{}, "{\"type\":\"expired\"}"},
        {reply::Replaced{}, "{\"type\":\"replaced\"}"},
        {reply::Shown{}, "{\"type\":\"shown\"}"},
    };
    for (const Case& c : cases) {
        // Both directions are checked: the reply gives exactly this line, and the line gives back
        // an equal reply, so a field lost on either side shows up.
        std::string line = reply_line(c.reply);
        EXPECT_EQ(line, c.line + "\n");
        line.pop_back();
        const auto read = parse_reply(line);
        ASSERT_TRUE(read) << line << ": " << read.error();
        EXPECT_EQ(*read, c.reply) << line;
    }
    // An info reply without its other fields, a device that is not an object and an unknown type
    // are refused rather than filled with defaults.
    EXPECT_FALSE(parse_reply("{\"type\":\"info\",\"serverId\":\"x\"}"));
    EXPECT_FALSE(parse_reply("{\"type\":\"devices\",\"devices\":[1]}"));
    EXPECT_FALSE(parse_reply("{\"type\":\"restart\"}"));
}

// kestrimon-ctl shows these texts after "the agent's answer cannot be read: ".
TEST(AdminWire, BadRepliesSayWhatIsWrong) {
    // Unlike the request cases, these texts are compared whole, position included, since a user
    // gets to see them.
    struct Case {
        std::string line;
        std::string error;
    };
    // A missing field is placed where its object ends: the info line with only a serverId is 30
    // characters long, hence column 30. Port 65536 is one more than 16 bits can hold.
    const std::vector<Case> cases = {
        {"[]", "expected a JSON object"},
        {"{}", "missing field `type` at line 1 column 2"},
        {"{\"type\":\"restart\"}", "unknown reply `restart`"},
        {"{\"type\":\"info\",\"serverId\":\"x\"}", "missing field `name` at line 1 column 30"},
        {"{\"type\":\"info\",\"serverId\":\"x\",\"name\":\"n\",\"host\":\"h\",\"port\":65536,\"tls\":true,"
         "\"fingerprint\":\"f\"}",
         "port out of range"},
        // A later field that cannot be read is told before the port's range.
        {"{\"type\":\"info\",\"serverId\":\"x\",\"name\":\"n\",\"host\":\"h\",\"port\":65536,\"fingerprint\":\"f\"}",
         "missing field `tls` at line 1 column 83"},
        {"{\"type\":\"devices\",\"devices\":{}}", "invalid type: map, expected a sequence at line 1 column 30"},
        {"{\"type\":\"devices\",\"devices\":[1]}", "invalid type: integer `1`, expected a map at line 1 column 30"},
        {"{\"type\":\"devices\",\"devices\":[{\"id\":\"a1\",\"name\":\"n\"}]}",
         "missing field `pairedAt` at line 1 column 51"},
        {"{\"type\":\"revoked\",\"id\":\"a1\",\"saveError\":null}",
         "invalid type: null, expected a string at line 1 column 44"},
        {"{\"type\":\"error\"}", "missing field `message` at line 1 column 16"},
        {"{\"type\":\"pairCode\",\"link\":\"l\",\"expiresIn\":-1}",
         "invalid value: integer `-1`, expected u64 at line 1 column 44"},
        {"{\"type\":\"paired\",\"id\":\"c3\"}", "missing field `name` at line 1 column 27"},
        {std::string(kMaxLine, ' '), "line longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        const auto read = parse_reply(c.line);
        ASSERT_FALSE(read) << c.line;
        // Only the first 80 characters are shown on failure, which keeps the case of 65536 spaces
        // from flooding the output.
        EXPECT_EQ(read.error(), c.error) << c.line.substr(0, 80);
    }
}

// Runs a real service for one agent in a fresh folder. Members are destroyed in reverse order, so
// the service removes its socket and the agent goes before the folder that holds them.
class AdminService : public ::testing::Test {
protected:
    // Done here and not in a constructor, because ASSERT needs a function that returns nothing; a
    // failure here also keeps the test body from running.
    void SetUp() override {
        auto created = fixture_.create();
        ASSERT_TRUE(created) << created.error();
        agent_ = *created;
        auto started = Service::start(agent_, folder());
        ASSERT_TRUE(started) << started.error();
        service_ = std::move(*started);
    }
    // A folder that does not exist yet, so that Service::start has to create it.
    std::filesystem::path folder() const { return dir_ / "kestrimon"; }

    TempDir dir_;
    Fixture fixture_;
    std::shared_ptr<agent::Agent> agent_;
    std::unique_ptr<Service> service_;
};

TEST_F(AdminService, FolderAndSocketAreTheUsersAlone) {
    EXPECT_EQ(service_->path(), folder() / (agent_->registry().server_id() + ".sock"));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(service_->path()), 0600u);
    // Copied, because path() returns a reference into the service that is destroyed on the next
    // line.
    const auto path = service_->path();
    service_.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with the service";
}

TEST_F(AdminService, InfoDevicesAndRevoke) {
    Client client(service_->path());
    ASSERT_TRUE(client.connected());
    // Kept in a named variable, since get_if returns a pointer into it; the same holds for the
    // other replies inspected this way.
    const Reply info_reply = client.ask({Request::Kind::Info, ""});
    const auto* info = std::get_if<reply::Info>(&info_reply);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->server_id, agent_->registry().server_id());
    EXPECT_EQ(info->name, "Studio");
    EXPECT_EQ(info->port, 47801);
    EXPECT_TRUE(info->tls);
    EXPECT_EQ(info->fingerprint, agent_->registry().fingerprint());

    // With nothing paired the answer is an empty list, not an error.
    EXPECT_EQ(client.ask({Request::Kind::Devices, ""}), Reply(reply::Devices{}));
    // Pairs directly through the agent, so that the client's connection stays free for further
    // requests.
    const auto offer = agent_->pairing().begin();
    ASSERT_TRUE(agent_->pairing().pair(offer.code, "Anna's phone"));
    const Reply listed_reply = client.ask({Request::Kind::Devices, ""});
    const auto* listed = std::get_if<reply::Devices>(&listed_reply);
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->devices.size(), 1u);
    EXPECT_EQ(listed->devices[0].name, "Anna's phone");
    // A lower bound in Unix seconds: zero or a count of seconds since the machine started would
    // fail it.
    EXPECT_GT(listed->devices[0].paired_at, 1700000000u);

    // Subscribed after the pairing, so the events drained below come from the revocations alone.
    auto events = agent_->subscribe();
    EXPECT_EQ(client.ask({Request::Kind::Revoke, "ffffffffffffffff"}),
              error_reply("no paired device has the id ffffffffffffffff"));
    const Reply revoked = client.ask({Request::Kind::Revoke, listed->devices[0].id});
    EXPECT_TRUE(std::holds_alternative<reply::Revoked>(revoked));
    EXPECT_TRUE(agent_->registry().devices().empty());
    // Exactly two events, so the refused id caused none. They can be drained without waiting
    // because the reply is sent only after revoke() has returned.
    EXPECT_EQ(agent::testing::drain(events),
              (std::vector<std::string>{"devicesChanged", "revoked " + listed->devices[0].id}));
}

TEST_F(AdminService, ABadLineIsAnsweredAndTheConnectionStays) {
    Client client(service_->path());
    // Not JSON, but a complete line, so the service knows where the next request begins and can
    // carry on.
    client.send("reboot please\n");
    // A missing line becomes an empty one, which does not parse, so the ASSERT reports it before
    // anything is dereferenced.
    const auto bad = parse_reply(client.line().value_or(""));
    ASSERT_TRUE(bad);
    const auto* error = std::get_if<reply::Error>(&*bad);
    ASSERT_NE(error, nullptr);
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves the rest open.
    EXPECT_EQ(error->message.rfind("bad request: expected value", 0), 0u) << error->message;
    EXPECT_TRUE(std::holds_alternative<reply::Devices>(client.ask({Request::Kind::Devices, ""})));

    // A line that never ends within the limit is refused and the connection closed.
    client.send(std::string(kMaxLine + 10, 'x'));
    const auto long_line = parse_reply(client.line().value_or(""));
    ASSERT_TRUE(long_line);
    const auto* refusal = std::get_if<reply::Error>(&*long_line);
    ASSERT_NE(refusal, nullptr);
    EXPECT_NE(refusal->message.find("longer than"), std::string::npos);
    // Nothing follows the refusal. The connection may end with a reset, as some of the bytes sent
    // were perhaps not read; line() returns nothing either way.
    EXPECT_FALSE(client.line(2s));
}

TEST_F(AdminService, PairCodeReportsThePhoneThatPaired) {
    Client client(service_->path());
    const auto offer = client.offer();
    ASSERT_TRUE(offer);
    // An offer lasts 300 s and the time left is rounded up, so 300 is expected; 299 allows for a
    // slow machine that takes over a second.
    EXPECT_GE(offer->expires_in, 299u);
    EXPECT_LE(offer->expires_in, 300u);
    const auto code_at = offer->link.find("&code=");
    ASSERT_NE(code_at, std::string::npos) << offer->link;
    // Skips the six characters of "&code=" and takes the 32 of the code.
    const std::string code = offer->link.substr(code_at + 6, 32);
    // Plays the phone on the test's own thread, so the event crosses to the admin thread. The
    // spaces around the name are gone in the reply below.
    ASSERT_TRUE(agent_->pairing().pair(code, "  Kitchen tablet "));
    const auto done = parse_reply(client.line().value_or(""));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, Reply(reply::Paired{agent_->registry().devices().at(0).id, "Kitchen tablet"}));
}

// Other events, more of them than the broadcast holds, neither end the
// offer nor reach the client; the pairing after them still does.
TEST_F(AdminService, AFloodOfOtherEventsLeavesTheOfferWaiting) {
    Client client(service_->path());
    const auto offer = client.offer();
    ASSERT_TRUE(offer);
    // The offer has been received, so offer_pairing has subscribed already and these events do
    // reach it. It may fall behind; a lag, like an unrelated event, only sends it round its loop
    // again.
    for (int i = 0; i < 1000; ++i) agent_->emit(agent::event::DevicesChanged{});
    // The short wait would catch a stray reply, and also a connection closed by mistake if the
    // pairing below then went unreported.
    EXPECT_FALSE(client.line(200ms)) << "nothing to tell yet";
    const std::string code = offer->link.substr(offer->link.find("&code=") + 6, 32);
    ASSERT_TRUE(agent_->pairing().pair(code, "Hall phone"));
    const auto done = parse_reply(client.line().value_or(""));
    ASSERT_TRUE(done);
    const auto* paired = std::get_if<reply::Paired>(&*done);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->name, "Hall phone");
}

TEST_F(AdminService, LeavingWithdrawsTheOffer) {
    Client client(service_->path());
    const auto offer = client.offer();
    ASSERT_TRUE(offer);
    const std::string code = offer->link.substr(offer->link.find("&code=") + 6, 32);
    // The client stops writing; the service withdraws the offer and only
    // then closes its side, which the client sees as the end.
    client.shutdown_writing();
    // The end of the input finishes the read in offer_pairing, which returns without a reply.
    // Waiting for the close also orders the test: the code has been withdrawn by the time it is
    // tried below.
    EXPECT_FALSE(client.line());
    EXPECT_FALSE(agent_->pairing().pair(code, "too late"));
    EXPECT_TRUE(agent_->registry().devices().empty());
}

// Gives an empty code when the link holds none, so a comparison or a pairing fails instead of the
// substring call throwing.
std::string code_of(const reply::PairCode& offer) {
    const auto at = offer.link.find("&code=");
    return at == std::string::npos ? std::string() : offer.link.substr(at + 6, 32);
}

// Two offers at once: the newer one wins, the first client is told and let
// go, and its leaving does not take the newer offer with it.
TEST_F(AdminService, ASecondOfferReplacesTheFirstWhichCannotWithdrawIt) {
    Client first(service_->path());
    const auto first_offer = first.offer();
    ASSERT_TRUE(first_offer);
    Client second(service_->path());
    // Making this offer is what runs the first one's callback, on the admin thread that serves
    // both clients.
    const auto second_offer = second.offer();
    ASSERT_TRUE(second_offer);
    EXPECT_NE(code_of(*first_offer), code_of(*second_offer));

    // Read as raw text, so the exact line is checked along with the kind of reply.
    EXPECT_EQ(first.line(), "{\"type\":\"replaced\"}");
    // Once this end is seen, the first offer's withdrawal has run, and the checks below would
    // notice if it had taken the second offer along.
    EXPECT_FALSE(first.line()) << "the first client's connection ends";
    first.shutdown_writing();
    // The second offer is still open once the first connection is gone.
    EXPECT_FALSE(agent_->pairing().pair(code_of(*first_offer), "old link"));
    // Withdrawal names the code it is for, so cancelling the first leaves this one open.
    ASSERT_TRUE(agent_->pairing().pair(code_of(*second_offer), "Newer phone"));
    const auto done = parse_reply(second.line().value_or(""));
    ASSERT_TRUE(done);
    const auto* paired = std::get_if<reply::Paired>(&*done);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->name, "Newer phone");

    // An offer made elsewhere (the pair window) replaces it the same way.
    Client third(service_->path());
    ASSERT_TRUE(third.offer());
    // Made on the test's thread while the third client waits on the admin thread, which is the
    // case the thread-safe channel in offer_pairing exists for.
    const agent::PairingCode window = agent_->pairing().begin();
    EXPECT_EQ(third.line(), "{\"type\":\"replaced\"}");
    EXPECT_FALSE(third.line());
    // Tried after the third connection has ended, so its withdrawal has already left this newer
    // code alone.
    EXPECT_TRUE(agent_->pairing().pair(window.code, "From the window"));
}

TEST_F(AdminService, ShowWindowOnlyWhenThereIsOne) {
    Client client(service_->path());
    auto events = agent_->subscribe();
    EXPECT_EQ(client.ask({Request::Kind::ShowWindow, ""}), error_reply("this agent runs without a window (--headless)"));
    // The refusal must come without the event, or a window could be asked for that is not there.
    EXPECT_EQ(agent::testing::drain(events), std::vector<std::string>{});

    // The service looks at this for each request, so a connection already open sees the change,
    // and sees it again when it is switched back.
    agent_->set_window_available(true);
    client.send(request_line({Request::Kind::ShowWindow, ""}));
    EXPECT_EQ(client.line(), "{\"type\":\"shown\"}");
    // The event is emitted before the reply is sent, so once the reply is here there is no need to
    // wait for it.
    EXPECT_EQ(agent::testing::drain(events), std::vector<std::string>{"showWindow"});
    agent_->set_window_available(false);
    EXPECT_TRUE(std::holds_alternative<reply::Error>(client.ask({Request::Kind::ShowWindow, ""})));
}

// A small tmpfs, filled up: the store really cannot be written. Needs root
// to mount; unmounted when the test ends.
class FullDisk {
public:
    // Mounting may fail without failing the test: mounted() tells, and the test skips itself.
    explicit FullDisk(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        // 64 KiB leaves room for the small store and is filled in a few writes; the quotes keep a
        // path with spaces in one piece.
        const std::string command = "mount -t tmpfs -o size=64k,mode=0700 tmpfs '" + folder_.string() + "' 2>&1";
        // The user is checked first, so without root the command is not even run.
        mounted_ = ::geteuid() == 0 && std::system(command.c_str()) == 0;
    }
    ~FullDisk() {
        // -l detaches the mount even while a file on it is still open, so the temporary folder can
        // be removed afterwards.
        if (mounted_ && std::system(("umount -l '" + folder_.string() + "'").c_str()) != 0) {
            ADD_FAILURE() << "could not unmount " << folder_;
        }
    }
    bool mounted() const { return mounted_; }
    // Fills what is left with one file; false if it did not end full.
    bool fill() {
        const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'x');
        int error = 0;
        for (;;) {
            // errno is kept at once, because the byte-by-byte writes below end with an error of
            // their own.
            if (::write(fd, block.data(), block.size()) < 0) {
                error = errno;
                break;
            }
        }
        // What the last block could not take, byte by byte.
        while (::write(fd, "x", 1) == 1) {
        }
        ::close(fd);
        // Any other error would mean that the writing stopped for another reason and the disk may
        // still have room.
        return error == ENOSPC;
    }
    // Removes only the filler; the store beside it stays as the agent left it.
    void empty() { std::filesystem::remove(folder_ / "filler"); }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// The caller learns that a revocation holds only until the agent restarts,
// and once the disk has room again it is saved and survives the restart.
TEST(AdminServiceFullDisk, ARevocationThatCannotBeSavedSaysSoAndIsSavedLater) {
    TempDir dir;
    // Declared after `dir`, so it is unmounted before the temporary folder is deleted.
    FullDisk disk(dir / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const auto store_path = dir / "disk" / "identity.json";
    const auto audio = std::make_shared<agent::testing::RecordingAudio>();
    // Used for the first run and again for the restart on the same file; `retry` is the pause
    // between attempts to save. claim() has to succeed each time, so the earlier agent must have
    // let go of the store.
    const auto start = [&](std::chrono::milliseconds retry) {
        auto store = std::make_unique<store::FileStore>(store_path);
        EXPECT_TRUE(store->claim());
        return agent::Agent::create(audio, std::move(store), {"studio.local", "Studio", 47801, true}, {},
                                    agent::AudioControl::kBound, retry);
    };
    auto created = start(50ms);
    ASSERT_TRUE(created) << created.error();
    std::shared_ptr<agent::Agent> agent = std::move(*created);
    const auto offer = agent->pairing().begin();
    const auto paired = agent->pairing().pair(offer.code, "Lost phone");
    ASSERT_TRUE(paired);
    const std::string id = agent->registry().devices().front().id;
    // The socket lies outside the small disk, so filling that disk affects only the store.
    auto service = Service::start(agent, dir / "kestrimon");
    ASSERT_TRUE(service) << service.error();

    // Filled after the pairing, so the phone is on disk and only its removal cannot be written.
    ASSERT_TRUE(disk.fill());
    auto events = agent->subscribe();
    ::testing::internal::CaptureStderr();
    Client client((*service)->path());
    // The reply is a revocation and not an error: it holds in the running agent, and the text says
    // why it is not yet on disk.
    EXPECT_EQ(client.ask({Request::Kind::Revoke, id}), Reply(reply::Revoked{id, "No space left on device"}));
    EXPECT_EQ(agent::testing::drain(events),
              (std::vector<std::string>{"devicesChanged", "revoked " + id, "unsaved No space left on device"}));
    // The phone's token is refused at once, whether or not the change was saved.
    EXPECT_EQ(agent->registry().authenticate(paired->token), std::nullopt);
    // On disk the phone is still paired, and nothing half-written is left.
    EXPECT_EQ(store::FileStore(store_path).load().value().value().devices.size(), 1u);

    disk.empty();
    bool saved = false;
    // Up to 1000 rounds of 10 ms, about 10 s at most, against a retry every 50 ms; the loop ends
    // as soon as the file shows no device.
    for (int i = 0; i < 1000 && !saved; ++i) {
        std::this_thread::sleep_for(10ms);
        saved = store::FileStore(store_path).load().value().value().devices.empty();
    }
    // Taken before the checks, which ends the capture, so their failure messages reach the
    // terminal and can include what the agent printed.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(saved) << printed;
    EXPECT_NE(printed.find("store: cannot save: No space left on device (trying again every 50 ms;"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("store: saved now;"), std::string::npos) << printed;
    // The whole folder is compared, so a temporary file left behind by a failed attempt would show
    // as an extra name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "disk")) {
        names.push_back(entry.path().filename().string());
    }
    // The order of a directory listing is not specified.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"identity.json", "identity.json.lock"}));

    // The restart keeps the revocation.
    service->reset();
    // The service's coroutines hold the agent as well, so it is gone only after both have been let
    // go; the new agent can then claim the same file.
    agent.reset();
    auto restarted = start(agent::kSaveRetry);
    ASSERT_TRUE(restarted) << restarted.error();
    // The new agent knows only what the file says, so a refused token here means the revocation
    // was really written.
    EXPECT_EQ((*restarted)->registry().authenticate(paired->token), std::nullopt);
    EXPECT_TRUE((*restarted)->registry().devices().empty());
}

TEST(AdminServiceExpiry, AnOfferThatRunsOutSaysSo) {
    TempDir dir;
    Fixture fixture;
    // The monotonic clock reads 299.5 s ahead of the timer's, so the offer
    // made now runs out about half a second later.
    agent::Clocks clocks;
    // An offer lasts 300 s, so it ends at (now - 299.5 s) + 300 s = now + 0.5 s on the steady
    // clock that the expiry timer in offer_pairing uses.
    clocks.monotonic = [] { return std::chrono::steady_clock::now() - 299500ms; };
    auto created = fixture.create({"studio.local", "Studio", 47801, true}, clocks);
    ASSERT_TRUE(created);
    auto service = Service::start(*created, dir / "kestrimon");
    ASSERT_TRUE(service);
    Client client((*service)->path());
    EXPECT_TRUE(client.offer());
    // The client stays connected and silent, so the expiry is the only thing that can end this
    // offer.
    const auto next = parse_reply(client.line().value_or(""));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, Reply(reply::Expired{}));
}

TEST(AdminServiceFolder, ExistingFoldersAndSockets) {
    TempDir dir;
    Fixture fixture;
    auto agent = fixture.create();
    ASSERT_TRUE(agent);
    const auto folder = dir / "kestrimon";

    // A folder others could enter is narrowed to its owner.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto first = Service::start(*agent, folder);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(mode_of(folder), 0700u);

    // A second agent of the same identity finds the socket answering.
    auto second = Service::start(*agent, folder);
    // The first service is still listening, so the probe connects and start() gives up before it
    // touches the socket file.
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("another agent with this identity already listens on"), std::string::npos);

    // A socket left behind by an agent that died is replaced.
    const auto path = (*first)->path();
    // Closing the first service removes its file, which frees the path for a socket that only this
    // test holds.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    first->reset();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the file, but listen is never called and closing the descriptor does not remove
    // it: what stays is a socket that refuses connections.
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    auto third = Service::start(*agent, folder);
    ASSERT_TRUE(third) << third.error();
    // Connecting shows that a listening socket has taken the place of the dead one.
    EXPECT_TRUE(Client((*third)->path()).connected());

    // A folder that belongs to someone else is not used.
    if (::geteuid() == 0) {
        third->reset();
        const auto foreign = dir / "foreign";
        // The mode is already 0700, so the owner is the only thing left to object to. Giving the
        // folder away needs root, hence the condition above.
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto refused = Service::start(*agent, foreign);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("belongs to uid 65534"), std::string::npos) << refused.error();
    }
}

// The folder's mode is the first guard; the peer's credentials are checked
// as well, so a socket opened up by mistake still serves only its user.
TEST_F(AdminService, AnotherUserIsRefusedEvenWhenTheModesLetThemIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Opens all three barriers on the way, the temporary folder, the service's folder and the
    // socket, so that only the check of the peer's uid remains.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(service_->path().c_str(), 0666), 0);
    // Carries what the child reads back to the parent, as the child cannot record a test failure
    // itself.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Both texts are built before the fork: the service's thread may hold a lock at that moment,
    // such as the allocator's, which would stay locked in the child.
    const std::string path = service_->path().string();
    const std::string request = request_line({Request::Kind::Devices, ""});
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group goes first, since after setuid the process no longer has the right to change
        // it. Each exit code marks its step: 3 for the identity, 4 for connecting, 6 for the pipe.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        // The agent may have refused and closed before this arrives; its
        // reason is read all the same.
        static_cast<void>(::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        char reply[512];
        ssize_t n = 0;
        // Reads to the end of the connection, so anything sent after the refusal would be passed
        // on as well.
        while ((n = ::read(fd, reply, sizeof reply)) > 0) {
            if (::write(pipe_fds[1], reply, static_cast<std::size_t>(n)) < 0) ::_exit(6);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own writing end, so the loop below ends when the child exits.
    // Reading comes before waitpid, or a child blocked on a full pipe would never finish.
    std::string got;
    char chunk[512];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // A failure to connect would leave the output empty for the wrong reason, so it is told apart
    // before the text is compared.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not connect at all";
    // The refusal is the entire output: the devices request, even if it arrived, got no answer.
    EXPECT_EQ(got, "{\"type\":\"error\",\"message\":\"only the user who runs the agent may administer it\"}\n");
}

}  // namespace
}  // namespace kestrimon::admin
