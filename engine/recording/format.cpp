#include "engine/recording/format.hpp"

#include <chrono>

#include "engine/core/base64.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::recording {
namespace {

// Starts the chain, so that a file's chain cannot be taken for any other hash of its handshake.
// Every writer and reader of recordings shares these 14 bytes; the golden file in the tests
// keeps them fixed.
constexpr std::string_view kChainLabel = "velmora-rec-v2";
static_assert(kChainLabel.size() == 14);

}  // namespace

std::string_view integrity_to_json(Integrity integrity) noexcept {
    switch (integrity) {
        case Integrity::Closed: return "closed";
        case Integrity::NotClosed: return "notClosed";
        case Integrity::Cut: return "cut";
    }
    return "cut";
}

Result<crypto::X25519PublicKey> parse_recording_key(std::string_view text) {
    auto bytes = base64::decode(utf8::trim_white_space(text));
    if (!bytes) return fail("The recording key is not base64", std::move(bytes.error()));
    crypto::X25519PublicKey key{};
    if (bytes->size() != key.size()) return fail("The recording key must be 32 bytes");
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Error private_key_not_base64(Error cause) { return Error("The private key is not base64", std::move(cause)); }

Result<crypto::X25519PrivateKey> parse_private_key(std::string_view text) {
    auto bytes = base64::decode_secret(utf8::trim_white_space(text));
    if (!bytes) return fail(private_key_not_base64(std::move(bytes.error())));
    if (bytes->size() != crypto::kX25519KeySize) return fail("The private key must be 32 bytes");
    return crypto::X25519PrivateKey(std::span<const std::uint8_t, crypto::kX25519KeySize>(bytes->data(), 32));
}

Chain chain_seed(const noise::HandshakeHash& handshake_hash) {
    crypto::Sha256 hash;
    hash.update(kChainLabel);
    hash.update(handshake_hash);
    return hash.finish();
}

Chain chain_step(const Chain& chain, std::uint64_t number, std::span<const std::uint8_t> plain) {
    std::array<std::uint8_t, 8> n{};
    put_le(n.data(), number);
    crypto::Sha256 hash;
    hash.update(chain);
    hash.update(n);
    hash.update(plain);
    return hash.finish();
}

std::string key_fingerprint(const crypto::X25519PublicKey& key) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const crypto::Sha256Digest digest = crypto::sha256(key);
    std::string out;
    out.reserve(39);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) out += ' ';
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0xF];
    }
    return out;
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

}  // namespace velmora::recording
