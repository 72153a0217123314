// Feeds arbitrary bytes to what kestrimon-ctl reads from outside: the pairing
// link a person pastes, the agent's messages, and its own agents.json. The
// first byte picks the reader. Whatever reads is written back where a writer
// exists, and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents.hpp"
#include "link.hpp"
#include "messages.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace kestrimon;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "ctl_inputs: %s\n", what);
        std::abort();
    }
}

std::string link_text(const ctl::PairingLink& link) {
    std::string text = "kestrimon://pair?v=1&host=" + link.host + "&port=" + std::to_string(link.port) +
                       "&id=" + link.server_id + "&code=" + link.code;
    if (link.fingerprint) text += "&fp=" + *link.fingerprint;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (const auto link = ctl::parse_link(text)) {
                const auto again = ctl::parse_link(link_text(*link));
                check(again.has_value() && *again == *link, "a link does not read back");
                check(link->port != 0, "port 0 accepted");
            }
            break;
        case 1:
            if (const auto message = ctl::parse_message(text)) {
                if (const auto* state = std::get_if<protocol::message::State>(&*message)) {
                    check(!ctl::describe_state(*state).empty(), "a state without words");
                }
                // Hello capabilities are not read back; the rest round-trips.
                if (!std::holds_alternative<protocol::message::Hello>(*message)) {
                    const auto again = ctl::parse_message(protocol::to_json(*message));
                    check(again.has_value(), "a message does not read back");
                }
            }
            break;
        default:
            if (const auto agents = ctl::agents_from_json(text)) {
                const auto again = ctl::agents_from_json(ctl::agents_to_json(*agents));
                check(again.has_value() && *again == *agents, "agents.json does not read back");
            }
            break;
    }
    return 0;
}
