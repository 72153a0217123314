// Feeds arbitrary bytes as WebSocket frames from a phone into a session that
// has just been accepted, over a socket pair, against the real agent with
// mock audio, and reads everything the session sends back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server_fixture.hpp"

namespace {

using kestrimon::fuzz::Socket;
namespace asio = boost::asio;

std::string upgrade_request(const std::string& token) {
    return "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestrimon::fuzz::ServerFixture fixture;
    static const std::string handshake = upgrade_request(fixture.token);
    const std::string frames(reinterpret_cast<const char*>(data), size);
    // The phone sends the upgrade request and waits for the 101, so that its
    // frames reach the session rather than the HTTP reader; then it sends the
    // frames, ends its sending side and reads until the session has ended.
    fixture.run([&frames](Socket& socket) -> asio::awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(handshake), asio::as_tuple(asio::use_awaitable));
        std::string received;
        std::array<char, 4096> chunk{};
        while (received.find("\r\n\r\n") == std::string::npos) {
            const auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            received.append(chunk.data(), n);
        }
        co_await asio::async_write(socket, asio::buffer(frames), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
        co_await kestrimon::fuzz::drain(socket);
    });
    return 0;
}
