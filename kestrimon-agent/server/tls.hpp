// The server's TLS configuration: TLS 1.3 only, one certificate and its key
// as DER, no client certificates, ALPN "h2" preferred over "http/1.1".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "kestrimon/result.hpp"

namespace kestrimon::server {

// The key may be PKCS#8, PKCS#1 or SEC1; its encoding is recognised from the
// bytes. An unusable certificate or key gives the TLS library's description.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const std::vector<std::uint8_t>& certificate_der, const std::vector<std::uint8_t>& key_der);

// The protocol that ALPN chose on a finished handshake; empty when none.
std::string_view alpn_protocol(const SSL* ssl);

}  // namespace kestrimon::server
