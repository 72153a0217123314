// The server on real loopback sockets with real clients: curl, openssl
// s_client, python's websockets, and Beast's WebSocket client where the test
// must act between frames.
#include "server/server.hpp"
#include "server/session_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <stop_token>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrimon/testkit/ports.hpp"
#include "agent/agent.hpp"
#include "agent/test_support.hpp"
#include "protocol/protocol.hpp"
#include "server/device_sessions.hpp"
#include "server/test_support.hpp"
#include "server/tls.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::CommandResult;
using testing::run;
using testing::shell_quote;
using testing::TestServer;

const std::string kUnauthorized = R"({"type":"error","code":"unauthorized","message":"missing or unknown token"})";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The JSON of a message with "replyTo" added at its end.
std::string with_reply(std::string json, int id) {
    json.pop_back();
    return json + ",\"replyTo\":" + std::to_string(id) + "}";
}

struct CurlResult {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string http_version;
};

// One curl request; `options` are extra arguments, already quoted.
CurlResult curl(const TestServer& server, const std::string& options, std::string_view path) {
    const CommandResult result =
        run("curl -sS -k --max-time 20 " + options + " -w '\\n%{http_code} %{http_version} %{content_type}' " +
            shell_quote(server.url(path)));
    CurlResult out;
    const std::size_t last = result.out.rfind('\n');
    if (last == std::string::npos) {
        ADD_FAILURE() << "curl failed: " << result.out;
        return out;
    }
    out.body = result.out.substr(0, last);
    std::istringstream trailer(result.out.substr(last + 1));
    trailer >> out.status >> out.http_version;
    std::getline(trailer >> std::ws, out.content_type);
    return out;
}

std::string auth(const testing::Device& device) {
    return "-H " + shell_quote("Authorization: Bearer " + device.token);
}

class PlainServerTest : public ::testing::Test {
protected:
    TestServer server{false};
    const testing::Device phone = testing::pair_device(server.agent());
};

TEST_F(PlainServerTest, RoutesOverHttp1) {
    agent::Agent& agent = server.agent();
    struct Case {
        std::string options;
        std::string path;
        unsigned status;
        std::string body;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"", "/api/v1/info", 200,
         R"({"serverId":")" + agent.registry().server_id() + R"(","protocol":1,"name":"Studio"})", "application/json"},
        {auth(phone), "/api/v1/state", 200, protocol::to_json(agent.audio().state_message()), "application/json"},
        {auth(phone), "/api/v1/outputs", 200, protocol::to_json(agent.audio().outputs_message()), "application/json"},
        {auth(phone) + " -H 'Content-Type: text/plain' --data-binary '{\"type\":\"getOutputs\"}'", "/api/v1/command",
         200, protocol::to_json(agent.audio().outputs_message()), "application/json"},
        {"--data-binary '{\"code\":\"0\",\"deviceName\":\"x\"}'", "/api/v1/pair", 403,
         R"({"type":"error","code":"badCode","message":"pairing code invalid or expired"})", "application/json"},
        {"", "/api/v1/state", 401, kUnauthorized, "application/json"},
        {"-H 'Authorization: bearer " + phone.token + "'", "/api/v1/ws", 401, kUnauthorized, "application/json"},
        {"", "/api/v1/nothing", 404, "not found", "text/plain; charset=utf-8"},
        {"", "/api/v1/state/", 404, "not found", "text/plain; charset=utf-8"},
        {"-X DELETE", "/nothing/at/all", 404, "not found", "text/plain; charset=utf-8"},
        // A valid token without the upgrade headers is no WebSocket handshake.
        {auth(phone), "/api/v1/ws", 400, "WebSocket handshake needs \"Connection: upgrade\"",
         "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.path);
        const CurlResult result = curl(server, c.options, c.path);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
        EXPECT_EQ(result.content_type, c.content_type);
        EXPECT_EQ(result.http_version, "1.1");
    }
}

TEST_F(PlainServerTest, HeadAndWrongMethods) {
    // HEAD: the GET answer's status and headers, no body.
    const CommandResult head = run("curl -sS -I " + auth(phone) + " " + shell_quote(server.url("/api/v1/state")));
    const std::string state = protocol::to_json(server.agent().audio().state_message());
    EXPECT_THAT(head.out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head.out, HasSubstr("Content-Length: " + std::to_string(state.size()) + "\r\n"));
    EXPECT_THAT(head.out, HasSubstr("content-type: application/json\r\n"));
    EXPECT_THAT(head.out, ::testing::EndsWith("\r\n\r\n"));

    struct Case {
        std::string options;
        std::string path;
        std::string allow;
    };
    for (const Case& c : {Case{"-X POST", "/api/v1/info", "GET, HEAD"}, Case{"", "/api/v1/pair", "POST"},
                          Case{auth(phone) + " -X POST", "/api/v1/state", "GET, HEAD"},
                          Case{auth(phone) + " -X PUT", "/api/v1/command", "POST"}}) {
        SCOPED_TRACE(c.options + " " + c.path);
        const CommandResult result = run("curl -sS -i " + c.options + " " + shell_quote(server.url(c.path)));
        EXPECT_THAT(result.out, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
        EXPECT_THAT(result.out, HasSubstr("allow: " + c.allow + "\r\n"));
        EXPECT_THAT(result.out, HasSubstr("Content-Length: 0\r\n"));
        EXPECT_THAT(result.out, ::testing::EndsWith("\r\n\r\n"));
    }
}

TEST_F(PlainServerTest, KeepAliveReusesTheConnection) {
    const CommandResult result =
        run("curl -sS -v " + shell_quote(server.url("/api/v1/info")) + " " + shell_quote(server.url("/api/v1/info")) +
            " 2>&1 >/dev/null");
    EXPECT_THAT(result.out, HasSubstr("Re-using existing connection"));
}

TEST_F(PlainServerTest, BodyLimit) {
    testkit::TempDir dir;
    const std::string command = R"({"type":"getState"})";
    const auto write_body = [&](const std::string& name, std::size_t size) {
        std::ofstream(dir / name, std::ios::binary) << command << std::string(size - command.size(), ' ');
        return "--data-binary @" + shell_quote((dir / name).string());
    };
    // Exactly 2 MiB is read and parsed; one byte more is refused unread.
    const CurlResult fits = curl(server, auth(phone) + " " + write_body("fits", kMaxBody), "/api/v1/command");
    EXPECT_EQ(fits.status, 200u);
    EXPECT_EQ(fits.body, protocol::to_json(server.agent().audio().state_message()));
    const CurlResult too_long = curl(server, auth(phone) + " " + write_body("long", kMaxBody + 1), "/api/v1/command");
    EXPECT_EQ(too_long.status, 413u);
    // Also when the length is not announced in advance.
    const CurlResult chunked = curl(server, auth(phone) + " -H 'Transfer-Encoding: chunked' " +
                                                write_body("chunked", kMaxBody + 1),
                                    "/api/v1/command");
    EXPECT_EQ(chunked.status, 413u);
}

TEST_F(PlainServerTest, BrokenRequestClosesOnlyItsConnection) {
    const CommandResult broken = run("printf 'NOT HTTP AT ALL\\r\\n\\r\\n' | timeout 10 /usr/bin/python3 -c " +
                                     shell_quote("import socket,sys; s=socket.create_connection(('127.0.0.1'," +
                                                 std::to_string(server.port()) +
                                                 ")); s.sendall(sys.stdin.buffer.read()); "
                                                 "print(s.recv(100).split(b'\\r\\n')[0].decode())"));
    EXPECT_EQ(broken.out, "HTTP/1.1 400 Bad Request\n");
    EXPECT_EQ(curl(server, "", "/api/v1/info").status, 200u);
}

TEST_F(PlainServerTest, Http2WithPriorKnowledge) {
    const CurlResult result = curl(server, "--http2-prior-knowledge " + auth(phone), "/api/v1/state");
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.http_version, "2");
    EXPECT_EQ(result.body, protocol::to_json(server.agent().audio().state_message()));
}

// Wrong pairing codes count against the address they came from, over either
// HTTP version; a cross-site-shaped text/plain POST counts like any other.
// Attackers on 127.0.0.2 and .3 cannot close the offer for the phone on .1.
TEST_F(PlainServerTest, WrongPairingCodesAreCountedPerAddressOverBothVersions) {
    const agent::PairingCode offer = server.agent().pairing().begin();
    // A connection each: curl 7.88 fails to reuse an h2c connection.
    const auto post = [&](const std::string& options, const std::string& code, int times) {
        const std::string body = R"({"code":")" + code + R"(","deviceName":"Phone"})";
        std::string statuses;
        for (int i = 0; i < times; ++i) {
            statuses += run("curl -sS --max-time 20 " + options + " -o /dev/null -w '%{http_code}\\n' -d " +
                            shell_quote(body) + " " + shell_quote(server.url("/api/v1/pair")))
                            .out;
        }
        return statuses;
    };
    std::string refused;
    for (int i = 0; i < 10; ++i) refused += "403\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(post("--interface 127.0.0.2 -H 'Content-Type: text/plain'", "00", 10), refused);
    EXPECT_EQ(post("--interface 127.0.0.3 --http2-prior-knowledge", "00", 10), refused);
    EXPECT_EQ(post("--interface 127.0.0.2 --http2-prior-knowledge", offer.code, 1), "403\n");
    EXPECT_EQ(post("--interface 127.0.0.3", offer.code, 1), "403\n");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("pairing: too many wrong codes from 127.0.0.2;"), std::string::npos) << printed;
    EXPECT_NE(printed.find("pairing: too many wrong codes from 127.0.0.3;"), std::string::npos) << printed;
    EXPECT_EQ(post("--interface 127.0.0.1", offer.code, 1), "200\n");
}

TEST_F(PlainServerTest, RevocationTakesEffectOnAKeptAliveConnection) {
    // A connection checks a token once and then only whether its device is
    // still paired: the request after a revocation is refused, on the same
    // connection, on both versions.
    for (const char* version : {"h1", "h2"}) {
        SCOPED_TRACE(version);
        const testing::Device device = testing::pair_device(server.agent(), version);
        testkit::TempDir sync;
        auto client = std::async(std::launch::async, [&] {
            return run("timeout 30 /usr/bin/python3 " + shell_quote(testing::script("revoke_client.py")) + " " +
                       std::to_string(server.port()) + " " + device.token + " " + version + " " +
                       shell_quote(sync.path().string()));
        });
        for (int i = 0; i < 2000 && !std::filesystem::exists(sync / "ready"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(server.agent().registry().revoke(device.id));
        std::ofstream(sync / "go").close();
        const CommandResult result = client.get();
        EXPECT_THAT(lines(result.out),
                    ElementsAre("200 " + protocol::to_json(server.agent().audio().state_message()), "401 " + kUnauthorized,
                                "same connection"));
    }
}

TEST_F(PlainServerTest, AKeptAliveConnectionCarriesNothingFromOneRequestToTheNext) {
    // A connection reuses its request's storage: the next request must not
    // see the last one's token, fields or body. (The refusal without a token
    // comes last, because it closes the connection.)
    const std::string script = R"(
import http.client, sys
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
bearer = {"Authorization": "Bearer " + token}
steps = [
    ("GET", "/api/v1/state", dict(bearer, **{"X-One": "a" * 40, "X-Two": "b", "X-Three": "c" * 300}), None),
    ("POST", "/api/v1/command", bearer, b'{"type":"getState"}'),
    ("POST", "/api/v1/command", dict(bearer, **{"Content-Length": "0"}), None),
    ("GET", "/api/v1/state", bearer, None),
    ("GET", "/api/v1/state", {}, None),
]
sockets = []
for method, path, headers, body in steps:
    conn.request(method, path, body=body, headers=headers)
    sockets.append(conn.sock)
    response = conn.getresponse()
    response.read()
    print(response.status)
print("same connection" if all(s is sockets[0] for s in sockets) else "new connection")
)";
    const CommandResult result = run("timeout 30 /usr/bin/python3 -c " + shell_quote(script) + " " +
                                     std::to_string(server.port()) + " " + phone.token);
    EXPECT_THAT(lines(result.out), ElementsAre("200", "200", "400", "200", "401", "same connection"));
}

// A client that sends many requests before reading any answer: the
// answers soon fill the socket, and from then on each waits until the client
// reads. All of them must arrive, whole and in order. Prints three checks:
// an answer came, the answers are well beyond what the sockets hold, and
// every byte arrived in order.
std::string pipelined_answers(const TestServer& server, const testing::Device& phone) {
    const std::string script = R"(
import select, socket, ssl, sys, time
port, token, tls, count = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "tls", 40000
request = ("GET /api/v1/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n").encode()
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
def connect(receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return context.wrap_socket(s) if tls else s
one = connect()
one.sendall(request)
first = b""
while b"\r\n\r\n" not in first or len(first) < first.index(b"\r\n\r\n") + 4 + int(first.split(b"Content-Length: ")[1].split(b"\r\n")[0]):
    first += one.recv(65536)
one.close()
s = connect(4096)
s.setblocking(False)
out, sent, want, got = request * count, 0, first * count, bytearray()
start = time.monotonic()
while len(got) < len(want) and time.monotonic() - start < 30:
    reading = time.monotonic() - start > 0.5
    readable, writable, _ = select.select([s] if reading else [], [s] if sent < len(out) else [], [], 0.1)
    try:
        if writable:
            sent += s.send(out[sent:sent + 16384])
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
        pass
    while reading:
        try:
            chunk = s.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            break
        if not chunk:
            break
        got += chunk
print(len(first) > 0, len(want) > 8000000, bytes(got) == want)
)";
    const CommandResult result = run("timeout 60 /usr/bin/python3 -c " + shell_quote(script) + " " +
                                     std::to_string(server.port()) + " " + phone.token + " " +
                                     (server.tls() ? "tls" : "plain") + " 2>&1");
    return result.out;
}

TEST_F(PlainServerTest, PipelinedRequestsThatOutrunTheReaderAreAllAnsweredWhole) {
    EXPECT_EQ(pipelined_answers(server, phone), "True True True\n");
}

TEST_F(PlainServerTest, TlsClientFailsAgainstPlainServer) {
    const CommandResult result = run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                                     " -tls1_3 </dev/null >/dev/null 2>&1; echo $?");
    EXPECT_NE(result.out, "0\n");
    EXPECT_EQ(curl(server, "", "/api/v1/info").status, 200u);
}

// Runs one case of the hostile client against the server; its one line.
std::string hostile(const TestServer& server, const std::string& token, const std::string& which) {
    const CommandResult result = run("timeout 60 /usr/bin/python3 " + shell_quote(testing::script("hostile.py")) + " " +
                                     std::to_string(server.port()) + " " + shell_quote(token) + " " +
                                     shell_quote(which) + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.out;
    return result.out;
}

// What unpaired clients may send and what it costs them: the token is
// checked on the head, public bodies are small, the framing is strict.
TEST_F(PlainServerTest, HostileRequestsAreAnsweredFromTheHead) {
    struct Case {
        const char* which;
        const char* answer;
    };
    const Case cases[] = {
        // 401 before any of the body, then the connection closes.
        {"h1-401-before-body", "HTTP/1.1 401 Unauthorized closed\n"},
        // "100 Continue" only once the token is accepted.
        {"h1-expect-without-token", "HTTP/1.1 401 Unauthorized closed\n"},
        {"h1-expect-with-token", "HTTP/1.1 100 Continue / HTTP/1.1 200 OK\n"},
        // A pair request is small.
        {"h1-pair-over-public-cap", "HTTP/1.1 413 Payload Too Large closed\n"},
        {"h1-pair-chunked-over-public-cap", "HTTP/1.1 413 Payload Too Large closed\n"},
        // Any transfer coding but exactly "chunked" is refused, and the body
        // is never read as a request of its own.
        {"h1-te:xchunked", "HTTP/1.1 501 Not Implemented closed\n"},
        {"h1-te:chunked, identity", "HTTP/1.1 501 Not Implemented closed\n"},
        {"h1-te:identity", "HTTP/1.1 501 Not Implemented closed\n"},
        {"h1-te:chunked|chunked", "HTTP/1.1 400 Bad Request closed\n"},
        // Absolute-form targets: http and https only.
        {"h1-target:x://y/api/v1/info", "HTTP/1.1 400 Bad Request closed\n"},
        {"h1-target:HTTPS://y/api/v1/info", "HTTP/1.1 200 OK closed\n"},
        // HTTP/2: a small window, and a refused stream gets no credit.
        {"h2-401-before-body", "initial window 16384; 401 ended NO_ERROR credit 0\n"},
        {"h2-pair-over-public-cap", "initial window 16384; 413 ended NO_ERROR credit 0\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(hostile(server, phone.token, c.which), c.answer) << c.which;
    // None of it stopped the server.
    EXPECT_EQ(curl(server, auth(phone), "/api/v1/state").status, 200u);
}

class TlsServerTest : public ::testing::Test {
protected:
    TestServer server{true};
    const testing::Device phone = testing::pair_device(server.agent());

    CommandResult s_client(const std::string& options) const {
        return run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " + options +
                   " </dev/null 2>&1");
    }
};

TEST_F(TlsServerTest, HttpsWithCurl) {
    const CurlResult http1 = curl(server, "--http1.1 " + auth(phone), "/api/v1/state");
    EXPECT_EQ(http1.status, 200u);
    EXPECT_EQ(http1.http_version, "1.1");
    EXPECT_EQ(http1.body, protocol::to_json(server.agent().audio().state_message()));

    const CurlResult http2 = curl(server, "--http2 " + auth(phone), "/api/v1/state");
    EXPECT_EQ(http2.status, 200u);
    EXPECT_EQ(http2.http_version, "2");
    EXPECT_EQ(http2.body, http1.body);

    // h2 chosen by the client's first bytes when ALPN named nothing.
    const CurlResult prior = curl(server, "--http2-prior-knowledge --no-alpn " + auth(phone), "/api/v1/outputs");
    EXPECT_EQ(prior.status, 200u);
    EXPECT_EQ(prior.http_version, "2");
}

TEST_F(TlsServerTest, PipelinedRequestsThatOutrunTheReaderAreAllAnsweredWhole) {
    EXPECT_EQ(pipelined_answers(server, phone), "True True True\n");
}

TEST_F(TlsServerTest, HandshakeIsTls13WithAlpn) {
    struct Case {
        const char* alpn;
        const char* chosen;
    };
    for (const Case& c : {Case{"h2,http/1.1", "h2"}, Case{"http/1.1,h2", "h2"}, Case{"http/1.1", "http/1.1"},
                          Case{"h2", "h2"}}) {
        SCOPED_TRACE(c.alpn);
        const CommandResult result = s_client(std::string("-alpn ") + c.alpn);
        EXPECT_THAT(result.out, HasSubstr("New, TLSv1.3, Cipher is "));
        EXPECT_THAT(result.out, HasSubstr(std::string("ALPN protocol: ") + c.chosen + "\n"));
    }
    EXPECT_THAT(s_client("-alpn spdy/1").out, HasSubstr("No ALPN negotiated"));
    // No client certificate is asked for.
    EXPECT_THAT(s_client("").out, HasSubstr("No client certificate CA names sent"));

    const CommandResult old = s_client("-tls1_2");
    EXPECT_THAT(old.out, Not(HasSubstr("New, TLSv1.2")));
    EXPECT_THAT(old.out, HasSubstr("alert"));
}

// Elliptic-curve key exchange only: a finite-field group would let any
// client make the agent spend hundreds of milliseconds per handshake.
TEST_F(TlsServerTest, KeyExchangeOnlyWithX25519OrP256) {
    struct Case {
        const char* groups;
        const char* negotiated;  // nothing: the handshake fails
    };
    for (const Case& c : {Case{"X25519", "X25519"}, Case{"P-256", "prime256v1"}, Case{"ffdhe8192", nullptr},
                          Case{"ffdhe2048:P-384:P-521", nullptr}, Case{"X448", nullptr},
                          Case{"ffdhe8192:P-256", "prime256v1"}}) {
        SCOPED_TRACE(c.groups);
        const CommandResult result = s_client(std::string("-groups ") + c.groups);
        if (c.negotiated != nullptr) {
            EXPECT_THAT(result.out, HasSubstr("New, TLSv1.3, Cipher is "));
            EXPECT_THAT(result.out, HasSubstr(std::string("Server Temp Key: ")));
            EXPECT_THAT(result.out, HasSubstr(c.negotiated));
        } else {
            EXPECT_THAT(result.out, Not(HasSubstr("New, TLSv1.3")));
            EXPECT_THAT(result.out, HasSubstr("alert"));
        }
    }
}

TEST_F(TlsServerTest, PresentsTheIdentitysCertificate) {
    const CommandResult result =
        run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
            " </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum | cut -d' ' -f1");
    EXPECT_EQ(result.out, server.agent().registry().fingerprint() + "\n");
}

// Runs the scripted python client; returns its lines.
std::vector<std::string> ws_client(const TestServer& server, const std::string& token,
                                   const std::vector<std::string>& steps) {
    std::string command = "timeout 30 /usr/bin/python3 " + shell_quote(testing::script("ws_client.py")) + " " +
                          shell_quote(server.ws_url()) + " " + shell_quote(token);
    for (const auto& step : steps) command += " " + shell_quote(step);
    const CommandResult result = run(command + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.out;
    return lines(result.out);
}

void expect_session_rules(TestServer& server, const testing::Device& phone) {
    agent::Agent& agent = server.agent();
    const std::string hello = protocol::to_json(agent.hello());
    const std::string state = protocol::to_json(agent.audio().state_message());
    const std::string outputs = protocol::to_json(agent.audio().outputs_message());
    const auto received = ws_client(server, phone.token,
                                    {"recv:3", "send:{\"id\":3,\"type\":\"getOutputs\"}", "recv:1", "send:hello",
                                     "recv:1", "binary:00ff", "send:{\"id\":4,\"type\":\"getState\"}", "recv:1",
                                     "send:{\"type\":\"getState\"}", "recv:1"});
    ASSERT_EQ(received.size(), 7u);
    EXPECT_EQ(received[0], hello);
    EXPECT_EQ(received[1], state);
    EXPECT_EQ(received[2], outputs);
    EXPECT_EQ(received[3], with_reply(outputs, 3));
    EXPECT_THAT(received[4], StartsWith(R"({"type":"error","code":"badRequest","message":")"));
    EXPECT_THAT(received[4], Not(HasSubstr("replyTo")));
    // The binary frame got nothing; the session went on.
    EXPECT_EQ(received[5], with_reply(state, 4));
    EXPECT_EQ(received[6], state);
}

TEST_F(PlainServerTest, WebSocketSessionWithPythonClient) { expect_session_rules(server, phone); }

TEST_F(TlsServerTest, WebSocketSessionWithPythonClient) { expect_session_rules(server, phone); }

TEST_F(PlainServerTest, WebSocketUpgradeNeedsTheToken) {
    EXPECT_THAT(ws_client(server, "-", {"recv:1"}), ElementsAre("refused 401"));
    EXPECT_THAT(ws_client(server, std::string(64, '0'), {"recv:1"}), ElementsAre("refused 401"));
}

// A WebSocket client run by the test itself, for acting between frames.
class WsClient {
public:
    // receive_buffer: a small receive buffer makes the server's sends block
    // soon when the client stops reading.
    WsClient(std::uint16_t port, const std::string& token, int receive_buffer = 0) {
        asio::ip::tcp::socket& socket = ws_.next_layer();
        socket.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
            request.set(boost::beast::http::field::authorization, "Bearer " + token);
        }));
        ws_.handshake(switched_, "127.0.0.1", "/api/v1/ws");
    }

    // The server's answer to the upgrade request.
    const websocket::response_type& switched() const { return switched_; }

    // The next text message, or "closed CODE REASON" when the server closed.
    std::string read() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec == websocket::error::closed) {
            return "closed " + std::to_string(ws_.reason().code) + " " + std::string(ws_.reason().reason.c_str());
        }
        if (ec) return "error " + ec.message();
        return boost::beast::buffers_to_string(buffer.data());
    }

    std::uint16_t local_port() const { return ws_.next_layer().local_endpoint().port(); }

    void write(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }

    void ping() { ws_.ping({}); }

    // Counts the pongs that arrive while reading.
    void count_pongs(int& pongs) {
        ws_.control_callback([&pongs](websocket::frame_type kind, boost::beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
    }

private:
    asio::io_context context_;
    websocket::stream<asio::ip::tcp::socket> ws_{context_};
    websocket::response_type switched_;
};

// A session of `phone` and one of a second phone paired for the test, both
// past their three greeting messages.
struct TwoPhones {
    TwoPhones(TestServer& server, const testing::Device& phone)
        : other(testing::pair_device(server.agent(), "Second iPhone")),
          first(server.port(), phone.token),
          second(server.port(), other.token) {
        for (int i = 0; i < 3; ++i) {
            first.read();
            second.read();
        }
    }

    const testing::Device other;
    WsClient first;
    WsClient second;
};

// Bytes waiting in the send queue of the server's end of a loopback
// connection, from /proc/net/tcp.
std::optional<std::size_t> send_queue(std::uint16_t server_port, std::uint16_t client_port) {
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X 0100007F:%04X", server_port, client_port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        const std::size_t at = line.find(wanted);
        if (at == std::string::npos) continue;
        // "... local remote st tx_queue:rx_queue ..."
        std::istringstream fields(line.substr(at + std::strlen(wanted)));
        std::string state;
        std::string queues;
        fields >> state >> queues;
        return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return std::nullopt;
}

std::optional<float> volume_of(const std::string& json) {
    static const std::regex pattern(R"(^\{"type":"state","volume":([0-9.eE+-]+),)");
    std::smatch match;
    if (!std::regex_search(json, match, pattern)) return std::nullopt;
    return std::stof(match[1].str());
}

TEST_F(PlainServerTest, PushesEveryChange) {
    WsClient client(server.port(), phone.token);
    for (int i = 0; i < 3; ++i) client.read();
    const protocol::Message reply = server.agent().audio().apply(protocol::command::SetVolume{0.5f});
    EXPECT_EQ(client.read(), protocol::to_json(reply));
    // Selecting an output pushes outputs, then state.
    const auto outputs = std::get<protocol::message::Outputs>(server.agent().audio().outputs_message()).outputs;
    ASSERT_GE(outputs.size(), 2u);
    server.agent().audio().apply(protocol::command::SelectOutput{outputs[1].uid});
    EXPECT_THAT(client.read(), StartsWith(R"({"type":"outputs")"));
    EXPECT_EQ(client.read(), protocol::to_json(server.agent().audio().state_message()));
}

TEST_F(PlainServerTest, RevocationClosesOnlyThatDevicesSession) {
    TwoPhones phones(server, phone);
    ASSERT_TRUE(server.agent().registry().revoke(phone.id));
    EXPECT_EQ(phones.first.read(), "closed 1008 device revoked");
    phones.second.write(R"({"id":1,"type":"getState"})");
    EXPECT_THAT(phones.second.read(), ::testing::EndsWith(R"(,"replyTo":1})"));
}

TEST_F(PlainServerTest, PairingAndOtherRevocationsSendNothing) {
    WsClient client(server.port(), phone.token);
    for (int i = 0; i < 3; ++i) client.read();
    const testing::Device newcomer = testing::pair_device(server.agent(), "New iPhone");
    ASSERT_TRUE(server.agent().registry().revoke(newcomer.id));
    client.write(R"({"id":9,"type":"getState"})");
    // The first thing after the greeting is the reply.
    EXPECT_EQ(client.read(), with_reply(protocol::to_json(server.agent().audio().state_message()), 9));
}

// Changes the volume (to values below 0.9) while the client does not read,
// until the connection is full and the session is stuck in a send: its
// socket's send queue no longer grows while changes go on.
void fill_until_stuck(TestServer& server, const WsClient& client) {
    std::optional<std::size_t> queued;
    int unchanged = 0;
    for (int i = 1; unchanged < 3; ++i) {
        ASSERT_LT(i, 60000) << "the session never blocked";
        server.agent().audio().apply(protocol::command::SetVolume{static_cast<float>(i) / 65536.0f});
        if (i % 100 != 0) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = send_queue(server.port(), client.local_port());
        ASSERT_TRUE(now) << "no such connection in /proc/net/tcp";
        unchanged = (queued == now && *now > 0) ? unchanged + 1 : 0;
        queued = now;
    }
}

TEST_F(PlainServerTest, LaggingSessionSendsFreshStateFirst) {
    WsClient client(server.port(), phone.token, 4096);
    for (int i = 0; i < 3; ++i) client.read();
    // The phone stops reading while the volume keeps changing: first until
    // the session is stuck in a send...
    ASSERT_NO_FATAL_FAILURE(fill_until_stuck(server, client));
    // ...then many more than the broadcast holds for it.
    constexpr int kChanges = 1000;
    const auto volume = [](int i) { return 0.9f + static_cast<float>(i) / 65536.0f; };
    for (int i = 1; i <= kChanges; ++i) server.agent().audio().apply(protocol::command::SetVolume{volume(i)});

    std::vector<float> seen;
    while (std::count(seen.begin(), seen.end(), volume(kChanges)) < 2) {
        const std::string message = client.read();
        const auto v = volume_of(message);
        ASSERT_TRUE(v) << message;
        seen.push_back(*v);
        ASSERT_LT(seen.size(), 100000u) << "no end in sight";
    }
    // Once the phone reads again: the fresh state (the newest volume), then
    // the 256 events still held, oldest first.
    const std::size_t held = agent::kEventCapacity;
    ASSERT_GT(seen.size(), held + 1);
    EXPECT_EQ(seen[seen.size() - held - 1], volume(kChanges));
    for (std::size_t i = 0; i < held; ++i) {
        EXPECT_EQ(seen[seen.size() - held + i], volume(kChanges - static_cast<int>(held) + 1 + static_cast<int>(i)));
    }
    // Nothing of the second round came before the fresh state.
    EXPECT_LT(seen[seen.size() - held - 2], 0.9f) << seen.size();
}

// A revocation that the session has not taken from the broadcast yet (its
// writer is stuck on a phone that does not read) or never will (it lagged
// past the revocation's event) still closes it, and a command that arrives
// meanwhile is not carried out.
TEST_F(PlainServerTest, RevokedSessionIsClosedEvenBeforeItSeesTheEvent) {
    struct Case {
        const char* name;
        int changes_after_revoking;  // past the broadcast's capacity: the event is lost to the session
        bool command_after_revoking;
    };
    for (const Case c : {Case{"command while the event waits", 0, true},
                         Case{"event lost to a lag", static_cast<int>(agent::kEventCapacity) + 44, false}}) {
        SCOPED_TRACE(c.name);
        const testing::Device device = testing::pair_device(server.agent(), c.name);
        WsClient client(server.port(), device.token, 4096);
        for (int i = 0; i < 3; ++i) client.read();
        ASSERT_NO_FATAL_FAILURE(fill_until_stuck(server, client));
        ASSERT_TRUE(server.agent().registry().revoke(device.id));
        for (int i = 1; i <= c.changes_after_revoking; ++i) {
            server.agent().audio().apply(protocol::command::SetVolume{0.9f + static_cast<float>(i) / 65536.0f});
        }
        const auto volume_now = volume_of(protocol::to_json(server.agent().audio().state_message()));
        if (c.command_after_revoking) client.write(R"({"id":1,"type":"setVolume","value":0.95})");
        // The phone reads again: what was already on its way, then the close;
        // no reply, nothing of the changes made after the revocation.
        std::string message;
        for (int read = 0; read < 100000; ++read) {
            message = client.read();
            if (!message.starts_with("{")) break;
            EXPECT_THAT(message, Not(HasSubstr("replyTo")));
            const auto v = volume_of(message);
            ASSERT_TRUE(v) << message;
            EXPECT_LT(*v, 0.9f);
        }
        EXPECT_EQ(message, "closed 1008 device revoked");
        EXPECT_EQ(volume_of(protocol::to_json(server.agent().audio().state_message())), volume_now);
    }
}

// Pushes that the phone's connection takes only in part, while the phone
// pings and sends commands: pongs and replies never cut into a push, so
// every frame arrives whole (the client's reader fails on any broken frame)
// and the newest change comes last.
TEST_F(PlainServerTest, PartlySentPushesKeepFramesWhole) {
    WsClient client(server.port(), phone.token, 4096);
    for (int i = 0; i < 3; ++i) client.read();
    ASSERT_NO_FATAL_FAILURE(fill_until_stuck(server, client));
    int pongs = 0;
    client.count_pongs(pongs);
    client.ping();
    client.write(R"({"id":7,"type":"getState"})");
    client.ping();
    // Pushes of several sizes: some frame headers of 2 bytes, some of 4.
    for (int i = 1; i <= 100; ++i) server.agent().audio().apply(protocol::command::SetVolume{0.9f + static_cast<float>(i) / 65536.0f});
    float last = 0.0f;
    bool replied = false;
    for (int read = 0; read < 100000 && !(replied && last == 0.9f + 100.0f / 65536.0f); ++read) {
        const std::string message = client.read();
        const auto v = volume_of(message);
        ASSERT_TRUE(v) << message;
        if (message.find(R"("replyTo":7)") != std::string::npos) {
            replied = true;
            continue;
        }
        last = *v;
    }
    EXPECT_TRUE(replied);
    EXPECT_EQ(last, 0.9f + 100.0f / 65536.0f);
    EXPECT_EQ(pongs, 2);
}

// Messages up to 1 MiB are read (a request with padding is answered); a
// larger one ends the session with close code 1009.
TEST_F(PlainServerTest, WebSocketMessageLimit) {
    struct Case {
        std::size_t size;
        std::string expected;
    };
    const std::string reply = with_reply(protocol::to_json(server.agent().audio().state_message()), 5);
    for (const Case& c : {Case{kMaxWebSocketMessage, reply}, Case{kMaxWebSocketMessage + 1, "closed 1009 "}}) {
        SCOPED_TRACE(c.size);
        WsClient client(server.port(), phone.token);
        for (int i = 0; i < 3; ++i) client.read();
        std::string request = R"({"id":5,"type":"getState","padding":""})";
        request.insert(request.size() - 2, c.size - request.size(), 'x');
        ASSERT_EQ(request.size(), c.size);
        client.write(request);
        EXPECT_EQ(client.read(), c.expected);
    }
}

// The switch to WebSocket names no library, and the session's socket has
// TCP keepalive, so that a phone gone from the network is noticed.
TEST_F(PlainServerTest, SessionSocketKeepsAliveAndNamesNoLibrary) {
    WsClient client(server.port(), phone.token);
    EXPECT_EQ(std::string(client.switched()[boost::beast::http::field::server]), std::string(kServerName));
    client.read();
    const CommandResult sockets =
        run("ss -tnoH state established '( sport = :" + std::to_string(server.port()) + " and dport = :" +
            std::to_string(client.local_port()) + " )'");
    EXPECT_THAT(sockets.out, HasSubstr("timer:(keepalive,"));
}

// One token opening many sessions keeps only its newest few: each one too
// many closes the device's oldest with 1008 "too many sessions", and the
// newest, and other devices' sessions, work on.
TEST_F(PlainServerTest, ADeviceKeepsOnlyItsNewestSessions) {
    constexpr std::size_t kOpened = 20;
    const testing::Device other = testing::pair_device(server.agent(), "Second iPhone");
    WsClient bystander(server.port(), other.token);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t i = 0; i < kOpened; ++i) {
        clients.push_back(std::make_unique<WsClient>(server.port(), phone.token));
        for (int greeting = 0; greeting < 3; ++greeting) ASSERT_THAT(clients.back()->read(), StartsWith("{"));
    }
    for (std::size_t i = 0; i < kOpened - kMaxSessionsPerDevice; ++i) {
        EXPECT_EQ(clients[i]->read(), "closed 1008 too many sessions") << "session " << i;
    }
    for (std::size_t i = kOpened - kMaxSessionsPerDevice; i < kOpened; ++i) {
        clients[i]->write(R"({"id":)" + std::to_string(i) + R"(,"type":"getState"})");
        EXPECT_THAT(clients[i]->read(), ::testing::EndsWith(",\"replyTo\":" + std::to_string(i) + "}"));
    }
    EXPECT_EQ(DeviceSessions::shared().count(&server.agent(), phone.id), kMaxSessionsPerDevice);
    for (int greeting = 0; greeting < 3; ++greeting) bystander.read();
    bystander.write(R"({"id":1,"type":"getState"})");
    EXPECT_THAT(bystander.read(), ::testing::EndsWith(R"(,"replyTo":1})"));
    clients.clear();
}

// When the agent stops, every session closes with 1001 "going away".
TEST_F(PlainServerTest, GoingAwayClosesEverySession) {
    TwoPhones phones(server, phone);
    server.agent().emit(agent::event::GoingAway{});
    EXPECT_EQ(phones.first.read(), "closed 1001 going away");
    EXPECT_EQ(phones.second.read(), "closed 1001 going away");
}

// A WebSocket peer written by hand on a plain socket, for peers that break
// the closing handshake: it answers close frames, or not, as told, and never
// closes its end of the connection.
class HandWrittenPeer {
public:
    HandWrittenPeer(std::uint16_t port, const std::string& token) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
            return;
        }
        send_bytes("GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                   "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        while (received_.find("\r\n\r\n") == std::string::npos && receive()) {
        }
        received_.erase(0, received_.find("\r\n\r\n") + 4);
    }
    HandWrittenPeer(const HandWrittenPeer&) = delete;
    HandWrittenPeer& operator=(const HandWrittenPeer&) = delete;
    ~HandWrittenPeer() { ::close(fd_); }

    // The opcode of the next whole frame from the server (its payload
    // dropped), or nothing when the connection ends first.
    std::optional<int> next_frame() {
        for (;;) {
            if (received_.size() >= 2) {
                const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(received_[i]); };
                // The agent's frames are all under 64 KiB.
                std::size_t head = 2;
                std::size_t length = byte(1) & 0x7f;
                if (length == 126) {
                    head = 4;
                    length = received_.size() >= 4 ? (std::size_t{byte(2)} << 8) | byte(3) : received_.size();
                }
                if (received_.size() >= head + length) {
                    const int opcode = byte(0) & 0x0f;
                    received_.erase(0, head + length);
                    return opcode;
                }
            }
            if (!receive()) return std::nullopt;
        }
    }

    // A masked close frame with code 1000, as a client sends it.
    void send_close() { send_bytes(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)); }

    // Seconds until the server ends the connection, reading whatever comes
    // meanwhile; nothing if that takes more than a minute.
    std::optional<double> seconds_until_closed() {
        const auto start = std::chrono::steady_clock::now();
        while (receive()) {
        }
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (waited > std::chrono::minutes(1)) return std::nullopt;
        return waited.count();
    }

private:
    void send_bytes(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // False at the end of the connection, or after a minute without a byte.
    bool receive() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 60'000) != 1) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string received_;
};

// Whichever side begins the closing handshake, and whether or not the peer
// answers, the agent closes the connection within its close timeout, also
// when the peer keeps its end open.
TEST_F(PlainServerTest, ClosingHandshakeEndsTheConnectionInTime) {
    struct Case {
        const char* name;
        bool agent_begins;  // by a revocation; otherwise the phone sends the close
        bool peer_answers;  // the phone answers the agent's close frame
    };
    for (const Case c : {Case{"the phone closes", false, false}, Case{"the agent closes, the phone answers", true, true},
                         Case{"the agent closes, the phone is silent", true, false}}) {
        SCOPED_TRACE(c.name);
        const testing::Device device = testing::pair_device(server.agent(), c.name);
        HandWrittenPeer peer(server.port(), device.token);
        for (int greeting = 0; greeting < 3; ++greeting) ASSERT_EQ(peer.next_frame(), 1);  // text
        if (c.agent_begins) {
            ASSERT_TRUE(server.agent().registry().revoke(device.id));
            ASSERT_EQ(peer.next_frame(), 8);  // close
            if (c.peer_answers) peer.send_close();
        } else {
            peer.send_close();
            ASSERT_EQ(peer.next_frame(), 8);  // the answer
        }
        const std::optional<double> seconds = peer.seconds_until_closed();
        ASSERT_TRUE(seconds) << "the connection stayed open";
        EXPECT_LT(*seconds, static_cast<double>(kCloseTimeout.count()) + 5.0);
    }
}

TEST(WebSocketSession, DeviceRevokedBeforeSubscribingIsClosedAtOnce) {
    // The router let the request through, then the device was revoked before
    // the session subscribed to the events that would have told it.
    testing::TestAgent test_agent(false);
    const testing::Device phone = testing::pair_device(*test_agent.agent);
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::verb::get, "/api/v1/ws", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_TRUE(test_agent.agent->registry().revoke(phone.id));

    asio::io_context context;
    asio::local::stream_protocol::socket server_side(context);
    asio::local::stream_protocol::socket client_side(context);
    asio::local::connect_pair(server_side, client_side);
    asio::co_spawn(context, run_websocket(server_side, request, test_agent.agent, phone.id), asio::detached);
    std::thread runner([&context] { context.run(); });

    // The switch, then at once the close frame (unmasked, from the server):
    // code 1008 and the reason.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    http::response<http::string_body> switched;
    http::read(client_side, buffer, switched, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(switched.result_int(), 101u);
    const std::string close_frame = std::string("\x88\x10\x03\xf0", 4) + "device revoked";
    while (buffer.size() < close_frame.size() && !ec) {
        buffer.commit(client_side.read_some(buffer.prepare(64), ec));
    }
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), close_frame);
    client_side.close();
    runner.join();
}

TEST(ServeTest, AddressInUseEndsServeAtOnce) {
    TestServer first(false);
    testing::TestAgent second(false);
    const auto outcome =
        run_serve({asio::ip::make_address("127.0.0.1"), first.port()}, second.agent, 1);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Address already in use (os error 98)");
    EXPECT_EQ(outcome.error().os_error, 98);

    // serve itself, with its own pool for the TLS configuration.
    testing::TestAgent third(true);
    asio::io_context context;
    auto served = asio::co_spawn(context, serve({asio::ip::make_address("127.0.0.1"), first.port()}, third.agent),
                                 asio::use_future);
    context.run();
    EXPECT_EQ(served.get().message, "Address already in use (os error 98)");
}

TEST(ServeTest, UnusableKeyEndsServeWithTheTlsError) {
    // An identity whose key belongs to another certificate.
    auto identity = store::Identity::generate({"studio.local", "localhost"});
    const auto other = store::Identity::generate({"elsewhere.local"});
    ASSERT_TRUE(identity && other);
    identity->key_der = other->key_der;
    testkit::TempDir dir;
    ASSERT_TRUE(store::FileStore(dir / "identity.json").save(*identity));
    const auto agent = agent::testing::make_test_agent(
        dir.path(), {.endpoint = {.host = "studio.local", .name = "Studio", .port = 0, .tls = true}});
    ASSERT_TRUE(agent);
    const auto outcome = run_serve({asio::ip::make_address("127.0.0.1"), 0}, agent, 1);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message, HasSubstr("key values mismatch"));
    EXPECT_EQ(outcome.error().os_error, 0);
}

// Whether the agent has emitted GoingAway among the events `events` holds.
bool heard_going_away(agent::EventSubscription& events) {
    bool heard = false;
    while (const auto item = events.try_recv()) {
        const auto* event = std::get_if<agent::Event>(&*item);
        heard = heard || (event != nullptr && std::holds_alternative<agent::event::GoingAway>(*event));
    }
    return heard;
}

// A stop through the token ends run_serve in order: the listening socket
// closes, the sessions are told that the agent goes away, and it returns
// success; a connection still open does not hold it. A stop asked before
// run_serve starts ends it the same way.
TEST(ServeTest, StopTokenEndsRunServeInOrder) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "stop asked before the call" : "stop asked while serving");
        testing::TestAgent served(false);
        auto events = served.agent->subscribe();
        const asio::ip::tcp::endpoint address(asio::ip::make_address("127.0.0.1"), testkit::free_port());
        std::stop_source stop;
        if (early) stop.request_stop();
        auto outcome = std::async(std::launch::async, [&] { return run_serve(address, served.agent, 2, stop.get_token()); });

        asio::io_context context;
        asio::ip::tcp::socket held(context);
        if (!early) {
            boost::system::error_code ec = asio::error::connection_refused;
            for (int attempt = 0; attempt < 500 && ec; ++attempt) {
                held.close();
                held.connect(address, ec);
                if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_FALSE(ec) << ec.message();
            stop.request_stop();
        }
        const auto result = outcome.get();
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        EXPECT_TRUE(heard_going_away(events));
        asio::ip::tcp::socket late(context);
        boost::system::error_code refused;
        late.connect(address, refused);
        EXPECT_EQ(refused, asio::error::connection_refused);
    }
}

TEST(TlsContextTest, RefusesGarbage) {
    const auto identity = store::Identity::generate({"localhost"});
    ASSERT_TRUE(identity);
    const auto certificate = identity->cert_der_bytes();
    const auto key = identity->key_der_bytes();
    EXPECT_TRUE(make_tls_context(certificate, key));
    const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01};
    for (const auto& [c, k] : {std::pair{garbage, key}, std::pair{certificate, garbage},
                               std::pair{std::vector<std::uint8_t>{}, key}, std::pair{certificate, std::vector<std::uint8_t>{}}}) {
        const auto built = make_tls_context(c, k);
        ASSERT_FALSE(built);
        EXPECT_FALSE(built.error().empty());
    }
}

}  // namespace
}  // namespace kestrimon::server
