// The HTTP/2 transport behind the real listener on 127.0.0.1, plain (chosen
// by the client preface) and TLS (chosen by ALPN), against the real router
// and agent on mock audio, with curl, nghttp and python's h2 as clients.
#include "server/http2.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/test_support.hpp"
#include "kestrimon/testkit/files.hpp"

namespace kestrimon::server {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::CommandResult;
using testing::run;
using testing::TestServer;

// One running server with a paired phone's token, and a router on the same
// agent to tell what the transport should have delivered.
struct Target {
    explicit Target(bool tls)
        : server(tls), token(testing::pair_device(server.agent()).token),
          router(std::make_shared<const Router>(server.agent().shared_from_this())) {}

    HttpResponse expected(std::string method, std::string target, bool with_token) const {
        HttpRequest request{std::move(method), std::move(target), {}, {}, true, std::nullopt};
        if (with_token) request.headers.emplace_back("authorization", "Bearer " + token);
        return testing::handle(*router, std::move(request)).response;
    }
    std::string auth() const { return "-H 'authorization: Bearer " + token + "' "; }
    std::string url(std::string_view path) const { return server.url(path); }

    TestServer server;
    std::string token;
    std::shared_ptr<const Router> router;
};

class Http2Test : public ::testing::Test {
protected:
    // curl over HTTP/2; prints the body, then a line with status and version.
    CommandResult curl(const std::string& args, const std::string& url) const {
        const std::string mode = url.starts_with("https") ? "--http2 -k " : "--http2-prior-knowledge ";
        return run("curl -sS --max-time 20 " + mode + "-D " + (dir_ / "headers").string() +
                   " -w '\\n%{http_code} %{http_version}' " + args + " '" + url + "'");
    }
    std::string last_headers() const { return testkit::read_file(dir_ / "headers"); }
    std::string write_file(const std::string& name, const std::string& text) const {
        testkit::write_file(dir_ / name, text);
        return (dir_ / name).string();
    }

    testkit::TempDir dir_;
    Target plain_{false};
    Target tls_{true};
};

TEST_F(Http2Test, CurlGetsTheRouterAnswersOverPlainAndTls) {
    struct Case {
        std::string method;
        std::string path;
        bool token;
        unsigned status;
        std::string body_part;  // a piece of the body the router must have produced
    };
    const std::vector<Case> cases = {
        {"GET", "/api/v1/info", false, 200, "\"protocol\":1"},
        {"GET", "/api/v1/state", true, 200, "\"type\":\"state\""},
        {"GET", "/api/v1/outputs", true, 200, "\"type\":\"outputs\""},
        {"GET", "/api/v1/state", false, 401, "missing or unknown token"},
        {"GET", "/api/v1/nothing", false, 404, "not found"},
        {"GET", "/api/v1/state/", true, 404, "not found"},
        {"GET", "/api/v1/ws", false, 401, "unauthorized"},
    };
    for (const Target* target : {&plain_, &tls_}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + " " + target->url(c.path));
            const auto got = curl(c.token ? target->auth() : "", target->url(c.path));
            ASSERT_EQ(got.status, 0);
            const HttpResponse want = target->expected(c.method, c.path, c.token);
            EXPECT_EQ(want.status, c.status);
            EXPECT_THAT(want.body.str(), HasSubstr(c.body_part));
            EXPECT_EQ(got.out, want.body.str() + "\n" + std::to_string(c.status) + " 2");
            EXPECT_THAT(last_headers(), HasSubstr("content-length: " + std::to_string(want.body.size()) + "\r\n"));
        }
    }
}

TEST_F(Http2Test, WebSocketRouteIsRefusedOnHttp2WithoutUpgrade) {
    for (const Target* target : {&plain_, &tls_}) {
        const auto got = curl(target->auth(), target->url("/api/v1/ws"));
        ASSERT_EQ(got.status, 0);
        const HttpResponse want = target->expected("GET", "/api/v1/ws", true);
        EXPECT_EQ(want.status / 100, 4u);
        EXPECT_EQ(got.out, want.body.str() + "\n" + std::to_string(want.status) + " 2");
    }
}

TEST_F(Http2Test, HeadHasTheHeadersOfGetAndNoBody) {
    for (const Target* target : {&plain_, &tls_}) {
        for (const std::string path : {"/api/v1/info", "/api/v1/state"}) {
            SCOPED_TRACE(target->url(path));
            // nghttp shows every frame, so a body would show as DATA.
            const auto got = run("nghttp -nv -H ':method: HEAD' -H 'authorization: Bearer " + target->token + "' " +
                                 target->url(path) + " 2>&1");
            ASSERT_EQ(got.status, 0) << got.out;
            const auto body = target->expected("GET", path, true).body;
            EXPECT_THAT(got.out, HasSubstr(":status: 200"));
            EXPECT_THAT(got.out, HasSubstr("content-length: " + std::to_string(body.size()) + "\n"));
            EXPECT_THAT(got.out, HasSubstr("content-type: application/json"));
            // The one HEADERS frame ends the stream (flags END_STREAM | END_HEADERS).
            EXPECT_THAT(got.out, ContainsRegex("recv HEADERS frame <length=[0-9]+, flags=0x05"));
            EXPECT_EQ(got.out.find("recv DATA frame"), std::string::npos) << got.out;
        }
    }
}

TEST_F(Http2Test, WrongMethodOnAKnownPathIs405WithAllowAfterTheTokenCheck) {
    // Without a body: a refusal on the head is followed by RST_STREAM
    // (NO_ERROR) while a body is still coming, and curl reports that as an
    // error when it arrives before curl has sent the body.
    auto got = curl("-X POST", plain_.url("/api/v1/state"));
    EXPECT_THAT(got.out, HasSubstr("\n401 2"));
    got = curl("-X POST -d x " + plain_.auth(), plain_.url("/api/v1/state"));
    EXPECT_EQ(got.out, "\n405 2");
    EXPECT_THAT(last_headers(), ContainsRegex("allow: GET, ?HEAD"));
}

TEST_F(Http2Test, CommandBodyIsDeliveredAndBodiesOver2MiBAre413) {
    // A setVolume command reaches the agent through the body.
    auto got = curl(plain_.auth() + "-H 'content-type: text/plain' --data-binary '{\"type\":\"setVolume\",\"value\":0.25}'",
                    plain_.url("/api/v1/command"));
    EXPECT_THAT(got.out, HasSubstr("\"volume\":0.25"));
    EXPECT_THAT(got.out, HasSubstr("\n200 2"));

    // Exactly the limit is read and parsed (and fails as JSON); one byte more is refused unread.
    const std::string over = write_file("over", std::string(kMaxBody, ' ') + "x");
    const std::string limit = write_file("limit", std::string(kMaxBody - 1, ' ') + "x");
    for (const Target* target : {&plain_, &tls_}) {
        SCOPED_TRACE(target->url(""));
        got = curl(target->auth() + "--data-binary @" + limit, target->url("/api/v1/command"));
        EXPECT_THAT(got.out, HasSubstr("badRequest"));
        EXPECT_THAT(got.out, HasSubstr("\n400 2"));
        got = curl(target->auth() + "--data-binary @" + over, target->url("/api/v1/command"));
        EXPECT_EQ(got.out, "request body too large\n413 2");
        // Without a declared length the refusal comes once the data exceeds the limit.
        got = curl(target->auth() + "-H 'transfer-encoding: chunked' --data-binary @" + over,
                   target->url("/api/v1/pair"));
        EXPECT_THAT(got.out, HasSubstr("\n413 2"));
    }
}

TEST_F(Http2Test, TlsNegotiatesH2ByAlpn) {
    const auto got = run("curl -sS -k --http2 -o /dev/null -w '%{http_version}' " + tls_.url("/api/v1/info"));
    EXPECT_EQ(got.out, "2");
}

TEST_F(Http2Test, NghttpSeesSettingsFirstAndManyConcurrentStreams) {
    for (const Target* target : {&plain_, &tls_}) {
        SCOPED_TRACE(target->url(""));
        const auto got = run("nghttp -nv -m 100 " + target->url("/api/v1/info") + " 2>&1");
        ASSERT_EQ(got.status, 0) << got.out.substr(0, 2000);
        const auto first_recv = got.out.find("recv ");
        EXPECT_EQ(got.out.find("recv SETTINGS frame"), first_recv);
        EXPECT_THAT(got.out, HasSubstr("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"));
        std::size_t ok = 0;
        for (auto at = got.out.find(":status: 200"); at != std::string::npos; at = got.out.find(":status: 200", at + 1)) {
            ++ok;
        }
        EXPECT_EQ(ok, 100u);
        EXPECT_EQ(got.out.find("recv GOAWAY"), std::string::npos);
    }
}

// Python's h2 on a raw socket: fine control over frames and streams.
constexpr const char* kH2Client = R"py(
import socket, ssl, sys, h2.connection, h2.config, h2.events, h2.settings
port, token, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    if mode.startswith("tls"):
        # TLS without ALPN: HTTP/2 is chosen by the preface alone.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    return s, c

def pump(s, c, done):
    answers, events = {}, []
    while not done(answers):
        data = s.recv(65536)
        if not data:
            break
        for e in c.receive_data(data):
            events.append(e)
            if isinstance(e, h2.events.ResponseReceived):
                answers.setdefault(e.stream_id, {})["headers"] = dict((k.decode(), v.decode()) for k, v in e.headers)
            elif isinstance(e, h2.events.DataReceived):
                answers.setdefault(e.stream_id, {}).setdefault("body", b"")
                answers[e.stream_id]["body"] += e.data
                c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                answers.setdefault(e.stream_id, {})["ended"] = True
        s.sendall(c.data_to_send())
    return answers, events

def get(path, auth=True):
    h = [(":method", "GET"), (":path", path), (":scheme", "http"), (":authority", "127.0.0.1")]
    return h + ([("authorization", "Bearer " + token)] if auth else [])

if mode in ("concurrent", "tls-concurrent"):
    # 100 streams opened before any answer is read, half info and half state.
    s, c = connect()
    paths = {}
    for i in range(100):
        sid = c.get_next_available_stream_id()
        paths[sid] = "/api/v1/info" if i % 2 else "/api/v1/state"
        c.send_headers(sid, get(paths[sid]), end_stream=True)
    s.sendall(c.data_to_send())
    answers, _ = pump(s, c, lambda a: sum(1 for v in a.values() if v.get("ended")) == 100)
    for sid, path in sorted(paths.items()):
        a = answers[sid]
        print(path, a["headers"][":status"], a["body"].decode())
elif mode == "header-flood":
    # A header block above the announced limit gets 431; the connection lives on.
    s, c = connect()
    c.send_headers(1, get("/api/v1/info") + [("x-big", "a" * 70000)], end_stream=True)
    c.send_headers(3, get("/api/v1/info"), end_stream=True)
    s.sendall(c.data_to_send())
    answers, _ = pump(s, c, lambda a: all(a.get(i, {}).get("ended") for i in (1, 3)))
    print(answers[1]["headers"][":status"], answers[3]["headers"][":status"])
elif mode == "early-413":
    # Declares a 3 MiB body, sends 64 KiB and waits: the 413 comes at once.
    s, c = connect()
    h = [(":method", "POST"), (":path", "/api/v1/command"), (":scheme", "http"), (":authority", "x"),
         ("content-length", str(3 << 20)), ("authorization", "Bearer " + token)]
    c.send_headers(1, h)
    c.send_data(1, b" " * 16384)
    s.sendall(c.data_to_send())
    answers, _ = pump(s, c, lambda a: a.get(1, {}).get("ended"))
    print(answers[1]["headers"][":status"], answers[1]["body"].decode())
elif mode == "garbage":
    # Garbage after the preface: a GOAWAY, then the end of the stream.
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(range(256)) * 8)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    kinds = [type(e).__name__ for e in c.receive_data(data)]
    print(" ".join(kinds))
)py";

class Http2PythonTest : public Http2Test {
protected:
    // Modes starting with "tls" talk to the TLS server, the others to the plain one.
    CommandResult client(const std::string& mode) const {
        const Target& target = mode.starts_with("tls") ? tls_ : plain_;
        const std::string script = write_file("client.py", kH2Client);
        return run("/usr/bin/python3 " + script + " " + std::to_string(target.server.port()) + " " + target.token +
                   " " + mode + " 2>&1");
    }
};

TEST_F(Http2PythonTest, HundredConcurrentStreamsEachGetTheirOwnAnswer) {
    // Plain, and TLS without ALPN (the preface read after the handshake decides).
    for (const std::string mode : {"concurrent", "tls-concurrent"}) {
        SCOPED_TRACE(mode);
        const Target& target = mode.starts_with("tls") ? tls_ : plain_;
        const auto got = client(mode);
        ASSERT_EQ(got.status, 0) << got.out;
        const std::string info = "/api/v1/info 200 " + target.expected("GET", "/api/v1/info", false).body.str() + "\n";
        const std::string state = "/api/v1/state 200 " + target.expected("GET", "/api/v1/state", true).body.str() + "\n";
        std::string want;
        for (int i = 0; i < 50; ++i) want += state + info;
        EXPECT_EQ(got.out, want);
    }
}

TEST_F(Http2PythonTest, OversizedHeaderBlockIs431AndTheConnectionGoesOn) {
    const auto got = client("header-flood");
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, "431 200\n");
}

TEST_F(Http2PythonTest, DeclaredOversizedBodyIsRefusedBeforeItIsSent) {
    const auto got = client("early-413");
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, "413 request body too large\n");
}

TEST_F(Http2PythonTest, GarbageAfterThePrefaceClosesOnlyThatConnection) {
    const auto got = client("garbage");
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, "RemoteSettingsChanged ConnectionTerminated\n");
    // The listener and other connections carry on.
    const auto after = curl("", plain_.url("/api/v1/info"));
    EXPECT_THAT(after.out, HasSubstr("\n200 2"));
}

// --- The header budget, on an Http2Connection fed frames directly.

// HPACK as a hoarding client writes it: one large field entered into the
// dynamic table, then named by its index (62, the newest entry) as often as
// the header list limit allows.
std::string hpack_integer(std::uint8_t first, unsigned prefix_bits, std::size_t value) {
    const std::size_t max_prefix = (1u << prefix_bits) - 1;
    std::string out;
    if (value < max_prefix) {
        out += static_cast<char>(first | value);
        return out;
    }
    out += static_cast<char>(first | max_prefix);
    value -= max_prefix;
    while (value >= 128) {
        out += static_cast<char>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

std::string hpack_literal(char kind, std::string_view name, std::string_view value) {
    // kind 0x40: literal with incremental indexing, new name; 0x00: without indexing.
    std::string out = hpack_integer(static_cast<std::uint8_t>(kind), kind == 0x40 ? 6 : 4, 0);
    out += hpack_integer(0, 7, name.size()) + std::string(name);
    out += hpack_integer(0, 7, value.size()) + std::string(value);
    return out;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    out += static_cast<char>(payload.size() >> 16);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size());
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
    out += payload;
    return out;
}

constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kPing = 0x6, kGoaway = 0x7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

struct Frame {
    std::uint8_t type;
    std::uint32_t stream;
    std::string payload;
    std::uint32_t code() const {  // of RST_STREAM and GOAWAY
        const std::size_t at = type == kGoaway ? 4 : 0;
        std::uint32_t value = 0;
        for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) value = value << 8 | static_cast<std::uint8_t>(payload[i]);
        return value;
    }
};

std::vector<Frame> frames_of(std::string_view bytes) {
    std::vector<Frame> frames;
    while (bytes.size() >= 9) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])); };
        const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        const std::uint32_t stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff;
        frames.push_back({static_cast<std::uint8_t>(byte(3)), stream, std::string(bytes.substr(9, length))});
        bytes.remove_prefix(std::min(bytes.size(), 9 + length));
    }
    return frames;
}

class Http2HeaderBudget : public ::testing::Test {
protected:
    Http2HeaderBudget()
        : agent_(false), router_(std::make_shared<const Router>(agent_.agent)),
          connection_(std::move(Http2Connection::create(router_, &server_budget_)).value()) {
        EXPECT_TRUE(connection_.receive(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x4, 0, 0, "")));
        drain();
    }

    // The head of a request that has not ended: :method GET, :scheme http,
    // :path /api/v1/info, :authority x, then `rest`.
    static std::string open_stream(std::uint32_t id, const std::string& rest, bool end_stream = false) {
        const std::string block = std::string("\x82\x86", 2) + hpack_integer(0x00, 4, 4) + hpack_integer(0, 7, 12) +
                                  "/api/v1/info" + hpack_integer(0x00, 4, 1) + hpack_integer(0, 7, 1) + "x" + rest;
        return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), id, block);
    }

    std::vector<Frame> drain() {
        std::string out;
        while (connection_.take_output(out, 1 << 20)) {
        }
        return frames_of(out);
    }

    static std::size_t count(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t code) {
        return std::count_if(frames.begin(), frames.end(),
                             [&](const Frame& f) { return f.type == type && f.code() == code; });
    }

    std::atomic<std::size_t> server_budget_{0};
    testing::TestAgent agent_;
    std::shared_ptr<const Router> router_;
    Http2Connection connection_;
};

// Heads that are small on the wire and large once decoded are counted as
// decoded, so a stranger's connection holds about one full head however
// many streams it opens; the rest are refused unprocessed, a head over the
// connection's cap alone is answered 431, and a client that keeps opening
// streams is told to calm down.
TEST_F(Http2HeaderBudget, HeadsHeldForAStrangerAreBounded) {
    const std::string big(4000, 'a');
    // With the entry itself, 15 fields of 4,000 bytes: just under 64 KiB decoded.
    const std::string hoard(14, '\xbe');
    const std::string many(1800, '\xbe');  // 1,800 one-byte fields, by reference too

    struct Case {
        std::string what;
        std::string first;  // the first stream's fields, entering the table
        std::string rest;   // every stream's fields after that
        std::size_t streams;
        bool held;                   // some head is still held at the end
        std::size_t refused;         // RST_STREAM REFUSED_STREAM
        std::size_t too_large;       // answered 431
    };
    const std::vector<Case> cases = {
        {"references to one large entry", hpack_literal(0x40, "x", big), hoard, 90, true, 89, 0},
        {"1,800 one-byte fields", hpack_literal(0x40, "x", "y"), many, 20, false, 0, 20},
        {"small heads", hpack_literal(0x40, "user-agent", "phone"), "\xbe", 90, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Http2Connection connection = std::move(Http2Connection::create(router_, &server_budget_)).value();
        ASSERT_TRUE(connection.receive(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x4, 0, 0, "")));
        std::string out;
        std::string bytes = open_stream(1, c.first + c.rest);
        for (std::uint32_t id = 3; id < 2 * c.streams; id += 2) bytes += open_stream(id, c.rest);
        ASSERT_TRUE(connection.receive(bytes));
        EXPECT_LE(connection.held_headers(), kMaxPublicHeadersPerConnection);
        EXPECT_EQ(server_budget_.load(), connection.held_public());
        while (connection.take_output(out, 1 << 20)) {
        }
        const auto frames = frames_of(out);
        EXPECT_EQ(count(frames, kRstStream, 0x7), c.refused);  // REFUSED_STREAM
        const std::size_t answered_431 = std::count_if(frames.begin(), frames.end(), [](const Frame& f) {
            return f.type == 0x0 && f.payload.find("request header fields too large") != std::string::npos;
        });
        EXPECT_EQ(answered_431, c.too_large);
        EXPECT_EQ(connection.held_headers() > 0, c.held);
    }
    // Every connection has gone: nothing is held by the server.
    EXPECT_EQ(server_budget_.load(), 0u);
}

// A client that keeps opening streams that cannot be held is sent a GOAWAY
// with ENHANCE_YOUR_CALM.
TEST_F(Http2HeaderBudget, AClientThatKeepsTryingIsToldToCalmDown) {
    const std::string hoard(14, '\xbe');
    ASSERT_TRUE(connection_.receive(open_stream(1, hpack_literal(0x40, "x", std::string(4000, 'a')) + hoard)));
    std::vector<Frame> frames;
    for (std::uint32_t id = 3; id < 2 * (kMaxConcurrentStreams + 20) && connection_.wants_read(); id += 2) {
        static_cast<void>(connection_.receive(open_stream(id, hoard)));
        for (Frame& f : drain()) frames.push_back(std::move(f));
    }
    EXPECT_EQ(count(frames, kGoaway, 0xb), 1u);  // ENHANCE_YOUR_CALM
    EXPECT_GE(count(frames, kRstStream, 0x7), kMaxConcurrentStreams);
}

// When other connections have spent the server's budget, a phone's ordinary
// head still fits in the connection's reserve while a large one is refused;
// a head is given back when its stream is reset or ends.
TEST_F(Http2HeaderBudget, ThePhonesOrdinaryHeadFitsWhenTheServerBudgetIsSpent) {
    server_budget_ = kMaxPublicBodies;
    const std::string entry = hpack_literal(0x40, "x", std::string(4000, 'a'));
    ASSERT_TRUE(connection_.receive(open_stream(1, hpack_literal(0x00, "user-agent", "phone"))));
    EXPECT_GT(connection_.held_headers(), 0u);
    ASSERT_TRUE(connection_.receive(open_stream(3, entry + std::string(14, '\xbe'))));
    auto frames = drain();
    EXPECT_EQ(count(frames, kRstStream, 0x7), 1u);
    EXPECT_EQ(frames.back().stream, 3u);
    // The client resets the phone's stream: its head is given back.
    const std::string cancel("\0\0\0\x08", 4);
    ASSERT_TRUE(connection_.receive(frame(kRstStream, 0, 1, cancel)));
    drain();
    EXPECT_EQ(connection_.held_headers(), 0u);
    EXPECT_EQ(server_budget_.load(), kMaxPublicBodies);
    // A complete request holds nothing once handed on.
    ASSERT_TRUE(connection_.receive(open_stream(5, "", true)));
    EXPECT_EQ(connection_.held_headers(), 0u);
    server_budget_ = 0;
}

// Only the streams move a connection on: PINGs while a stream waits do not.
TEST_F(Http2HeaderBudget, PingsAreNoProgress) {
    ASSERT_TRUE(connection_.receive(open_stream(1, "")));
    const auto before = connection_.progress();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(connection_.receive(frame(kPing, 0, 0, std::string(8, static_cast<char>(i)))));
        drain();
    }
    EXPECT_EQ(connection_.progress(), before);
    ASSERT_TRUE(connection_.receive(frame(0x0, kEndStream, 1, "")));
    EXPECT_NE(connection_.progress(), before);
}

}  // namespace
}  // namespace kestrimon::server
