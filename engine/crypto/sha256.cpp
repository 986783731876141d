/*
 * Computes SHA-256 with the shared digest object, in one call or through a DigestCtx kept inside
 * Impl.
 */
#include "engine/crypto/digest.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out;
    detail::digest_once(detail::sha256_md(), data, out);
    return out;
}

struct Sha256::Impl {
    detail::DigestCtx ctx{detail::sha256_md()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// The moves and destructor are defaulted here because unique_ptr needs the complete Impl to delete
// it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
    impl_->ctx.update(data);
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest out;
    impl_->ctx.finish(out);
    return out;
}

}  // namespace velmora::crypto
