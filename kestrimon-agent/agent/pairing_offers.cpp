#include "agent/pairing_offers.hpp"

#include <openssl/crypto.h>

#include "kestrimon/log.hpp"
#include "kestrimon/utf8.hpp"
#include "protocol/link.hpp"
#include "store/identity.hpp"

namespace kestrimon::agent {
namespace {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Compares a presented code with the offer's in time that does not depend on
// where they first differ: an address may present only a few wrong codes,
// but a peer with many addresses must not learn the code a byte at a time.
bool same_code(std::string_view presented, std::string_view expected) {
    return presented.size() == expected.size() && CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

PairingOffers::PairingOffers(Endpoint endpoint, DeviceRegistry& registry, Events& events, Clocks clocks)
    : endpoint_(std::move(endpoint)), registry_(registry), events_(events), clocks_(std::move(clocks)) {}

PairingCode PairingOffers::begin(std::function<void()> on_replaced) {
    PairingCode offer;
    offer.code = store::random_hex(16);
    offer.link = protocol::write_link({endpoint_.host, endpoint_.port, registry_.server_id(), offer.code,
                                       endpoint_.tls ? std::optional(registry_.fingerprint()) : std::nullopt});
    offer.expires = clocks_.monotonic() + kPairingLifetime;

    std::function<void()> tell_replaced;
    {
        const std::lock_guard lock(lock_);
        if (pending_) tell_replaced = std::move(pending_->on_replaced);
        pending_ = Offer{.code = offer, .wrong_codes = {}, .on_replaced = std::move(on_replaced)};
    }
    if (tell_replaced) tell_replaced();
    return offer;
}

void PairingOffers::cancel() {
    const std::lock_guard lock(lock_);
    pending_.reset();
}

void PairingOffers::cancel(const PairingCode& offer) {
    const std::lock_guard lock(lock_);
    if (pending_ && pending_->code.code == offer.code) pending_.reset();
}

std::uint32_t PairingOffers::count_wrong_code(Offer& offer, std::string_view peer) {
    auto found = offer.wrong_codes.find(std::string(peer));
    if (found == offer.wrong_codes.end()) {
        if (offer.wrong_codes.size() >= kMaxCountedPeers) {
            std::erase_if(offer.wrong_codes, [](const auto& entry) { return entry.second < kMaxWrongCodes; });
            if (offer.wrong_codes.size() >= kMaxCountedPeers) return 0;
        }
        found = offer.wrong_codes.emplace(std::string(peer), 0).first;
    }
    return ++found->second;
}

Result<protocol::PairResponse, protocol::ErrorCode> PairingOffers::pair(std::string_view code,
                                                                        std::string_view device_name,
                                                                        std::string_view peer) {
    bool refused_now = false;
    bool accepted = false;
    {
        const std::lock_guard lock(lock_);
        if (pending_) {
            const auto counted = pending_->wrong_codes.find(std::string(peer));
            const bool refused = counted != pending_->wrong_codes.end() && counted->second >= kMaxWrongCodes;
            if (clocks_.monotonic() >= pending_->code.expires) {
                pending_.reset();
            } else if (refused) {
                // Answered as a wrong code, whatever it is; not counted again.
            } else if (!same_code(code, pending_->code.code)) {
                refused_now = count_wrong_code(*pending_, peer) == kMaxWrongCodes;
            } else {
                pending_.reset();  // a code pairs one device only
                accepted = true;
            }
        }
    }
    if (refused_now) {
        const std::string address = peer.empty() ? std::string("an unknown address") : std::string(peer);
        log::line("pairing: too many wrong codes from " + address +
                   "; that address is refused until this offer ends, which stays open for others");
        events_.send(event::CodesRefused{std::string(peer)});
    }
    if (!accepted) return fail(protocol::ErrorCode::BadCode);

    std::string token = store::random_hex(32);
    store::PairedDevice device{
        .id = store::random_hex(8),
        .name = clean_device_name(device_name),
        .token_hash = store::sha256_hex(token),
        .paired_at = unix_seconds(clocks_.wall()),
    };
    std::string server_id = registry_.add(std::move(device));
    return protocol::PairResponse{.token = std::move(token), .server_id = std::move(server_id)};
}

// ---- Device names ----

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; each byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) becomes
// one U+FFFD and decoding resumes at the next byte.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const auto point = utf8::decode(text, i)) {
            out.push_back(point->value);
            i += point->length;
        } else {
            out.push_back(kReplacement);
            ++i;
        }
    }
    return out;
}

// General category Cc.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters that change how the text around them reads without showing
// themselves: bidirectional marks, embeddings, overrides and isolates;
// zero-width spaces, joiners and the byte order mark; line and paragraph
// separators. A name holding them could pose as another in a menu or alert.
bool is_invisible(char32_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF || c == 0x2028 || c == 0x2029;
}

constexpr std::size_t kMaxDeviceNameLength = 64;

}  // namespace

std::string clean_device_name(std::string_view name) {
    const std::u32string decoded = decode_utf8(name);
    auto first = decoded.begin();
    auto last = decoded.end();
    while (first != last && utf8::is_white_space(*first)) ++first;
    while (last != first && utf8::is_white_space(*(last - 1))) --last;

    std::string cleaned;
    std::size_t kept = 0;
    for (auto it = first; it != last && kept < kMaxDeviceNameLength; ++it) {
        if (is_control(*it) || is_invisible(*it)) continue;
        utf8::append(*it, cleaned);
        ++kept;
    }
    return cleaned.empty() ? std::string("iPhone") : cleaned;
}

}  // namespace kestrimon::agent
