/*
 * Seals bytes into one self-describing buffer and opens them again. protect writes the header
 * first, then a random nonce, then ciphertext and tag; unprotect checks the header before it asks
 * for a key and lets the cipher decide the rest. Both build the associated data with the same
 * helper, so header and entropy must match byte for byte. Keys and account come from the KeyStore
 * passed in, and nothing is kept between calls.
 */
#include "engine/secure_store/secure_store.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/core/little_endian.hpp"
#include "engine/core/random.hpp"
#include "engine/crypto/chacha20_poly1305.hpp"

namespace velmora::secure_store {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'L', 'S', '1'};
constexpr std::size_t kHeaderSize = 4 + 1 + 4;
constexpr std::size_t kNonceAt = kHeaderSize;
constexpr std::size_t kBodyAt = kNonceAt + crypto::kChaChaPolyNonceSize;
// Ties the offsets used here to the public overhead: 9 header bytes, nonce and tag must add up to
// 37.
static_assert(kBodyAt + crypto::kChaChaPolyTagSize == kSealOverhead);

// One answer for every refused blob, whichever check failed. Errors of the key store and of cipher
// creation keep their own message.
std::unexpected<Error> unusable() {
    return std::unexpected(Error::platform("The sealed data is damaged or was sealed for another account", EBADMSG));
}

// The header, then the entropy: what the tag covers besides the ciphertext.
std::vector<std::uint8_t> associated_data(std::span<const std::uint8_t> header, std::span<const std::uint8_t> entropy) {
    std::vector<std::uint8_t> ad(header.size() + entropy.size());
    std::memcpy(ad.data(), header.data(), header.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!entropy.empty()) std::memcpy(ad.data() + header.size(), entropy.data(), entropy.size());
    return ad;
}

}  // namespace

Result<std::vector<std::uint8_t>> protect(KeyStore& keys, std::span<const std::uint8_t> plaintext, bool machine_scope,
                                          std::span<const std::uint8_t> entropy) {
    // Tested before the key is fetched, so refused input does not cause a key to be created.
    if (plaintext.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Error::platform("The data is too large to seal", EFBIG));
    }
    const Scope scope = machine_scope ? Scope::machine : Scope::user;
    auto key = keys.key(scope);
    if (!key) return fail(std::move(key.error()));
    auto cipher = crypto::ChaCha20Poly1305::create(key->span());
    if (!cipher) return fail(std::move(cipher.error()));

    // Sized once for the whole seal: 100 plaintext bytes give 137, with the body from offset 21
    // taking ciphertext and tag.
    std::vector<std::uint8_t> out(kSealOverhead + plaintext.size());
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out[4] = static_cast<std::uint8_t>(scope);
    const std::uint32_t account = machine_scope ? 0 : keys.account();
    put_le(out.data() + 5, account);

    crypto::ChaChaPolyNonce nonce{};
    // Each seal needs a fresh nonce, since repeating one under the same key breaks
    // ChaCha20-Poly1305.
    if (auto random = random_bytes(nonce); !random) return fail(std::move(random.error()));
    std::memcpy(out.data() + kNonceAt, nonce.data(), nonce.size());

    // The header must be complete by now, because the tag covers this copy of it.
    const auto ad = associated_data(std::span(out).first(kHeaderSize), entropy);
    if (auto sealed = cipher->seal(nonce, ad, plaintext, std::span(out).subspan(kBodyAt)); !sealed) {
        return fail(std::move(sealed.error()));
    }
    return out;
}

Result<SecretBytes> unprotect(KeyStore& keys, std::span<const std::uint8_t> sealed,
                              std::span<const std::uint8_t> entropy) {
    // The length test comes first: it keeps the fixed offsets below in bounds and the later
    // subtraction from wrapping. Exactly 37 bytes is a sealed empty plaintext.
    if (sealed.size() < kSealOverhead || std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) return unusable();
    const std::uint8_t scope_byte = sealed[4];
    if (scope_byte != static_cast<std::uint8_t>(Scope::user) && scope_byte != static_cast<std::uint8_t>(Scope::machine)) {
        return unusable();
    }
    const Scope scope = static_cast<Scope>(scope_byte);
    const auto account = get_le<std::uint32_t>(sealed.data() + 5);
    // A mismatch ends here without a key being fetched. The field is proven genuine only when the
    // tag verifies.
    if (account != (scope == Scope::machine ? 0 : keys.account())) return unusable();

    auto key = keys.key(scope);
    if (!key) return fail(std::move(key.error()));
    auto cipher = crypto::ChaCha20Poly1305::create(key->span());
    if (!cipher) return fail(std::move(cipher.error()));

    crypto::ChaChaPolyNonce nonce{};
    std::memcpy(nonce.data(), sealed.data() + kNonceAt, nonce.size());
    const auto ad = associated_data(sealed.first(kHeaderSize), entropy);
    SecretBytes plaintext(sealed.size() - kSealOverhead);
    if (!cipher->open(nonce, ad, sealed.subspan(kBodyAt), plaintext.span())) return unusable();
    return plaintext;
}

}  // namespace velmora::secure_store
