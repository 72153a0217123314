/*
 * Checks the HTTP/1 steps one at a time, without a socket: reading a request, refusing unsupported
 * framing, formatting a response and giving storage back. Requests pass through a helper that
 * feeds the parser from a memory buffer, so a test can look at the filled request directly.
 * Several tests reuse one request or one output string on purpose, because leftovers show up only
 * on the second use. The last test leaves this isolation: it starts a server, loads it from a
 * Python client and judges it by the resident memory of the test process.
 */
#include "server/http1_impl.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

#include "server/test_support.hpp"

namespace kestrimon::server::http1_steps {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro, while Clang is asked through __has_feature. That question sits in its
// own nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() check on the same line.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace http = boost::beast::http;

// Parses one whole request from `bytes` into `into`, as a connection does:
// the head first, then the body under the given limit.
boost::system::error_code read_request(std::string_view bytes, HttpRequest& into, std::size_t body_limit = kMaxBody) {
    boost::beast::flat_buffer buffer;
    // prepare() hands out writable space and commit() makes the copied bytes readable; without the
    // commit the parser would see an empty buffer.
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(bytes.size()), boost::asio::buffer(bytes)));
    RequestReader reader(into);
    reader.header_limit(kMaxRequestHeader);
    // Beast can reject a declared Content-Length as soon as it finishes the head, so no limit is
    // in force until the head is through. The caller's limit is set before the first body byte is
    // parsed.
    reader.body_limit(boost::none);
    if (auto ec = parse_buffered_head(reader, buffer)) return ec;
    reader.body_limit(body_limit);
    boost::system::error_code ec;
    // put() may take just part of the buffer, so it is called until the message is complete. A
    // request without a body is done after its head and skips the loop; a truncated one runs out
    // of bytes and returns need_more instead of spinning.
    while (!reader.is_done() && !ec) {
        if (buffer.size() == 0) return http::error::need_more;
        buffer.consume(reader.put(buffer.data(), ec));
    }
    return ec;
}

TEST(RequestReader, FieldsArriveLowerCasedInOrderWithTheBody) {
    HttpRequest request;
    ASSERT_FALSE(read_request("POST /api/v1/command?x=1 HTTP/1.1\r\nHost: a\r\nX-Two: 1\r\nx-two: 2\r\n"
                              "Content-Length: 5\r\n\r\nhello",
                              request));
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/command?x=1");
    // The comparison covers order and duplicates: the two x-two fields stay separate entries and
    // are not merged into one value.
    const Headers expected{{"host", "a"}, {"x-two", "1"}, {"x-two", "2"}, {"content-length", "5"}};
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.body, "hello");
}

TEST(RequestReader, ChunkedBodyIsJoinedAndItsLimitHolds) {
    HttpRequest request;
    const std::string chunked =
        "POST /api/v1/command HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    ASSERT_FALSE(read_request(chunked, request));
    EXPECT_EQ(request.body, "abcde");
    HttpRequest limited;
    // The chunks hold 3 and 2 bytes: the first fits under the limit of 4, the second brings the
    // total to 5 and must fail.
    EXPECT_EQ(read_request(chunked, limited, 4), http::error::body_limit);
}

// A kept-alive connection reuses one HttpRequest: nothing of the request
// before may show in the next.
TEST(RequestReader, AReusedRequestKeepsNothingOfTheLastOne) {
    HttpRequest request;
    ASSERT_FALSE(read_request("POST /api/v1/pair HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\nX-A: b\r\n"
                              "Content-Length: 2\r\n\r\n{}",
                              request));
    // Set by hand to stand for an admitted request. If the next read kept it, a request without
    // any Authorization field would still carry this device.
    request.admitted_device = "phone";
    ASSERT_FALSE(read_request("GET /api/v1/info HTTP/1.1\r\nHost: b\r\n\r\n", request));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/info");
    EXPECT_EQ(request.headers, (Headers{{"host", "b"}}));
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(request.admitted_device);
}

TEST(FramingRefusal, OnlyOneChunkedCodingPasses) {
    struct Case {
        Headers headers;
        bool refused;
    };
    // Letter case and surrounding blanks do not matter, but a second coding, a repeated field or
    // an empty value is refused. A request without the field passes.
    const std::vector<Case> cases{
        {{}, false},
        {{{"transfer-encoding", "chunked"}}, false},
        {{{"transfer-encoding", " Chunked\t"}}, false},
        {{{"transfer-encoding", "gzip, chunked"}}, true},
        {{{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}}, true},
        {{{"transfer-encoding", ""}}, true},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.headers = c.headers;
        const auto refusal = framing_refusal(request);
        EXPECT_EQ(refusal.has_value(), c.refused) << (c.headers.empty() ? "" : c.headers.front().second);
        if (refusal) {
            EXPECT_EQ(refusal->status, 501u);
        }
    }
}

TEST(FormatResponse, StatusFieldsLengthConnectionAndBody) {
    HttpResponse json{.status = 200, .headers = {{"content-type", "application/json"}}, .body = "{}"};
    HttpResponse allow{.status = 405, .headers = {{"allow", "POST"}}, .body = ""};
    HttpResponse none{.status = 204, .headers = {}, .body = ""};
    struct Case {
        const HttpResponse* response;
        unsigned version;
        bool head;
        bool keep_alive;
        std::string_view expected;
    };
    // HTTP/1.1 connections persist by default, so Connection appears there when closing; for
    // HTTP/1.0 it is the reverse. An empty 405 still states a length of 0, while a 204 has no
    // Content-Length at all.
    const std::vector<Case> cases{
        {&json, 11, false, true, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
        // HEAD: the GET answer's length, no body.
        {&json, 11, true, true, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: 2\r\n\r\n"},
        {&json, 11, false, false,
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
        {&json, 10, false, true,
         "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}"},
        {&json, 10, false, false, "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
        {&allow, 11, false, true, "HTTP/1.1 405 Method Not Allowed\r\nallow: POST\r\nContent-Length: 0\r\n\r\n"},
        {&none, 11, false, true, "HTTP/1.1 204 No Content\r\n\r\n"},
    };
    // One buffer for all, as a connection keeps one: a longer response
    // before must leave nothing behind.
    std::string out(512, 'x');
    for (const Case& c : cases) {
        format_response(*c.response, c.version, c.head, c.keep_alive, out);
        EXPECT_EQ(out, c.expected);
    }
}

// A request head of `fields` one-letter fields, just under the header limit
// at ten thousand.
std::string many_fields(std::size_t fields) {
    // Each added field takes 5 bytes, so ten thousand come to 50,000, plus 38 for the rest of the
    // head.
    std::string head = "GET /api/v1/info HTTP/1.1\r\nHost: a\r\n";
    for (std::size_t i = 0; i < fields; ++i) head += "x:y\r\n";
    return head + "\r\n";
}

// What an idle connection keeps between requests: a small request's storage
// (reused for the next one), nothing of a large one's.
TEST(IdleStorage, ALargeRequestGivesItsStorageBackAndASmallOneKeepsIt) {
    HttpRequest request;
    boost::beast::flat_buffer buffer;
    std::string response;
    ASSERT_FALSE(read_request(many_fields(10000), request));
    ASSERT_EQ(request.headers.size(), 10001u);
    // Shows that the request really holds large storage; otherwise the checks after the release
    // would pass without proving anything.
    EXPECT_GT(request_storage(request), std::size_t{10000} * sizeof(Headers::value_type));
    // prepare() allocates capacity without adding readable bytes, which is enough here, as
    // read_request() parses from a buffer of its own.
    buffer.prepare(kMaxRequestHeader);
    response.resize(kMaxRequestHeader);
    release_large_storage(request, buffer, response);
    EXPECT_LE(request_storage(request), kKeptRequestStorage);
    EXPECT_EQ(buffer.capacity(), 0u);
    // An empty string may have a nonzero capacity of its own (the small-string buffer), so the
    // measure is a fresh string, not zero.
    EXPECT_EQ(response.capacity(), std::string().capacity());

    ASSERT_FALSE(read_request("GET /api/v1/state HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\n\r\n", request));
    const std::size_t small = request_storage(request);
    // Equal sizes alone would not reveal storage that was freed and allocated again; an unchanged
    // address does.
    const auto* const fields = request.headers.data();
    release_large_storage(request, buffer, response);
    EXPECT_EQ(request_storage(request), small);
    EXPECT_EQ(request.headers.data(), fields);
}

// The same against the real server: a hundred connections, each left idle
// after a request of ten thousand fields, hold about nothing of them. (Kept,
// the fields' storage alone would come to some 64 MB.)
TEST(IdleStorage, IdleConnectionsAfterHugeHeadsHoldLittle) {
    // AddressSanitizer keeps freed memory in quarantine (256 MiB by
    // default), so resident memory says nothing about what was given back.
    if (kAddressSanitizer) GTEST_SKIP() << "resident memory is not measurable under AddressSanitizer";
    testing::TestServer server(false);
    // The first connection is made before the baseline is read, so one-time allocations are not
    // counted as growth. The list keeps the other hundred sockets open until memory is read again,
    // and ask() waits for the whole answer, so each request has been served by then. VmRSS is in
    // kB, hence the division by 1024.
    const std::string script = R"(
import socket, sys
port, pid, count = int(sys.argv[1]), sys.argv[2], 100
head = ("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n" + "x:y\r\n" * 10000 + "\r\n").encode()
def rss():
    for line in open("/proc/" + pid + "/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def ask(s):
    s.sendall(head)
    answer = b""
    while b"\r\n\r\n" not in answer or len(answer) < answer.index(b"\r\n\r\n") + 4 + int(answer.split(b"Content-Length: ")[1].split(b"\r\n")[0]):
        more = s.recv(65536)
        if not more:
            return b""
        answer += more
    return answer
def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s, ask(s).split(b" ")[1:2] == [b"200"]
warm, ok = connect()
before = rss()
kept = [connect() for _ in range(count)]
print(sum(ok for _, ok in kept), (rss() - before) // 1024)
)";
    // The script watches this very process through its pid. Standard error is merged in, so a
    // Python failure ends up in the message of the sscanf check below.
    const testing::CommandResult result =
        testing::run("timeout 60 /usr/bin/python3 -c " + testing::shell_quote(script) + " " +
                     std::to_string(server.port()) + " " + std::to_string(::getpid()) + " 2>&1");
    int answered = -1;
    long grown_mib = -1;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %ld", &answered, &grown_mib), 2) << result.out;
    EXPECT_EQ(answered, 100);
    // 16 MiB over a hundred connections leaves about 160 KiB each, well under the roughly 640 KB
    // that ten thousand kept fields would take.
    EXPECT_LT(grown_mib, 16) << "resident memory grew by " << grown_mib << " MiB";
}

}  // namespace
}  // namespace kestrimon::server::http1_steps
