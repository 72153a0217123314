// Feeds arbitrary bytes after the client preface into the HTTP/2 server side
// of one connection, in pieces of varying size, and drains everything it
// wants to send, against the real router with mock audio.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "audio/audio.hpp"
#include "server/http2.hpp"
#include "server_fixture.hpp"
#include "store/store.hpp"

namespace {

std::shared_ptr<const kestrimon::server::Router> make_router() {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "http2-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto agent = kestrimon::agent::Agent::create(std::make_shared<kestrimon::audio::MockAudio>(),
                                                 std::make_unique<kestrimon::store::FileStore>(fs::path(dir) / "id.json"),
                                                 kestrimon::agent::Endpoint{"fuzz.local", "Fuzz", 47801, false});
    if (!agent) std::abort();
    return std::make_shared<const kestrimon::server::Router>(*agent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto router = make_router();
    auto connection = kestrimon::server::Http2Connection::create(router);
    if (!connection) std::abort();

    std::string out;
    bool healthy = static_cast<bool>(connection->receive("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (healthy && !input.empty() && connection->wants_read()) {
        // The first byte of each piece sets the length of the rest.
        const std::size_t length = std::min<std::size_t>(1 + static_cast<unsigned char>(input.front()), input.size() - 1);
        healthy = static_cast<bool>(connection->receive(input.substr(1, length)));
        input.remove_prefix(1 + length);
        kestrimon::fuzz::answer_requests(*router, *connection);
        out.clear();
        while (connection->take_output(out, 1 << 16)) out.clear();
    }
    while (connection->take_output(out, 1 << 16)) out.clear();
    return 0;
}
