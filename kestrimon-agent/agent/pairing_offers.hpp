// Pairing a phone: the one pending offer of a code, shown as a link, the
// count of wrong codes per peer address, and the device a right code adds
// to the registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/devices.hpp"
#include "agent/endpoint.hpp"
#include "agent/events.hpp"
#include "kestrimon/result.hpp"
#include "protocol/protocol.hpp"

namespace kestrimon::agent {

inline constexpr std::chrono::seconds kPairingLifetime{300};
// Wrong codes one peer address may present against one offer; after that
// the address is refused until the offer ends, and the offer stays open for
// everyone else.
inline constexpr std::uint32_t kMaxWrongCodes = 10;
// Peer addresses whose wrong codes one offer keeps count of. Beyond that the
// ones not yet refused are forgotten (they start again at nothing), so that
// a peer with many addresses cannot grow the table without bound.
inline constexpr std::size_t kMaxCountedPeers = 4096;

// One pairing offer as handed to whoever shows it.
struct PairingCode {
    std::string code;  // 32 lower-case hex characters
    std::string link;  // kestrimon://pair?v=1&host=...&port=...&id=...&code=...[&fp=...]
    std::chrono::steady_clock::time_point expires;
};

// Clocks, replaceable in tests.
struct Clocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// Every member may be called from any thread; no lock is held while an
// event is sent or the registry is asked.
class PairingOffers {
public:
    // `registry` and `events` must outlive the offers.
    PairingOffers(Endpoint endpoint, DeviceRegistry& registry, Events& events, Clocks clocks = {});
    PairingOffers(const PairingOffers&) = delete;
    PairingOffers& operator=(const PairingOffers&) = delete;

    // Makes a new offer, replacing any pending one. `on_replaced`, when
    // given, is called once if a later begin replaces this offer (on that
    // caller's thread, holding no lock of the agent's); never when the
    // offer is used, withdrawn or runs out.
    PairingCode begin(std::function<void()> on_replaced = {});
    // Withdraws the pending offer, whichever it is.
    void cancel();
    // Withdraws this offer if it is still the pending one; a newer offer stays.
    void cancel(const PairingCode& offer);
    // `peer` is the address the code came from: each address may present
    // kMaxWrongCodes wrong codes against one offer and is then refused (the
    // answer stays "badCode") until the offer ends.
    Result<protocol::PairResponse, protocol::ErrorCode> pair(std::string_view code, std::string_view device_name,
                                                             std::string_view peer = {});

private:
    struct Offer {
        PairingCode code;
        std::unordered_map<std::string, std::uint32_t> wrong_codes;  // per peer address
        std::function<void()> on_replaced;
    };

    // Counts a wrong code from `peer` against the offer; the count reached,
    // or 0 when the table of peers is full of refused ones.
    static std::uint32_t count_wrong_code(Offer& offer, std::string_view peer);

    const Endpoint endpoint_;
    DeviceRegistry& registry_;
    Events& events_;
    const Clocks clocks_;
    std::mutex lock_;
    std::optional<Offer> pending_;  // under lock_
};

// Cleans a phone's device name: Unicode White_Space trimmed; control
// characters (Cc), bidirectional formatting controls, zero-width characters
// and line and paragraph separators dropped, so that no name can pose as
// another; first 64 scalar values kept; "iPhone" when empty.
std::string clean_device_name(std::string_view name);

}  // namespace kestrimon::agent
