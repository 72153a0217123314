// Shared by the fuzz targets of the server: an agent on mock audio with a
// paired device, its router, a socket pair on which the server side runs an
// HTTP/1.1 connection, and the driver's part for an HTTP/2 connection.
#pragma once

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "agent/agent.hpp"
#include "audio/audio.hpp"
#include "server/http1_impl.hpp"
#include "server/http2.hpp"
#include "store/store.hpp"

namespace kestrimon::fuzz {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct ServerFixture {
    ServerFixture() {
        namespace fs = std::filesystem;
        std::string dir = (fs::temp_directory_path() / "server-fuzz-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        auto created = agent::Agent::create(std::make_shared<audio::MockAudio>(),
                                            std::make_unique<store::FileStore>(fs::path(dir) / "id.json"),
                                            agent::Endpoint{"fuzz.local", "Fuzz", 47801, false});
        if (!created) std::abort();
        agent = std::move(created).value();
        const auto offer = agent->pairing().begin();
        auto paired = agent->pairing().pair(offer.code, "Fuzz phone");
        if (!paired) std::abort();
        token = paired->token;
        router = server::router(agent);
    }

    // Serves HTTP/1.1 on one end of a new socket pair and runs `client` on
    // the other until both are done.
    template <class Client>
    void run(Client client) {
        Socket client_side(context);
        Socket server_side(context);
        asio::local::connect_pair(client_side, server_side);
        asio::co_spawn(context, serve(std::move(server_side), router), asio::detached);
        asio::co_spawn(context, client(client_side), asio::detached);
        context.restart();
        context.run();
    }

    std::shared_ptr<agent::Agent> agent;
    std::string token;
    std::shared_ptr<const server::Router> router;
    asio::io_context context;

private:
    static asio::awaitable<void> serve(Socket socket, std::shared_ptr<const server::Router> router) {
        co_await server::serve_http1_on(socket, std::move(router), std::string());
    }
};

// Reads until the other side has closed.
inline asio::awaitable<void> drain(Socket& socket) {
    std::array<char, 16 * 1024> sink{};
    for (;;) {
        const auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
}

// Answers the requests an HTTP/2 connection has completed, as its driver
// would, each on a context of its own run to the end.
inline void answer_requests(const server::Router& router, server::Http2Connection& connection) {
    asio::io_context context;
    for (auto& ready : connection.take_requests()) {
        asio::co_spawn(context, router.handle(std::move(ready.request)),
                       [&connection, id = ready.stream_id](const std::exception_ptr& failure, server::RouteResult routed) {
                           if (failure) std::abort();
                           connection.respond(id, std::move(routed));
                       });
    }
    context.run();
}

}  // namespace kestrimon::fuzz
