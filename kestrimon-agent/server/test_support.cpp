/*
 * Builds the fixtures for server tests: an agent, a device paired with it, a single routed
 * request, and a live server on loopback. Pairing and routing run in-process without a socket,
 * while the live server accepts real connections. Its constructor starts the worker threads and
 * returns once a coroutine on the first context has published the port; its destructor stops the
 * contexts and joins the threads.
 */
#include "server/test_support.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "agent/test_support.hpp"

namespace kestrimon::server::testing {

namespace asio = boost::asio;

// A null backend selects mock audio. The agent takes both the folder path and the audio, so those
// two members must stay declared before it.
TestAgent::TestAgent(bool tls, std::shared_ptr<audio::AudioBackend> backend)
    : audio(backend ? std::move(backend) : std::make_shared<audio::MockAudio>()),
      agent(agent::testing::make_test_agent(
          dir.path(), {.audio = audio,
                       .endpoint = {.host = "studio.local", .name = "Studio", .port = 0, .tls = tls}})) {}

Device pair_device(agent::Agent& agent, std::string_view name) {
    const agent::PairingCode offer = agent.pairing().begin();
    auto paired = agent.pairing().pair(offer.code, name);
    if (!paired) {
        ADD_FAILURE() << "pairing failed";
        return {};
    }
    // A token that does not authenticate becomes an empty id, which the check below reports
    // without ending the test.
    Device device{paired->token, agent.registry().authenticate(paired->token).value_or("")};
    EXPECT_FALSE(device.id.empty());
    return device;
}

RouteResult handle(const Router& router, HttpRequest request) {
    boost::asio::io_context context;
    std::optional<RouteResult> result;
    boost::asio::co_spawn(context, router.handle(std::move(request)),
                          [&](const std::exception_ptr& failure, RouteResult routed) {
                              // Rethrowing here carries a route's exception out of run() and into
                              // the calling test.
                              if (failure) std::rethrow_exception(failure);
                              result = std::move(routed);
                          });
    context.run();
    return std::move(result).value();
}

TestServer::TestServer(bool tls, std::shared_ptr<audio::AudioBackend> backend)
    : tls_(tls), agent_(tls, std::move(backend)) {
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    std::vector<asio::any_io_executor> executors;
    for (int i = 0; i < 2; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        executors.emplace_back(contexts_.back()->get_executor());
    }
    asio::co_spawn(
        *contexts_.front(),
        [this, &bound, executors]() -> asio::awaitable<void> {
            auto server = co_await Server::bind({asio::ip::make_address("127.0.0.1"), 0}, agent_.agent,
                                                blocking_.get_executor());
            if (!server) {
                ADD_FAILURE() << "cannot start the server: " << server.error().message;
                // Port 0 marks the failure; without a value here the constructor would wait
                // forever on the future.
                bound.set_value(0);
                co_return;
            }
            server->spread_over(executors);
            bound.set_value(server->local_endpoint().port());
            co_await server->run();
        },
        asio::detached);
    for (auto& context : contexts_) {
        // Captures the context itself, not the loop variable. The second context starts with no
        // work, so without the guard its run() could return at once.
        workers_.emplace_back([&context = *context] {
            // Runs until the server goes away, with or without connections.
            const auto busy = asio::make_work_guard(context);
            context.run();
        });
    }
    // Blocks until the coroutine has set the port, which also keeps the local promise alive while
    // the coroutine refers to it.
    port_ = port.get();
}

TestServer::~TestServer() {
    // The work guards keep run() from returning by itself, so joining before stopping would hang.
    for (auto& context : contexts_) context->stop();
    for (auto& worker : workers_) worker.join();
}

std::string TestServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TestServer::ws_url(std::string_view path) const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string script(std::string_view name) {
    return std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-agent/server/tests/" + std::string(name);
}

}  // namespace kestrimon::server::testing
