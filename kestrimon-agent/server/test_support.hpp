// Shared by the server's tests: an agent on mock audio with a file store in
// a temporary folder, a real server for it on 127.0.0.1, paired devices, and
// running client programs.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/agent.hpp"
#include "audio/audio.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "kestrimon/testkit/files.hpp"
#include "kestrimon/testkit/run.hpp"

namespace kestrimon::server::testing {

// An agent with a fresh identity in its own folder.
struct TestAgent {
    explicit TestAgent(bool tls = true, std::shared_ptr<audio::AudioBackend> backend = nullptr);

    testkit::TempDir dir;
    std::shared_ptr<audio::AudioBackend> audio;
    std::shared_ptr<agent::Agent> agent;
};

struct Device {
    std::string token;
    std::string id;
};

// Pairs a phone in-process, as the pair route would.
Device pair_device(agent::Agent& agent, std::string_view name = "Test iPhone");

// The router's answer to a request, awaited on a context of its own.
RouteResult handle(const Router& router, HttpRequest request);

// A server for a TestAgent, bound to 127.0.0.1 on a port of the system's
// choosing and run as the agent runs it, on two io_contexts with a thread
// each that take the connections in turn, until the object goes away.
class TestServer {
public:
    explicit TestServer(bool tls = true, std::shared_ptr<audio::AudioBackend> backend = nullptr);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    agent::Agent& agent() { return *agent_.agent; }
    std::uint16_t port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:{port}{path}" or https.
    std::string url(std::string_view path) const;
    std::string ws_url(std::string_view path = "/api/v1/ws") const;

private:
    bool tls_;
    TestAgent agent_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    boost::asio::thread_pool blocking_{1};
    std::uint16_t port_ = 0;
    std::vector<std::thread> workers_;
};

using testkit::CommandResult;
using testkit::run;
using testkit::shell_quote;

// The helper scripts under server/tests/.
std::string script(std::string_view name);

}  // namespace kestrimon::server::testing

namespace kestrimon::server {
// A failed comparison shows a response body as its text.
inline void PrintTo(const Body& body, std::ostream* out) { *out << body.view(); }
}  // namespace kestrimon::server
