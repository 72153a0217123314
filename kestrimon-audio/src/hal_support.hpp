// Pieces every Hal implementation here shares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kestrimon_audio/hal.hpp"

namespace kestrimon_audio::support {

// Whether a listener registered for `registered` hears a change of `changed`:
// each part equal, or a wildcard on either side.
inline bool listener_hears(const PropertyAddress& registered, const PropertyAddress& changed) {
    const auto part = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return part(registered.selector, changed.selector, kAudioObjectPropertySelectorWildcard) &&
           part(registered.scope, changed.scope, kAudioObjectPropertyScopeWildcard) &&
           part(registered.element, changed.element, kAudioObjectPropertyElementWildcard);
}

// Hands a property value to a caller's buffer: a string as a new StringRef
// (null when absent), other values as at most io_size bytes.
inline OSStatus hand_out(bool is_string, const std::optional<std::string>& text,
                         const std::vector<std::uint8_t>& bytes, std::uint32_t& io_size, void* data) {
    if (is_string) {
        if (io_size < sizeof(StringRef)) return kAudioHardwareBadPropertySizeError;
        const StringRef ref = text ? new std::string(*text) : nullptr;
        std::memcpy(data, &ref, sizeof ref);
        io_size = sizeof ref;
        return kNoErr;
    }
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(io_size, bytes.size()));
    if (size > 0) std::memcpy(data, bytes.data(), size);
    io_size = size;
    return kNoErr;
}

}  // namespace kestrimon_audio::support
