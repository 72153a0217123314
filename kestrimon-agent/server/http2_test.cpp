// The HTTP/2 transport behind the real listener on 127.0.0.1, plain (chosen
// by the client preface) and TLS (chosen by ALPN), against the real router
// and agent on mock audio, with curl, nghttp and python's h2 as clients.
#include "server/http2.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/test_support.hpp"
#include "store/test_support.hpp"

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
    std::string last_headers() const { return store::testing::read_file(dir_ / "headers"); }
    std::string write_file(const std::string& name, const std::string& text) const {
        store::testing::write_file(dir_ / name, text);
        return (dir_ / name).string();
    }

    store::testing::TempDir dir_;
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

}  // namespace
}  // namespace kestrimon::server
