// Feeds arbitrary bytes, as a client would send them, into the HTTP/1.1 side
// of one connection over a socket pair, against the real router and agent
// with mock audio, and reads everything the server answers. "@TOKEN@" in the
// input stands for the bearer token of a paired device, so that inputs can
// reach the protected routes and the WebSocket upgrade.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server_fixture.hpp"

namespace {

using kestrimon::fuzz::Socket;
namespace asio = boost::asio;

std::string with_token(std::string_view input, const std::string& token) {
    constexpr std::string_view kPlaceholder = "@TOKEN@";
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t found = input.find(kPlaceholder, at);
        out.append(input.substr(at, found - at));
        if (found == std::string_view::npos) break;
        out.append(token);
        at = found + kPlaceholder.size();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestrimon::fuzz::ServerFixture fixture;
    const std::string input = with_token(std::string_view(reinterpret_cast<const char*>(data), size), fixture.token);
    // The client sends everything, ends its sending side, then reads until
    // the server has closed.
    fixture.run([&input](Socket& socket) -> asio::awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
        co_await kestrimon::fuzz::drain(socket);
    });
    return 0;
}
