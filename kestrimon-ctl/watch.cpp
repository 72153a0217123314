#include "watch.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "connection.hpp"
#include "messages.hpp"
#include "text.hpp"
#include "tls.hpp"

namespace kestrimon::ctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{30};

// One line as it is (JSON, where control characters are escaped anyway).
void say(const std::string& line, std::FILE* to) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// What ended one connection.
struct Ended {
    bool final = false;  // do not connect again
    Problem problem;
};

Ended again(std::string line) { return Ended{false, Problem{std::move(line), kExitFailure}}; }
Ended stop(std::string line) { return Ended{true, Problem{std::move(line), kExitFailure}}; }

// One line for a person, cleaned for the terminal.
void tell(const std::string& line, std::FILE* to) { say(printable(line), to); }

// Prints what one message says; the current output is remembered for the
// outputs list.
class Printer {
public:
    explicit Printer(bool json) : json_(json) {}

    void show(const std::string& text) {
        if (json_) return say(text, stdout);
        auto message = protocol::parse_message(text);
        if (!message) return tell("kestrimon-ctl: unreadable message from the agent: " + message.error(), stderr);
        if (const auto* state = std::get_if<protocol::message::State>(&*message)) {
            current_ = state->output.uid;
            say(describe_state(*state), stdout);
        } else if (const auto* outputs = std::get_if<protocol::message::Outputs>(&*message)) {
            std::string line = "outputs:";
            for (const auto& output : outputs->outputs) {
                line += (line.back() == ':' ? " " : ", ") + output.name + (output.uid == current_ ? " *" : "");
            }
            tell(line, stdout);
        } else if (const auto* error = std::get_if<protocol::message::Error>(&*message)) {
            tell("error: " + error->message, stdout);
        }
    }

private:
    bool json_;
    std::string current_;
};

template <class Stream>
Ended follow(websocket::stream<Stream>& ws, const StoredAgent& agent, const Destination& destination,
             const std::string& authority, Printer& printer, std::chrono::seconds& pause, asio::io_context& io,
             Clock::time_point deadline) {
    const std::string bearer = "Bearer " + agent.token;
    ws.set_option(websocket::stream_base::decorator([&bearer](websocket::request_type& request) {
        request.set(beast::http::field::authorization, bearer);
        request.set(beast::http::field::user_agent, "kestrimon-ctl");
    }));
    websocket::response_type response;
    beast::error_code error;
    bool done = false;
    ws.async_handshake(response, authority, "/api/v1/ws", [&](beast::error_code result) {
        error = result;
        done = true;
    });
    if (!finish_before(io, beast::get_lowest_layer(ws), done, deadline)) return again(no_answer(destination));
    if (response.result() == beast::http::status::unauthorized) return stop(no_longer_paired(agent));
    if (error) return again("WebSocket handshake with " + authority + " failed: " + error.message());

    // Connected: the agent sends nothing while the audio is quiet, so from
    // here on reads wait as long as it takes; keep-alive probes notice a
    // peer that vanished without a word.
    beast::flat_buffer buffer;
    for (;;) {
        ws.read(buffer, error);
        if (error == websocket::error::closed) {
            const websocket::close_reason reason = ws.reason();
            if (reason.code == websocket::close_code::policy_error) return stop(no_longer_paired(agent));
            return again("the agent closed the connection");
        }
        if (error) return again("connection to " + authority + " lost: " + error.message());
        // A greeting that arrived whole means the agent is well again.
        pause = kFirstPause;
        if (ws.got_text()) printer.show(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
    }
}

// One connection: reaching the agent, the TLS handshake with the pin check
// and the WebSocket handshake all end by one deadline; then the messages,
// for as long as the connection lasts.
Ended connect_once(StoredAgent& agent, Printer& printer, std::chrono::seconds& pause,
                   const std::function<void(const StoredAgent&)>& remember) {
    const auto deadline = Clock::now() + kCommandLimit;
    const Destination destination{agent.name, agent.host,        agent.port,       agent.address,
                                  agent.server_id, agent.tls, agent.fingerprint};
    auto reached = connect_tcp(destination, deadline);
    if (!reached) return again(reached.error().line);
    const int on = 1;
    ::setsockopt(reached->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::fcntl(reached->fd, F_SETFL, ::fcntl(reached->fd, F_GETFL) & ~O_NONBLOCK);

    asio::io_context io;
    tcp::socket socket(io);
    if (const auto error = adopt(socket, reached->fd)) return again("cannot use the connection: " + error.message());
    const std::string authority = host_port(reached->host, reached->port);
    // Where the agent is now is kept only once it proved who it is: with
    // TLS, by its certificate; without, connect_tcp never leaves the stored
    // address and host.
    const auto follow_it = [&] {
        if (reached->address == agent.address.value_or("") && reached->host == agent.host && reached->port == agent.port) {
            return;
        }
        agent.address = reached->address;
        agent.host = reached->host;
        agent.port = reached->port;
        remember(agent);
    };

    if (!agent.tls) {
        follow_it();
        websocket::stream<tcp::socket> ws(std::move(socket));
        return follow(ws, agent, destination, authority, printer, pause, io, deadline);
    }
    auto context = client_tls("http/1.1");
    if (!context) return stop(context.error().line);
    websocket::stream<TlsStream> ws(std::move(socket), *context);
    const Handshake shaken = pinned_handshake(ws.next_layer(), io, agent.fingerprint, deadline);
    if (shaken.pin_refused) {
        // Anyone may announce the agent's server id through DNS-SD; the
        // agent itself may come back where it was.
        if (reached->rediscovered) return again(pin_refusal(reached->host, reached->port) + " (found through DNS-SD)");
        return stop(pin_refusal(reached->host, reached->port));
    }
    if (shaken.timed_out) return again(no_answer(destination));
    if (shaken.error) return again("TLS handshake with " + authority + " failed: " + shaken.error.message());
    follow_it();
    return follow(ws, agent, destination, authority, printer, pause, io, deadline);
}

}  // namespace

std::string no_longer_paired(const StoredAgent& agent) {
    return "this computer is no longer paired with \"" + agent.name + "\"; pair again";
}

Problem watch(StoredAgent& agent, bool json, const std::function<void(const StoredAgent&)>& remember) {
    Printer printer(json);
    std::chrono::seconds pause = kFirstPause;
    for (;;) {
        Ended ended = connect_once(agent, printer, pause, remember);
        if (ended.final) return ended.problem;
        tell("kestrimon-ctl: " + ended.problem.line + "; connecting again in " + std::to_string(pause.count()) + " s",
             stderr);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace kestrimon::ctl
