#pragma once
// Release keys made for one test: a trusted P-256 key under the built-in key
// id, another key nobody trusts, and signing helpers over the release
// message. The built-in list is never used to make anything verify.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "host/update/declaration.hpp"

namespace velmora::update::testkit {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string outcome(const Result<std::string>& r) { return r ? "ok " + *r : r.error().message(); }
inline std::string outcome(const Status& r) { return r ? "ok" : r.error().message(); }

class ReleaseKeys {
public:
    ReleaseKeys()
        : trusted_(crypto::P256PrivateKey::generate().value()), other_(crypto::P256PrivateKey::generate().value()) {
        trusted_text_ = base64::encode(trusted_.public_key().value().der());
        keys_ = {TrustedKey{TrustedKey::Kind::P256, trusted_text_, kReleaseKeyId}};
    }

    std::span<const TrustedKey> keys() const { return keys_; }
    const std::string& key_text() const { return trusted_text_; }

    // r‖s in standard base64 over the release message of `kind` and `payload`.
    std::string sign(ReleaseKind kind, std::string_view payload) const { return sign_with(trusted_, kind, payload); }
    std::string sign_untrusted(ReleaseKind kind, std::string_view payload) const {
        return sign_with(other_, kind, payload);
    }
    crypto::P256Signature raw(ReleaseKind kind, std::string_view payload) const {
        return trusted_.sign(release_message(kind, bytes_of(payload))).value();
    }

private:
    static std::string sign_with(const crypto::P256PrivateKey& key, ReleaseKind kind, std::string_view payload) {
        return base64::encode(key.sign(release_message(kind, bytes_of(payload))).value());
    }
    crypto::P256PrivateKey trusted_;
    crypto::P256PrivateKey other_;
    std::string trusted_text_;
    std::vector<TrustedKey> keys_;
};

}  // namespace velmora::update::testkit
