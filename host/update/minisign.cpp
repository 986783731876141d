/*
 * Reads minisign key and signature texts into fixed-size records and verifies a message against
 * them. Both readers split the text into lines, decode the base64 lines to an exact length and cut
 * the bytes at fixed offsets. verify then needs two signatures to hold under the same key: one
 * over the message's hash, and one over that signature joined with the trusted comment.
 */
#include "host/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/base64.hpp"

namespace velmora::update::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The file's lines without their "\n" or "\r\n" endings.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The lines are views into the caller's text. A final line break adds no empty line: "a\nb\n"
    // gives two lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this break, end + 1 would wrap to 0 at the last unterminated line and the loop
        // would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Strict standard base64 with padding into exactly `size` bytes.
bool decode_exact(std::string_view text, std::uint8_t* out, std::size_t size) {
    auto bytes = base64::decode(text);
    // The exact size keeps the copy inside the caller's fixed buffer.
    if (!bytes || bytes->size() != size) return false;
    std::memcpy(out, bytes->data(), size);
    return true;
}

// sodium_init returns 1 when the library is already running, so repeated calls succeed; only a
// negative result is a failure.
bool init_sodium() { return sodium_init() >= 0; }

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("The public key file must hold an untrusted comment and a key line");
    // 2 algorithm bytes, 8 of key id and 32 of key make 42.
    std::uint8_t raw[42];
    if (!decode_exact(lines[1], raw, sizeof raw)) return fail("The public key line is not a base64 minisign key");
    if (raw[0] != 'E' || raw[1] != 'd') return fail("The public key is not an Ed25519 minisign key");
    PublicKey key;
    std::copy(raw + 2, raw + 10, key.key_id.begin());
    std::copy(raw + 10, raw + 42, key.key.begin());
    return key;
}

Result<Signature> read_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("The signature file must hold an untrusted comment, a signature, a trusted comment and a global signature");
    // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
    std::uint8_t raw[74];
    if (!decode_exact(lines[1], raw, sizeof raw)) return fail("The signature line is not a base64 minisign signature");
    Signature sig;
    // "ED" marks a pre-hashed signature. The legacy "Ed" is read without error too, and verify
    // refuses it later.
    if (raw[0] == 'E' && raw[1] == 'D') sig.prehashed = true;
    else if (raw[0] != 'E' || raw[1] != 'd') return fail("The signature algorithm is not Ed25519");
    std::copy(raw + 2, raw + 10, sig.key_id.begin());
    std::copy(raw + 10, raw + 74, sig.signature.begin());
    if (!lines[2].starts_with(kTrustedPrefix)) return fail("The trusted comment line is missing");
    // Stored without its prefix, because the global signature covers the comment's text alone.
    sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
    if (!decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size()))
        return fail("The global signature line is not a base64 Ed25519 signature");
    return sig;
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
    if (!init_sodium()) return fail("The signature library could not start");
    if (key.key_id != signature.key_id) return fail("The signature was made by another key");
    if (!signature.prehashed) return fail("Legacy signatures are not accepted");
    // The signature is over this 64-byte unkeyed BLAKE2b hash, not over the message itself.
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
    if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data()) != 0)
        return fail("The signature does not match the file");
    // The signed bytes are the 64 signature bytes followed by the comment, so an altered comment
    // fails even when the file's own signature holds.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return fail("The trusted comment's signature does not verify");
    return {};
}

}  // namespace velmora::update::minisign
