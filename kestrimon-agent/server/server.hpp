// The listening server: one TCP socket speaking HTTPS (TLS 1.3) or plain
// HTTP, each connection served as HTTP/1.1 (with WebSocket sessions) or
// HTTP/2.
//
// Running it from start-up code:
//
//     const auto outcome = kestrimon::server::run_serve(address, agent);
//     if (!outcome) report(outcome.error().message);  // "Address already in use (os error 98)"
//
// run_serve builds the runtime (one io_context per core, each run by a
// thread of its own, and a one-thread pool for blocking work), runs serve on it and
// returns once serve has completed, which it only does with an error, or once
// its stop token asks it to end.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kestrimon/result.hpp"
#include "server/router.hpp"

namespace boost::asio {
class io_context;
}
namespace boost::asio::ssl {
class context;
}

namespace kestrimon::server {

// Why the server stopped. For an operating-system error the message reads
// "{description} (os error {code})" and os_error holds the code; for a TLS
// configuration error it is the TLS library's description and os_error is 0.
struct ServeError {
    std::string message;
    int os_error = 0;
};

inline constexpr int kListenBacklog = 128;
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// A bound listening socket with its router and, in HTTPS mode, its TLS
// configuration.
class Server {
public:
    // Builds the TLS configuration on `blocking` when the agent's endpoint
    // asks for TLS, then binds the address (SO_REUSEADDR, backlog 128).
    static boost::asio::awaitable<Result<Server, ServeError>> bind(boost::asio::ip::tcp::endpoint address,
                                                                   std::shared_ptr<agent::Agent> agent,
                                                                   boost::asio::any_io_executor blocking);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // Where the socket is bound; with port 0 the port the system chose.
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Accepts connections for ever, each served by a task of its own on a
    // strand; accept failures are retried after 50 ms. Never completes while
    // the server lives.
    boost::asio::awaitable<ServeError> run();

    // Puts new connections on these executors in turn instead, each of
    // them run by a single thread (so a connection needs no strand).
    void spread_over(std::vector<boost::asio::any_io_executor> workers);

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Binds and runs the server; completes only with an error. `blocking` runs
// the building of the TLS configuration.
// `workers`, when given, are single-threaded executors that the connections
// are spread over (Server::spread_over).
boost::asio::awaitable<ServeError> serve(boost::asio::ip::tcp::endpoint address, std::shared_ptr<agent::Agent> agent,
                                         boost::asio::any_io_executor blocking,
                                         std::vector<boost::asio::any_io_executor> workers = {});

// The same with a pool of its own for that one piece of blocking work.
boost::asio::awaitable<ServeError> serve(boost::asio::ip::tcp::endpoint address, std::shared_ptr<agent::Agent> agent);

// How many times a worker that has run out of ready work gives up its core
// before it sleeps in the kernel until more comes (run_worker).
inline constexpr unsigned kYieldsBeforeSleep = 10;

// Runs one worker thread's io_context until the context is stopped; a
// handler that throws ends only its own task. A worker that runs out of
// ready work yields its core (kYieldsBeforeSleep times, a microsecond or so
// each) before it sleeps: under load the next request nearly always comes
// meanwhile, from a client that runs on the other core or on this one
// after the yield, and a sleep with its wake-up costs more CPU than the
// request itself. An idle worker sleeps after those few yields.
void run_worker(boost::asio::io_context& context);

// How long a stopping server goes on serving the connections it has after
// it stopped accepting and told the sessions that it goes away: time for
// each WebSocket session to send its close frame.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// Runs serve on a runtime of `threads` worker threads (0: one per core) and
// returns its error. Blocks the calling thread, which is one of the workers.
// A stop requested through `stop` (from any thread, even before the call)
// ends it in order: the listening socket closes, the agent emits
// event::GoingAway, the connections are served for kStopGrace more, then the
// workers end and it returns success.
Result<void, ServeError> run_serve(boost::asio::ip::tcp::endpoint address, std::shared_ptr<agent::Agent> agent,
                                   unsigned threads = 0, std::stop_token stop = {});

// The error's text in the "{description} (os error {code})" form.
ServeError os_error(const boost::system::error_code& ec);

}  // namespace kestrimon::server
