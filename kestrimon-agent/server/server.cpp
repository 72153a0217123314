#include "server/server.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <functional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "server/http1.hpp"
#include "server/http2.hpp"
#include "server/limits.hpp"
#include "server/tls.hpp"
#include "kestrimon/log.hpp"

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the client's first bytes either are the HTTP/2 preface or
// cannot become it. Nothing when the client leaves first.
template <class Stream>
asio::awaitable<std::optional<std::string>> read_opening(Stream& stream, ConnectionGuard& guard) {
    guard.expire_after(kFirstRequestLimit);
    std::string opening;
    std::array<char, 4096> chunk{};
    while (opening.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(opening)) {
        const auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        opening.append(chunk.data(), n);
    }
    co_return opening;
}

// HTTP/2 when the client opens with its preface, HTTP/1.1 otherwise.
template <class Stream>
asio::awaitable<void> serve_sniffed(Stream& stream, std::shared_ptr<const Router> router, ConnectionGuard& guard) {
    auto opening = co_await read_opening(stream, guard);
    if (!opening) co_return;
    if (opening->starts_with(kHttp2Preface)) {
        co_await serve_http2(stream, std::move(router), std::move(*opening), guard);
    } else {
        co_await serve_http1(stream, std::move(router), std::move(*opening), guard);
    }
}

asio::awaitable<void> serve_tls(TlsSocket& stream, std::shared_ptr<const Router> router, ConnectionGuard& guard) {
    // The handshake must finish within its limit, counted from the accept;
    // on expiry the socket is closed and the handshake fails.
    guard.expire_after(kHandshakeLimit);
    const auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (alpn_protocol(stream.native_handle()) == "h2") {
        co_await serve_http2(stream, std::move(router), std::string(), guard);
    } else {
        co_await serve_sniffed(stream, std::move(router), guard);
    }
}

// Serves one connection under a guard that counts it among the
// unauthenticated ones until it shows a paired device's token.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       std::shared_ptr<ConnectionRegistry> registry) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    const std::string peer_address = ec ? std::string() : peer.address().to_string();
    if (tls) {
        TlsSocket stream(std::move(socket), *tls);
        const auto close = [&stream] {
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        };
        ConnectionGuard guard(stream.get_executor(), close, std::move(registry), peer_address);
        KeyUpdateLimit key_updates(close);
        key_updates.watch(stream.native_handle());
        co_await serve_tls(stream, std::move(router), guard);
    } else {
        ConnectionGuard guard(socket.get_executor(), [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        }, std::move(registry), peer_address);
        co_await serve_sniffed(socket, std::move(router), guard);
    }
}

// A strand of its own for a new connection. Over an io_context (the
// server's case) the strand holds the context's own executor, so every post
// to it goes one type-erased call less deep.
asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
    if (const auto* context = base.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
    return asio::make_strand(base);
}

struct TlsBuild {
    std::shared_ptr<asio::ssl::context> context;
    std::string error;
};

// Runs on the pool for blocking work.
asio::awaitable<TlsBuild> build_tls(std::shared_ptr<agent::Agent> agent) {
    const auto [certificate, key] = agent->registry().tls_material();
    auto context = make_tls_context(certificate, key);
    if (!context) co_return TlsBuild{nullptr, std::move(context).error()};
    co_return TlsBuild{std::move(context).value(), {}};
}

}  // namespace

ServeError os_error(const boost::system::error_code& ec) {
    return ServeError{ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec.value()};
}

struct Server::Impl {
    Impl(tcp::acceptor a, std::shared_ptr<const Router> r, std::shared_ptr<asio::ssl::context> t)
        : acceptor(std::move(a)), router(std::move(r)), tls(std::move(t)) {}
    tcp::acceptor acceptor;
    std::shared_ptr<const Router> router;
    std::shared_ptr<asio::ssl::context> tls;  // absent in plain mode
    std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
    std::vector<asio::any_io_executor> workers;  // each run by one thread; empty: strands on the acceptor's
    std::size_t next_worker = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

asio::awaitable<Result<Server, ServeError>> Server::bind(tcp::endpoint address, std::shared_ptr<agent::Agent> agent,
                                                         asio::any_io_executor blocking) {
    std::shared_ptr<const Router> routes = router(agent);

    std::shared_ptr<asio::ssl::context> tls;
    if (agent->endpoint().tls) {
        TlsBuild built = co_await asio::co_spawn(blocking, build_tls(agent), asio::use_awaitable);
        if (!built.context) co_return fail(ServeError{std::move(built.error), 0});
        tls = std::move(built.context);
    }

    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    if (acceptor.open(address.protocol(), ec); ec) co_return fail(os_error(ec));
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) co_return fail(os_error(ec));
    if (acceptor.bind(address, ec); ec) co_return fail(os_error(ec));
    if (acceptor.listen(kListenBacklog, ec); ec) co_return fail(os_error(ec));
    co_return Server(std::make_unique<Impl>(std::move(acceptor), std::move(routes), std::move(tls)));
}

tcp::endpoint Server::local_endpoint() const {
    boost::system::error_code ignored;
    return impl_->acceptor.local_endpoint(ignored);
}

void Server::spread_over(std::vector<asio::any_io_executor> workers) { impl_->workers = std::move(workers); }

asio::awaitable<ServeError> Server::run() {
    tcp::acceptor& acceptor = impl_->acceptor;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        // A connection's tasks (the reads, the event wake-ups of a WebSocket
        // session) never run at once: it lives on a worker that one thread
        // runs, or on a strand of its own.
        std::vector<asio::any_io_executor>& workers = impl_->workers;
        const asio::any_io_executor home = workers.empty() ? connection_strand(acceptor.get_executor())
                                                           : workers[impl_->next_worker++ % workers.size()];
        auto [ec, socket] = co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // For example no file descriptors left: try again shortly.
            pause.expires_after(kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Replies and pushes are small and wanted at once; without this a
        // push that follows a reply waits for the client's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto executor = socket.get_executor();
        // A failing connection ends only itself, in one line.
        asio::co_spawn(executor, serve_connection(std::move(socket), impl_->router, impl_->tls, impl_->registry),
                       [](const std::exception_ptr& exception) {
                           if (exception) log::line("server: a connection failed: " + log::what(exception));
                       });
    }
}

asio::awaitable<ServeError> serve(tcp::endpoint address, std::shared_ptr<agent::Agent> agent,
                                  asio::any_io_executor blocking, std::vector<asio::any_io_executor> workers) {
    auto server = co_await Server::bind(address, std::move(agent), std::move(blocking));
    if (!server) co_return std::move(server).error();
    server->spread_over(std::move(workers));
    co_return co_await server->run();
}

asio::awaitable<ServeError> serve(tcp::endpoint address, std::shared_ptr<agent::Agent> agent) {
    asio::thread_pool pool(1);
    auto server = co_await Server::bind(address, std::move(agent), pool.get_executor());
    pool.join();
    if (!server) co_return std::move(server).error();
    co_return co_await server->run();
}

void run_worker(asio::io_context& context) {
    for (;;) {
        try {
            unsigned yields = 0;
            for (;;) {
                if (context.poll() > 0) {
                    yields = 0;
                } else if (context.stopped()) {
                    return;
                } else if (yields < kYieldsBeforeSleep) {
                    ++yields;
                    std::this_thread::yield();
                } else {
                    context.run_one();
                    yields = 0;
                }
            }
        } catch (...) {
            // A handler that throws ends only its own task.
            log::line("server: a task failed: " + log::what(std::current_exception()));
        }
    }
}

Result<void, ServeError> run_serve(tcp::endpoint address, std::shared_ptr<agent::Agent> agent, unsigned threads,
                                   std::stop_token stop) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    raise_open_file_limit();
    // One io_context per thread, as a server with one worker process per
    // core has it: a connection stays on one thread, and the threads share
    // no queue to contend for.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::any_io_executor> executors;
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> keep_running;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        executors.emplace_back(contexts.back()->get_executor());
        keep_running.emplace_back(contexts.back()->get_executor());
    }
    asio::thread_pool blocking(1);
    std::optional<ServeError> outcome;
    // A stop cancels serve, which closes the listening socket as it ends;
    // what follows runs on the first context, as serve's completion does.
    asio::cancellation_signal cancel;
    bool stopping = false;
    asio::steady_timer grace(*contexts.front());
    const auto stop_all = [&contexts] {
        for (const auto& context : contexts) context->stop();
    };
    asio::co_spawn(*contexts.front(), serve(address, agent, blocking.get_executor(), executors),
                   asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr& exception, ServeError error) {
                       if (!stopping) {
                           outcome = exception ? ServeError{"the server failed unexpectedly", 0} : std::move(error);
                           stop_all();
                           return;
                       }
                       agent->emit(agent::event::GoingAway{});
                       grace.expires_after(kStopGrace);
                       grace.async_wait([&stop_all](const boost::system::error_code&) { stop_all(); });
                   }));
    const std::stop_callback on_stop(stop, [&] {
        asio::post(*contexts.front(), [&] {
            stopping = true;
            cancel.emit(asio::cancellation_type::terminal);
        });
    });
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back(run_worker, std::ref(*contexts[i]));
        run_worker(*contexts.front());
    }
    blocking.join();
    if (stopping && !outcome) return {};
    return fail(outcome.value_or(ServeError{"the server stopped", 0}));
}

}  // namespace kestrimon::server
