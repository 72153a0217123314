// The HTTP/2 transport on real loopback sockets, plain and TLS, against the
// real router and agent (mock audio), with curl, nghttp and python's h2 as
// clients.
#include "server/http2.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "audio/audio.hpp"
#include "protocol/protocol.hpp"
#include "store/store.hpp"

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "http2-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct CommandResult {
    int status = -1;
    std::string out;
};

// Runs a shell command and collects its standard output.
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::string write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// Accepts connections on 127.0.0.1 and serves HTTP/2 on every one: plain
// connections after reading their first bytes (as a protocol detector
// would), TLS ones after a TLS 1.3 handshake that selects "h2" by ALPN.
class TestListener {
public:
    TestListener(std::shared_ptr<const Router> router, const std::pair<std::vector<std::uint8_t>,
                                                                         std::vector<std::uint8_t>>* tls)
        : router_(std::move(router)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        if (tls != nullptr) {
            tls_.emplace(asio::ssl::context::tls_server);
            SSL_CTX* ctx = tls_->native_handle();
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            tls_->use_certificate(asio::buffer(tls->first), asio::ssl::context::asn1);
            const unsigned char* key = tls->second.data();
            EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &key, static_cast<long>(tls->second.size()));
            SSL_CTX_use_PrivateKey(ctx, pkey);
            EVP_PKEY_free(pkey);
            SSL_CTX_set_alpn_select_cb(
                ctx,
                [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned inlen, void*) {
                    static const unsigned char kOffer[] = {2, 'h', '2'};
                    return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kOffer, sizeof kOffer,
                                                 in, inlen) == OPENSSL_NPN_NEGOTIATED
                               ? SSL_TLSEXT_ERR_OK
                               : SSL_TLSEXT_ERR_ALERT_FATAL;
                },
                nullptr);
        }
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestListener() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view path) const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) + std::string(path);
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            if (tls_) {
                asio::co_spawn(io_, serve_tls(TlsSocket(std::move(socket), *tls_)), asio::detached);
            } else {
                asio::co_spawn(io_, serve_plain(std::move(socket)), asio::detached);
            }
        }
    }
    asio::awaitable<void> serve_plain(TcpSocket socket) {
        std::string first(64, '\0');
        const std::size_t n = co_await socket.async_read_some(asio::buffer(first), asio::use_awaitable);
        first.resize(n);
        co_await serve_http2(socket, router_, std::move(first));
    }
    asio::awaitable<void> serve_tls(TlsSocket stream) {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve_http2(stream, router_, "");
    }

    std::shared_ptr<const Router> router_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::ssl::context> tls_;
    std::thread thread_;
};

// A paired agent on mock audio behind the real router, served over plain
// and TLS HTTP/2.
class Http2Test : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = agent::Agent::create(std::make_shared<audio::MockAudio>(),
                                            std::make_unique<store::FileStore>(dir_.path() / "id.json"),
                                            agent::Endpoint{"test.local", "Test Machine", 47801, true});
        ASSERT_TRUE(created) << created.error();
        agent_ = *created;
        const auto offer = agent_->begin_pairing();
        auto paired = agent_->pair(offer.code, "test phone");
        ASSERT_TRUE(paired);
        token_ = paired->token;
        router_ = std::make_shared<const Router>(agent_);
        tls_material_ = agent_->tls_material();
        plain_.emplace(router_, nullptr);
        tls_.emplace(router_, &tls_material_);
    }

    // What the router answers for the request, to compare with what arrives.
    HttpResponse expected(std::string method, std::string target, bool with_token) const {
        HttpRequest request{std::move(method), std::move(target), {}, {}, true};
        if (with_token) request.headers.emplace_back("authorization", "Bearer " + token_);
        return router_->handle(request).response;
    }

    std::string auth() const { return "-H 'authorization: Bearer " + token_ + "' "; }

    // curl over HTTP/2; prints status, version, then the headers and body.
    CommandResult curl(const std::string& args, const std::string& url) const {
        const std::string mode = url.starts_with("https") ? "--http2 -k " : "--http2-prior-knowledge ";
        return run("curl -sS --max-time 20 " + mode + "-D " + (dir_.path() / "headers").string() +
                   " -w '\\n%{http_code} %{http_version}' " + args + " '" + url + "'");
    }
    std::string last_headers() const {
        std::ifstream in(dir_.path() / "headers");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    TempDir dir_;
    std::shared_ptr<agent::Agent> agent_;
    std::string token_;
    std::shared_ptr<const Router> router_;
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> tls_material_;
    std::optional<TestListener> plain_;
    std::optional<TestListener> tls_;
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
    for (const TestListener* listener : {&*plain_, &*tls_}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + " " + listener->url(c.path));
            const auto got = curl(c.token ? auth() : "", listener->url(c.path));
            ASSERT_EQ(got.status, 0);
            const HttpResponse want = expected(c.method, c.path, c.token);
            EXPECT_EQ(want.status, c.status);
            EXPECT_THAT(want.body, HasSubstr(c.body_part));
            EXPECT_EQ(got.out, want.body + "\n" + std::to_string(c.status) + " 2");
            EXPECT_THAT(last_headers(), HasSubstr("content-length: " + std::to_string(want.body.size()) + "\r\n"));
        }
    }
}

TEST_F(Http2Test, WebSocketRouteIsRefusedOnHttp2WithoutUpgrade) {
    const auto got = curl(auth(), plain_->url("/api/v1/ws"));
    ASSERT_EQ(got.status, 0);
    const std::string code = got.out.substr(got.out.rfind('\n') + 1, 3);
    EXPECT_EQ(code[0], '4') << got.out;
    EXPECT_EQ(got.out.substr(0, got.out.rfind('\n')), expected("GET", "/api/v1/ws", true).body);
}

TEST_F(Http2Test, HeadHasTheHeadersOfGetAndNoBody) {
    for (const TestListener* listener : {&*plain_, &*tls_}) {
        for (const std::string path : {"/api/v1/info", "/api/v1/state"}) {
            SCOPED_TRACE(listener->url(path));
            const auto got = curl("--head -o /dev/null " + auth(), listener->url(path));
            ASSERT_EQ(got.status, 0);
            EXPECT_EQ(got.out, "\n200 2");
            const auto body = expected("GET", path, true).body;
            EXPECT_THAT(last_headers(), HasSubstr("content-length: " + std::to_string(body.size()) + "\r\n"));
            EXPECT_THAT(last_headers(), HasSubstr("content-type: application/json"));
        }
    }
}

TEST_F(Http2Test, WrongMethodOnAKnownPathIs405WithAllowAfterTheTokenCheck) {
    auto got = curl("-X POST -d x", plain_->url("/api/v1/state"));
    EXPECT_THAT(got.out, HasSubstr("\n401 2"));
    got = curl("-X POST -d x " + auth(), plain_->url("/api/v1/state"));
    EXPECT_EQ(got.out, "\n405 2");
    EXPECT_THAT(last_headers(), ContainsRegex("allow: GET, ?HEAD"));
}

TEST_F(Http2Test, CommandBodyIsDeliveredAndBodiesOver2MiBAre413) {
    // A setVolume command reaches the agent through the body.
    auto got = curl(auth() + "-H 'content-type: text/plain' --data-binary '{\"type\":\"setVolume\",\"value\":0.25}'",
                    plain_->url("/api/v1/command"));
    EXPECT_THAT(got.out, HasSubstr("\"volume\":0.25"));
    EXPECT_THAT(got.out, HasSubstr("\n200 2"));

    // Exactly the limit is read and parsed (and fails as JSON); one byte more is refused unread.
    const std::string at_limit = write_file(dir_.path() / "at", std::string(kMaxBody, ' ') + "x");
    const std::string limit = write_file(dir_.path() / "limit", std::string(kMaxBody - 1, ' ') + "x");
    for (const TestListener* listener : {&*plain_, &*tls_}) {
        got = curl(auth() + "--data-binary @" + limit, listener->url("/api/v1/command"));
        EXPECT_THAT(got.out, HasSubstr("badRequest"));
        EXPECT_THAT(got.out, HasSubstr("\n400 2"));
        got = curl(auth() + "--data-binary @" + at_limit, listener->url("/api/v1/command"));
        EXPECT_THAT(got.out, HasSubstr("\n413 2"));
        // Without a declared length the refusal comes once the data exceeds the limit.
        got = curl(auth() + "-H 'transfer-encoding: chunked' --data-binary @" + at_limit,
                   listener->url("/api/v1/pair"));
        EXPECT_THAT(got.out, HasSubstr("\n413 2"));
    }
}

TEST_F(Http2Test, TlsNegotiatesH2ByAlpn) {
    const auto got = run("curl -sS -k --http2 -o /dev/null -w '%{http_version}' " + tls_->url("/api/v1/info"));
    EXPECT_EQ(got.out, "2");
}

TEST_F(Http2Test, NghttpSeesSettingsFirstAndManyConcurrentStreams) {
    for (const TestListener* listener : {&*plain_, &*tls_}) {
        SCOPED_TRACE(listener->url(""));
        const auto got = run("nghttp -nv -m 100 " + listener->url("/api/v1/info") + " 2>&1");
        ASSERT_EQ(got.status, 0) << got.out;
        const auto first_recv = got.out.find("recv ");
        EXPECT_EQ(got.out.find("recv SETTINGS frame"), first_recv);
        EXPECT_THAT(got.out, HasSubstr("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"));
        std::size_t ok = 0;
        for (auto at = got.out.find(":status: 200"); at != std::string::npos; at = got.out.find(":status: 200", at + 1)) {
            ++ok;
        }
        EXPECT_EQ(ok, 100u);
        EXPECT_THAT(got.out, Not(HasSubstr("GOAWAY")));
    }
}

// Python's h2 on a raw socket: fine control over frames and streams.
constexpr const char* kH2Client = R"py(
import socket, sys, h2.connection, h2.config, h2.events, h2.settings
port, token, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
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

if mode == "concurrent":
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
    CommandResult client(const std::string& mode) const {
        const std::string script = write_file(dir_.path() / "client.py", kH2Client);
        return run("/usr/bin/python3 " + script + " " + std::to_string(plain_->port()) + " " + token_ + " " + mode +
                   " 2>&1");
    }
};

TEST_F(Http2PythonTest, HundredConcurrentStreamsEachGetTheirOwnAnswer) {
    const auto got = client("concurrent");
    ASSERT_EQ(got.status, 0) << got.out;
    const std::string info = "/api/v1/info 200 " + expected("GET", "/api/v1/info", false).body + "\n";
    const std::string state = "/api/v1/state 200 " + expected("GET", "/api/v1/state", true).body + "\n";
    std::string want;
    for (int i = 0; i < 50; ++i) want += state + info;
    EXPECT_EQ(got.out, want);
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
    const auto after = curl("", plain_->url("/api/v1/info"));
    EXPECT_THAT(after.out, HasSubstr("\n200 2"));
}

}  // namespace
}  // namespace kestrimon::server
