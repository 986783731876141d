#pragma once
// The development server's issuer: a P-256 key made for each run (never one
// kept in the tree), whose public half is the issuer key text Hosts pin, and
// which signs the requests the server sends them as envelopes.

#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/crypto/ecdsa_p256.hpp"

namespace velmora::devserver {

class RequestSigner {
public:
    static Result<RequestSigner> generate();

    // Base64 of the DER SubjectPublicKeyInfo: the `issuer` a Host is given.
    const std::string& issuer_key() const noexcept { return issuer_key_; }
    const crypto::P256PublicKey& public_key() const noexcept { return public_key_; }

    // {"payload": base64 of exactly these bytes, "signature": base64 of r‖s}.
    Result<std::string> envelope(std::string_view payload) const;

private:
    RequestSigner(crypto::P256PrivateKey key, crypto::P256PublicKey public_key)
        : key_(std::move(key)), public_key_(std::move(public_key)) {}
    crypto::P256PrivateKey key_;
    crypto::P256PublicKey public_key_;
    std::string issuer_key_;
};

}  // namespace velmora::devserver
