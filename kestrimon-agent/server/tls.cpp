#include "server/tls.hpp"

#include <array>
#include <exception>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "store/openssl_ptr.hpp"

namespace kestrimon::server {
namespace {

// ALPN names in wire form, in the server's order of preference.
constexpr std::array<unsigned char, 12> kAlpn = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    unsigned char* chosen = nullptr;
    // With the server's list first, the first of our names that the client
    // offers wins, so h2 is preferred whenever the client can speak it.
    if (SSL_select_next_proto(&chosen, out_length, kAlpn.data(), kAlpn.size(), offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// OpenSSL's message callback: one call per protocol message read or
// written, and per record header.
void on_message(int write_p, int, int content_type, const void* message, std::size_t length, SSL*, void* arg) {
    if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || length == 0 || arg == nullptr) return;
    const auto* const bytes = static_cast<const unsigned char*>(message);
    if (bytes[0] != SSL3_MT_KEY_UPDATE) return;
    // Type, a 3-byte length, then request_update; OpenSSL itself refuses a
    // KeyUpdate of any other length after this call.
    const bool answer_wanted = length >= 5 && bytes[4] != 0;
    static_cast<KeyUpdateLimit*>(arg)->arrived(KeyUpdateLimit::Clock::now(), answer_wanted);
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const std::vector<std::uint8_t>& certificate_der, const std::vector<std::uint8_t>& key_der) {
    ERR_clear_error();
    SSL_CTX* const native = SSL_CTX_new(TLS_server_method());
    if (native == nullptr) return fail(store::openssl::error_text("cannot create the TLS context"));
    std::shared_ptr<boost::asio::ssl::context> context;
    try {
        context = std::make_shared<boost::asio::ssl::context>(native);  // owns `native` from here on
    } catch (const std::exception& e) {
        SSL_CTX_free(native);
        return fail(std::string(e.what()));
    }

    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) {
        return fail(store::openssl::error_text("cannot limit TLS to version 1.3"));
    }
    // Elliptic-curve key exchange only: a finite-field group such as
    // ffdhe8192 costs the agent a few hundred milliseconds of CPU per
    // handshake, which anyone on the network could ask for.
    if (SSL_CTX_set1_groups_list(native, "X25519:P-256") != 1) {
        return fail(store::openssl::error_text("cannot limit the TLS key exchange groups"));
    }
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(native, &select_alpn, nullptr);

    if (certificate_der.empty() ||
        SSL_CTX_use_certificate_ASN1(native, static_cast<int>(certificate_der.size()), certificate_der.data()) != 1) {
        return fail(store::openssl::error_text("the certificate cannot be used"));
    }
    const unsigned char* cursor = key_der.data();
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_der.size())));
    if (!key) return fail(store::openssl::error_text("the private key cannot be read"));
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) {
        return fail(store::openssl::error_text("the private key cannot be used"));
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        return fail(store::openssl::error_text("the private key does not match the certificate"));
    }
    return context;
}

std::string_view alpn_protocol(const SSL* ssl) {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &data, &length);
    if (data == nullptr) return {};
    return {reinterpret_cast<const char*>(data), length};
}

KeyUpdateLimit::KeyUpdateLimit(std::function<void()> exceeded) : exceeded_(std::move(exceeded)) {}

void KeyUpdateLimit::watch(SSL* ssl) {
    SSL_set_msg_callback(ssl, &on_message);
    SSL_set_msg_callback_arg(ssl, this);
}

bool KeyUpdateLimit::arrived(Clock::time_point now, bool answer_wanted) {
    if (answer_wanted) return trip();
    // Full ring: the slot about to be reused holds the oldest of the last
    // kMaxKeyUpdates; this one is too many when that one is in the window.
    if (count_ == recent_.size() && now - recent_[next_] < kKeyUpdateWindow) return trip();
    recent_[next_] = now;
    next_ = (next_ + 1) % recent_.size();
    if (count_ < recent_.size()) ++count_;
    return false;
}

bool KeyUpdateLimit::trip() {
    if (!tripped_) {
        tripped_ = true;
        if (exceeded_) exceeded_();
    }
    return true;
}

}  // namespace kestrimon::server
