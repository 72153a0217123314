// Feeds arbitrary bytes to what kestrimon-ctl reads from outside: the pairing
// link a person pastes, the agent's messages, its own agents.json and the
// merges made on it, and any text it prints for a person. The first byte
// picks the reader. Whatever reads is written back where a writer exists,
// and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents.hpp"
#include "messages.hpp"
#include "protocol/link.hpp"
#include "protocol/protocol.hpp"
#include "text.hpp"

namespace {

using namespace kestrimon;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "ctl_inputs: %s\n", what);
        std::abort();
    }
}

// Cleaned text is well-formed UTF-8 without anything a terminal acts on:
// cleaning it again changes nothing, and no C0, DEL or C1 byte is left.
void check_printable(std::string_view text) {
    const std::string clean = ctl::printable(text);
    check(ctl::printable(clean) == clean, "cleaned text is not clean");
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const auto c = static_cast<unsigned char>(clean[i]);
        check(c >= 0x20 && c != 0x7F, "a control byte is left");
        check(!(c == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) <= 0x9F),
              "a C1 control is left");
    }
}

// The merges keep one entry a server id, follow only the same pairing and
// leave the rest as it was; what they make reads back.
void check_merges(std::vector<ctl::StoredAgent> agents) {
    std::vector<ctl::StoredAgent> merged;
    for (const auto& agent : agents) ctl::put_agent(merged, agent);
    for (std::size_t i = 0; i < merged.size(); ++i) {
        for (std::size_t k = i + 1; k < merged.size(); ++k) {
            check(merged[i].server_id != merged[k].server_id, "two entries of one server id");
        }
    }
    if (merged.empty()) return;
    ctl::StoredAgent moved = merged.front();
    moved.port = static_cast<std::uint16_t>(moved.port % 65535 + 1);
    moved.address = "192.0.2.1";
    std::vector<ctl::StoredAgent> followed = merged;
    check(ctl::follow_agent(followed, moved), "a move was not followed");
    check(followed.front() == moved, "the move is not what was asked");
    for (std::size_t i = 1; i < merged.size(); ++i) check(followed[i] == merged[i], "a move changed another agent");
    moved.token += "x";
    std::vector<ctl::StoredAgent> other = merged;
    check(!ctl::follow_agent(other, moved) && other == merged, "another pairing was moved");
    check(ctl::drop_agent(followed, moved.server_id), "nothing dropped");
    check(followed.size() + 1 == merged.size(), "a drop took more than one");
    const auto again = ctl::agents_from_json(ctl::agents_to_json(followed));
    check(again.has_value() && *again == followed, "merged agents.json does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            if (const auto link = protocol::parse_link(text)) {
                const auto again = protocol::parse_link(protocol::write_link(*link));
                check(again.has_value() && *again == *link, "a link does not read back");
                check(link->port != 0, "port 0 accepted");
            }
            break;
        case 1:
            if (const auto message = protocol::parse_message(text)) {
                if (const auto* state = std::get_if<protocol::message::State>(&*message)) {
                    check(!ctl::describe_state(*state).empty(), "a state without words");
                }
                const auto again = protocol::parse_message(protocol::to_json(*message));
                check(again.has_value(), "a message does not read back");
            }
            break;
        case 3:
            check_printable(text);
            break;
        case 4:
            if (auto agents = ctl::agents_from_json(text)) check_merges(std::move(*agents));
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
