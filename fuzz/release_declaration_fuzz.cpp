// Signed release declarations on arbitrary input: the envelope reader, the
// opener and verifier, the ES256 signature decoder and the minisign readers;
// no crash, and never a success for a payload the key did not sign.
//
// Input: a selector byte, then the rest. Bit 7 clear: the rest is a payload
// that this process signs under the kind in bits 0-1 with its own key, made
// at start-up and never written out; the declaration must open to exactly
// that payload, and with one bit of its signature flipped it must not. Bit 7
// set: the rest is an envelope text opened as it is under the kind in bits
// 0-1; since no signature of this run's key can be in the input, any success
// must be for a payload this process signed, or it aborts. Bits 2-3 (with bit
// 7 set) pick the ES256 decoder or the minisign readers for the rest instead.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "engine/crypto/sha256.hpp"
#include "host/update/declaration.hpp"
#include "host/update/minisign.hpp"

namespace {

using namespace velmora;
using update::ReleaseKind;

constexpr ReleaseKind kKinds[] = {ReleaseKind::HostService, ReleaseKind::Packages, ReleaseKind::Freshness,
                                  ReleaseKind::MacHost};

struct Signer {
    crypto::P256PrivateKey key = *crypto::P256PrivateKey::generate();
    std::string key_text = base64::encode(key.public_key()->der());
    update::TrustedKey trusted[1] = {{update::TrustedKey::Kind::P256, key_text, update::kReleaseKeyId}};
    std::set<crypto::Sha256Digest> signed_payloads;

    std::string declaration(ReleaseKind kind, std::string_view payload, bool flip) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                  payload.size());
        auto signature = *key.sign(update::release_message(kind, bytes));
        if (flip) signature[payload.size() % 64] ^= static_cast<std::uint8_t>(1u << (payload.size() % 8));
        else signed_payloads.insert(crypto::sha256(payload));
        return json::to_text(update::Envelope{base64::encode(payload), std::nullopt,
                                              {{std::string(update::kReleaseKeyId), base64::encode(signature)}}});
    }
};

Signer& signer() {
    static Signer s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const ReleaseKind kind = kKinds[selector & 3];
    Signer& s = signer();

    if ((selector & 0x80) == 0) {
        if (rest.size() > 8192) return 0;
        for (bool flip : {false, true}) {
            auto envelope = update::read_signed_declaration(s.declaration(kind, rest, flip));
            if (!envelope) std::abort();
            auto opened = update::open_signed_declaration(s.trusted, *envelope, kind, update::kHostMinisignKeyId);
            if (opened.has_value() == flip) std::abort();
            if (opened && std::string_view(reinterpret_cast<const char*>(opened->payload.data()),
                                           opened->payload.size()) != rest)
                std::abort();
        }
        return 0;
    }
    switch ((selector >> 2) & 3) {
        case 0: {
            auto envelope = update::read_signed_declaration(rest);
            if (!envelope) return 0;
            auto opened = update::open_signed_declaration(s.trusted, *envelope, kind, update::kHostMinisignKeyId);
            if (opened && !s.signed_payloads.contains(crypto::sha256(opened->payload))) std::abort();
            break;
        }
        case 1: {
            auto rs = update::decode_es256_signature(rest);
            if (rs && rs->size() != 64) std::abort();
            break;
        }
        case 2: (void)update::minisign::read_signature(rest); break;
        case 3: (void)update::minisign::read_public_key(rest); break;
    }
    return 0;
}
