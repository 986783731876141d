#pragma once
// A signing key made at start-up and never written out: envelopes it signs
// are the only ones a fuzz run can see succeed, so a success for anything
// else is a fault.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::fuzzing {

struct RunIssuer {
    crypto::P256PrivateKey key = *crypto::P256PrivateKey::generate();
    std::string key_text = base64::encode(key.public_key()->der());
    std::set<crypto::Sha256Digest> signed_payloads;

    // The envelope of `payload`; with `flip`, one bit of its signature is turned.
    std::string envelope(std::string_view payload, bool flip = false) {
        auto signature = *key.sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        if (flip) signature[payload.size() % 64] ^= static_cast<std::uint8_t>(1u << (payload.size() % 8));
        else signed_payloads.insert(crypto::sha256(payload));
        return R"({"payload":")" + base64::encode(payload) + R"(","signature":")" + base64::encode(signature) +
               R"("})";
    }
};

inline RunIssuer& run_issuer() {
    static RunIssuer i;
    return i;
}

}  // namespace velmora::fuzzing
