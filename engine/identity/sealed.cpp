/*
 * Turns the Host's secrets into a storable Sealed record and back, and computes the proof for a
 * key rotation. Sealing goes from JSON through AES-256-GCM to base64, with the data key wrapped by
 * the protector. Opening runs the same steps backwards and parses nothing until the tag has
 * verified. The rotation half checks both key pairs, agrees each private key with the server's
 * key, and authenticates the rotation's public fields under a key hashed from the two results. No
 * state is kept between calls, and failures come back as Result errors.
 */
#include "engine/identity/sealed.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/direct/endpoint.hpp"

namespace velmora::identity {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kDataKeySize = 32;
// The tag's 16 bytes and at least one byte of text.
constexpr std::size_t kMinCiphertext = 17;
constexpr std::size_t kMaxCiphertext = kMaxSealedJson + kTagSize;

// Frees the context on every return path. The constructor call may yield null, so users test ctx
// before the first EVP call; freeing null is harmless.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// A constant nonce is acceptable in GCM only while no key encrypts twice. seal_secrets keeps that
// rule by drawing a new data key on each call, so gcm_seal must not be given a stored or reused
// key.
const std::array<std::uint8_t, 12> kZeroNonce{};

// Returns the ciphertext with its tag appended: 100 bytes of text give 116, the tag starting at
// offset 100. The update with a null output feeds in the associated data; the next one overwrites
// n with the text length, which is where the final call continues. The tag can be fetched only
// after that final call. The key's length is not checked here, and OpenSSL reads 32 bytes from the
// pointer.
Result<std::vector<std::uint8_t>> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> plain) {
    CipherCtx c;
    std::vector<std::uint8_t> out(plain.size() + kTagSize);
    int n = 0, m = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), kZeroNonce.data()) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, out.data() + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) != 1)
        return fail("AES-256-GCM failed");
    return out;
}

// False when the tag does not verify.
bool gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> sealed, SecretBytes& plain) {
    CipherCtx c;
    // Needs at least kTagSize bytes, or the subtraction wraps; open_sealed checks the length
    // first.
    const std::size_t text = sealed.size() - kTagSize;
    plain = SecretBytes(text);
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
    int n = 0, m = 0;
    std::uint8_t end[16];
    const bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), kZeroNonce.data()) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, plain.data(), &n, sealed.data(), static_cast<int>(text)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, end, &m) == 1;
    // Decryption writes text into the buffer before the tag is checked in the final call, so after
    // a failure it may hold unverified bytes that must not reach the caller.
    if (!ok) plain.wipe();
    return ok;
}

// The secrets' JSON in a buffer sized for the longest escaping, so it never grows.
void secrets_json(const Secrets& secrets, std::string& buffer) {
    json::Writer w(secrets.private_key.size() * 6 + secrets.credential.size() * 6 + 64);
    json::Codec<Secrets>::write(w, secrets);
    buffer = w.take();
}

}  // namespace

// Label, newline, key name. These bytes go into the tag, so changing any of them makes records
// already stored impossible to open.
std::vector<std::uint8_t> associated_data(std::string_view key_name) {
    std::vector<std::uint8_t> aad(kAssociatedDataLabel.begin(), kAssociatedDataLabel.end());
    aad.push_back('\n');
    aad.insert(aad.end(), key_name.begin(), key_name.end());
    return aad;
}

Result<Sealed> seal_secrets(const Secrets& secrets, KeyProtector& protector, std::string_view key_name) {
    auto data_key = direct::random_key();
    if (!data_key) return fail(std::string(direct::kNoRandomSource));
    std::string json;
    // Declared after json, so it is destroyed first and wipes the text while the string still owns
    // its memory, on the early error returns too. It covers the capacity, not just the current
    // size.
    struct Wipe {
        std::string& s;
        ~Wipe() { secure_wipe(s.data(), s.capacity()); }
    } wipe{json};
    secrets_json(secrets, json);
    // Measures the JSON after escaping, not the raw secrets. Exactly 4080 bytes still pass and
    // give the 4096 that open_sealed accepts.
    if (json.size() > kMaxSealedJson) return fail(std::string(kSecretsTooLarge));
    const auto aad = associated_data(key_name);
    auto sealed = gcm_seal(data_key->span(), aad,
                           std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const std::string name(protector.name());
    auto wrapped = protector.wrap(data_key->span());
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    return Sealed{kSealedVersion, name, std::string(key_name), base64::encode(*wrapped), base64::encode(*sealed)};
}

// The associated data is rebuilt from the record's own key field, so a record whose key name was
// altered fails the tag check even if the protector unwraps its data key.
Result<Secrets> open_sealed(const Sealed& sealed, KeyProtector& protector) {
    if (sealed.version != kSealedVersion || sealed.protector != protector.name())
        return fail("This Host identity was sealed in a way this release cannot open");
    auto wrapped = base64::decode(sealed.wrapped_key);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    auto data_key = protector.unwrap(*wrapped);
    if (!data_key) return std::unexpected(std::move(data_key.error()));
    // gcm_open passes only a pointer to OpenSSL, so a shorter key would be read past its end.
    if (data_key->size() != kDataKeySize) return fail("The Host identity's data key is invalid");
    auto ciphertext = base64::decode(sealed.ciphertext);
    if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
    if (ciphertext->size() < kMinCiphertext || ciphertext->size() > kMaxCiphertext)
        return fail("The sealed Host identity is invalid");
    SecretBytes plain;
    if (!gcm_open(data_key->span(), associated_data(sealed.key), *ciphertext, plain))
        return fail("The sealed Host identity failed its integrity check");
    return json::read<Secrets>(plain.view());
}

// Takes the 32 raw key bytes, whereas Secrets::private_key holds base64 text that has to be
// decoded first. The length test must precede first<>(), which requires that many elements.
Result<std::string> public_key_of(std::span<const std::uint8_t> private_key) {
    if (private_key.size() != crypto::kX25519KeySize) return fail("Invalid X25519 key");
    auto pub = crypto::x25519_public_from_private(private_key.first<crypto::kX25519KeySize>());
    if (!pub) return fail("Invalid X25519 key");
    return base64::encode(*pub);
}

Result<SecretBytes> x25519_agree(std::span<const std::uint8_t> private_key, std::string_view public_key) {
    auto peer = base64::decode(public_key);
    if (!peer) return std::unexpected(std::move(peer.error()));
    // Both lengths are settled before the fixed-size view and the copy into peer_key, which would
    // otherwise run out of bounds.
    if (private_key.size() != crypto::kX25519KeySize || peer->size() != crypto::kX25519KeySize)
        return fail("Invalid X25519 key");
    crypto::X25519PublicKey peer_key{};
    std::copy(peer->begin(), peer->end(), peer_key.begin());
    auto shared = crypto::x25519_shared_secret(private_key.first<crypto::kX25519KeySize>(), peer_key);
    // The primitive refuses the all-zero result of a low-order point itself.
    if (!shared) return fail("Invalid X25519 key");
    return SecretBytes(std::span<const std::uint8_t>(shared->span()));
}

// The label, then seven fields, each preceded by a newline; an empty field still adds its newline,
// so later fields keep their place. The server builds the same bytes, so order and separators are
// part of the protocol. Neither private key goes in.
std::vector<std::uint8_t> rotation_message(const RotationInput& input) {
    std::vector<std::uint8_t> m(kRotationLabel.begin(), kRotationLabel.end());
    for (std::string_view v : {std::string_view(input.tenant_id), std::string_view(input.host_id),
                               std::string_view(input.challenge), std::string_view(input.server_key),
                               std::string_view(input.old_public_key), std::string_view(input.new_public_key),
                               std::string_view(input.credential_hash)}) {
        m.push_back('\n');
        m.insert(m.end(), v.begin(), v.end());
    }
    return m;
}

Result<std::string> prove_key_rotation(const RotationInput& input) {
    auto old_pub = public_key_of(input.old_private_key.span());
    if (!old_pub) return std::unexpected(std::move(old_pub.error()));
    // Compares base64 text, so the stated public key must be spelled exactly as base64::encode
    // writes it.
    if (*old_pub != input.old_public_key) return fail("The Host keys do not match");
    auto new_pub = public_key_of(input.new_private_key.span());
    if (!new_pub) return std::unexpected(std::move(new_pub.error()));
    if (*new_pub != input.new_public_key) return fail("The Host keys do not match");
    // Each pair is consistent by now; this refuses a rotation that would keep the same key.
    if (input.old_public_key == input.new_public_key) return fail("The Host keys do not match");
    auto old_secret = x25519_agree(input.old_private_key.span(), input.server_key);
    if (!old_secret) return std::unexpected(std::move(old_secret.error()));
    auto new_secret = x25519_agree(input.new_private_key.span(), input.server_key);
    if (!new_secret) return std::unexpected(std::move(new_secret.error()));
    return rotation_proof(old_secret->span(), new_secret->span(), input);
}

Result<std::string> rotation_proof(std::span<const std::uint8_t> old_shared, std::span<const std::uint8_t> new_shared,
                                   const RotationInput& input) {
    crypto::Sha256 h;
    // The order counts: swapping the old and new results gives another key and a proof the server
    // would not match.
    h.update(kRotationLabel).update(old_shared).update(new_shared);
    auto digest = h.finish();
    crypto::SecretArray<32> proof_key{std::span<const std::uint8_t, 32>(digest)};
    // The digest is the MAC key itself in a plain array, so it is cleared once proof_key has been
    // built from it.
    secure_wipe(digest.data(), digest.size());
    const auto message = rotation_message(input);
    std::array<std::uint8_t, 32> mac{};
    std::size_t mac_len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, proof_key.data(), proof_key.size(), message.data(),
                  message.size(), mac.data(), mac.size(), &mac_len) == nullptr ||
        mac_len != mac.size())
        return fail("HMAC-SHA-256 failed");
    // The 32 MAC bytes become 44 base64 characters.
    return base64::encode(mac);
}

// Draws from the same source as the data keys. Each byte becomes two hex characters, so 32 bytes
// give 64.
Result<std::string> generate_credential_hex() {
    auto bytes = direct::random_key();
    if (!bytes) return fail(std::string(direct::kNoRandomSource));
    return hex::encode(bytes->span());
}

// The string_view overload in the header ends here too, hashing the text's characters as they
// stand, without decoding hex or base64 first.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = crypto::sha256(bytes);
    return hex::encode(digest);
}

}  // namespace velmora::identity
