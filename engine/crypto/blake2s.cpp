/*
 * Computes BLAKE2s digests through the shared OpenSSL digest context and builds HMAC and the Noise
 * key derivation on top of them. Data flows from noise_hkdf through one HMAC per output, and each
 * HMAC runs two hashes, an inner one over the message and an outer one over the inner digest.
 * Intermediate secrets stay in SecretArray buffers, which is why the HMAC steps use finish_into
 * rather than finish.
 */
#include "engine/crypto/digest.hpp"
#include "engine/crypto/blake2s.hpp"

namespace velmora::crypto {

Blake2sDigest blake2s(std::span<const std::uint8_t> data) {
    Blake2sDigest out;
    detail::digest_once(detail::blake2s_md(), data, out);
    return out;
}

struct Blake2s::Impl {
    detail::DigestCtx ctx{detail::blake2s_md()};
};

Blake2s::Blake2s() : impl_(std::make_unique<Impl>()) {}
Blake2s::Blake2s(Blake2s&&) noexcept = default;
Blake2s& Blake2s::operator=(Blake2s&&) noexcept = default;
Blake2s::~Blake2s() = default;

Blake2s& Blake2s::update(std::span<const std::uint8_t> data) {
    impl_->ctx.update(data);
    return *this;
}

Blake2sDigest Blake2s::finish() {
    Blake2sDigest out;
    impl_->ctx.finish(out);
    return out;
}

void Blake2s::finish_into(std::span<std::uint8_t, kBlake2sSize> out) { impl_->ctx.finish(out); }

HmacBlake2s::HmacBlake2s(std::span<const std::uint8_t> key) {
    // K0: the key, or its digest when longer than a block, zero-padded to a block.
    SecretArray<kBlake2sBlockSize> k0;
    // A 64-byte key is used as it is; one of 65 bytes is replaced by its 32-byte digest.
    if (key.size() > kBlake2sBlockSize) {
        Blake2s h;
        h.update(key);
        h.finish_into(std::span<std::uint8_t, kBlake2sSize>(k0.data(), kBlake2sSize));
    } else {
        // Only key.size() bytes are written, so the padding relies on k0 starting out as zeros.
        for (std::size_t i = 0; i < key.size(); ++i) k0.data()[i] = key[i];
    }
    SecretArray<kBlake2sBlockSize> inner_pad;
    for (std::size_t i = 0; i < kBlake2sBlockSize; ++i) {
        // Both pads come from the same K0. The inner one is hashed at once, while the outer one
        // must be kept until finish().
        inner_pad.data()[i] = static_cast<std::uint8_t>(k0.data()[i] ^ 0x36);
        outer_key_pad_.data()[i] = static_cast<std::uint8_t>(k0.data()[i] ^ 0x5c);
    }
    inner_.update(inner_pad.span());
}

HmacBlake2s& HmacBlake2s::update(std::span<const std::uint8_t> data) {
    inner_.update(data);
    return *this;
}

// Computes H(outer pad, H(inner pad, message)). Afterwards the outer pad is wiped and inner_ has
// restarted without its inner pad, so another message needs a new object.
SecretArray<kBlake2sSize> HmacBlake2s::finish() {
    SecretArray<kBlake2sSize> inner_digest;
    inner_.finish_into(inner_digest.span());
    Blake2s outer;
    outer.update(outer_key_pad_.span()).update(inner_digest.span());
    SecretArray<kBlake2sSize> tag;
    outer.finish_into(tag.span());
    outer_key_pad_.wipe();
    return tag;
}

SecretArray<kBlake2sSize> hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    HmacBlake2s mac(key);
    mac.update(data);
    return mac.finish();
}

namespace {

// The chaining key is the HMAC key and the input material the message; the resulting temp_key then
// keys every output. Output 1 is the HMAC of the byte 1, output 2 that of output 1 followed by the
// byte 2, and output 3 that of output 2 followed by the byte 3. The first two outputs are thus the
// same for N of 2 and 3.
template <std::size_t N>
std::array<SecretArray<kBlake2sSize>, N> noise_hkdf(std::span<const std::uint8_t, kBlake2sSize> chaining_key,
                                                    std::span<const std::uint8_t> input_key_material) {
    static_assert(N == 2 || N == 3);
    const SecretArray<kBlake2sSize> temp_key = hmac_blake2s(chaining_key, input_key_material);
    std::array<SecretArray<kBlake2sSize>, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        HmacBlake2s mac(temp_key.span());
        // The first output has no predecessor, so its message is the counter byte alone.
        if (i > 0) mac.update(out[i - 1].span());
        const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
        mac.update(std::span(&counter, 1));
        out[i] = mac.finish();
    }
    return out;
}

}  // namespace

std::array<SecretArray<kBlake2sSize>, 2> noise_hkdf2(std::span<const std::uint8_t, kBlake2sSize> chaining_key,
                                                    std::span<const std::uint8_t> input_key_material) {
    return noise_hkdf<2>(chaining_key, input_key_material);
}

std::array<SecretArray<kBlake2sSize>, 3> noise_hkdf3(std::span<const std::uint8_t, kBlake2sSize> chaining_key,
                                                    std::span<const std::uint8_t> input_key_material) {
    return noise_hkdf<3>(chaining_key, input_key_material);
}

}  // namespace velmora::crypto
