// Feeds arbitrary bytes to the administration socket as request lines, and
// as reply lines to kestrimon-ctl's reader. Requests that read are answered
// by a real agent (mock audio, a store in a temporary folder); whatever
// reads is written back and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "admin/admin.hpp"
#include "admin/wire.hpp"
#include "agent/agent.hpp"
#include "audio/audio.hpp"
#include "store/store.hpp"

namespace {

using namespace kestrimon;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "admin_socket: %s\n", what);
        std::abort();
    }
}

agent::Agent& the_agent() {
    static const std::shared_ptr<agent::Agent> agent = [] {
        char folder[] = "/tmp/kestrimon-fuzz-admin-XXXXXX";
        check(::mkdtemp(folder) != nullptr, "no temporary folder");
        auto created = agent::Agent::create(std::make_shared<audio::MockAudio>(),
                                            std::make_unique<store::FileStore>(std::filesystem::path(folder) / "id.json"),
                                            {"studio.local", "Studio", 47801, true});
        check(created.has_value(), "no agent");
        // One device to find, so that revoking can succeed once.
        const auto offer = (*created)->pairing().begin();
        check((*created)->pairing().pair(offer.code, "Fuzz phone").has_value(), "no device");
        return *created;
    }();
    return *agent;
}

std::string without_line_feed(std::string line) {
    check(!line.empty() && line.back() == '\n', "a line without its line feed");
    line.pop_back();
    check(line.find('\n') == std::string::npos, "a line feed inside a line");
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto request = admin::parse_request(text)) {
        const auto again = admin::parse_request(without_line_feed(admin::request_line(*request)));
        check(again.has_value() && *again == *request, "a request does not read back");
        if (request->kind != admin::Request::Kind::PairCode) {
            const admin::Reply reply = admin::answer(the_agent(), *request);
            const auto read = admin::parse_reply(without_line_feed(admin::reply_line(reply)));
            check(read.has_value() && *read == reply, "an answer does not read back");
        }
    } else {
        check(!request.error().empty(), "an error without words");
    }

    if (const auto reply = admin::parse_reply(text)) {
        const auto again = admin::parse_reply(without_line_feed(admin::reply_line(*reply)));
        check(again.has_value() && *again == *reply, "a reply does not read back");
    }
    return 0;
}
