#include "engine/noise/cipher_state.hpp"

#include <array>
#include <cstring>

namespace velmora::noise {
namespace {

// Without a key, a Noise cipher passes data through unchanged.
Result<std::size_t> pass_through(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.size() < in.size()) return fail("Noise output buffer too small");
    if (!in.empty() && in.data() != out.data()) std::memmove(out.data(), in.data(), in.size());
    return in.size();
}

}  // namespace

CipherState::CipherState(const CipherState& other) : k_(other.k_), has_key_(other.has_key_), n_(other.n_) {}

CipherState& CipherState::operator=(const CipherState& other) {
    if (this != &other) {
        k_ = other.k_;
        has_key_ = other.has_key_;
        n_ = other.n_;
        aead_.reset();
    }
    return *this;
}

CipherState::CipherState(CipherState&& other) noexcept
    : k_(other.k_), has_key_(other.has_key_), n_(other.n_), aead_(std::move(other.aead_)) {
    other.k_.wipe();
    other.has_key_ = false;
    other.n_ = 0;
    other.aead_.reset();
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    if (this != &other) {
        k_ = other.k_;
        has_key_ = other.has_key_;
        n_ = other.n_;
        aead_ = std::move(other.aead_);
        other.k_.wipe();
        other.has_key_ = false;
        other.n_ = 0;
        other.aead_.reset();
    }
    return *this;
}

void CipherState::initialize_key(std::span<const std::uint8_t, kKeySize> key) {
    k_ = crypto::SecretArray<kKeySize>(key);
    has_key_ = true;
    n_ = 0;
    aead_.reset();
}

Result<crypto::ChaCha20Poly1305*> CipherState::aead() {
    if (!aead_) {
        auto made = crypto::ChaCha20Poly1305::create(k_.span());
        if (!made) return fail("Noise cipher setup failed", std::move(made.error()));
        aead_.emplace(std::move(*made));
    }
    return &*aead_;
}

Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
    if (plaintext.size() > kMaxPlaintextSize) return fail("Noise message too large");
    if (!has_key_) return pass_through(plaintext, out);
    if (n_ == kMaxNonce) return fail("Noise nonce exhausted");
    if (out.size() < plaintext.size() + kTagSize) return fail("Noise output buffer too small");
    auto cipher = aead();
    if (!cipher) return fail(std::move(cipher.error()));
    if (auto s = (*cipher)->seal(crypto::noise_nonce(n_), ad, plaintext, out); !s) {
        return fail("Noise encryption failed", std::move(s.error()));
    }
    ++n_;
    return plaintext.size() + kTagSize;
}

Result<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> out) {
    if (ciphertext.size() > kMaxMessageSize) return fail("Noise message too large");
    if (!has_key_) return pass_through(ciphertext, out);
    if (ciphertext.size() < kTagSize) return fail("Noise message too short");
    if (n_ == kMaxNonce) return fail("Noise nonce exhausted");
    const std::size_t size = ciphertext.size() - kTagSize;
    if (out.size() < size) return fail("Noise output buffer too small");
    auto cipher = aead();
    if (!cipher) return fail(std::move(cipher.error()));
    if (!(*cipher)->open(crypto::noise_nonce(n_), ad, ciphertext, out)) return fail(std::string(kDecryptionFailed));
    ++n_;
    return size;
}

Status CipherState::rekey() {
    if (!has_key_) return fail("Noise cipher has no key");
    auto cipher = aead();
    if (!cipher) return fail(std::move(cipher.error()));
    const std::array<std::uint8_t, kKeySize> zeros{};
    crypto::SecretArray<kKeySize + kTagSize> sealed;
    if (auto s = (*cipher)->seal(crypto::noise_nonce(kMaxNonce), {}, zeros, sealed.span()); !s) {
        return fail("Noise rekey failed", std::move(s.error()));
    }
    k_ = crypto::SecretArray<kKeySize>(std::span<const std::uint8_t, kKeySize>(sealed.data(), kKeySize));
    aead_.reset();
    return {};
}

}  // namespace velmora::noise
