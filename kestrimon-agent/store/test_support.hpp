// Sample identities for the tests of the store and of what reads it.
#pragma once

#include <string>

#include "store/identity.hpp"

namespace kestrimon::store::testing {

// Small fixed identities; the hex fields are short but valid.
inline Identity sample_identity() {
    Identity identity;
    identity.server_id = "0123456789abcdef";
    identity.cert_der = "3082a1b2";
    identity.key_der = "308100ff";
    identity.devices = {
        PairedDevice{"a1b2c3d4e5f60718", "Anna's iPhone", std::string(64, 'a'), 1765000000},
        // A name with characters JSON must escape and non-ASCII text, and a
        // time beyond 32 bits.
        PairedDevice{"ffeeddccbbaa9988", "Jo\"s \\ ph\u00f6ne\n\u2603", std::string(64, 'b'), 4294967296ull + 5},
    };
    return identity;
}

inline Identity sample_identity_without_devices() {
    Identity identity = sample_identity();
    identity.devices.clear();
    return identity;
}

}  // namespace kestrimon::store::testing
