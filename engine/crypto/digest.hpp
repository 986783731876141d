#pragma once
// Internal to engine/crypto: an EVP digest context shared by the SHA-256 and
// BLAKE2s front ends. OpenSSL only fails here when the heap is exhausted or the
// installation lacks the algorithm, so failures are internal faults.

#include "engine/crypto/openssl_support.hpp"

#include <cstdint>
#include <span>

namespace velmora::crypto::detail {

class DigestCtx {
public:
    explicit DigestCtx(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) internal_fault("EVP_MD_CTX_new");
        restart();
    }

    void restart() {
        if (EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) internal_fault("EVP_DigestInit_ex2");
    }
    void update(std::span<const std::uint8_t> data) {
        if (data.empty()) return;
        if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) internal_fault("EVP_DigestUpdate");
    }
    // `out` holds exactly the digest size; the context restarts afterwards.
    void finish(std::span<std::uint8_t> out) {
        if (out.size() != static_cast<std::size_t>(EVP_MD_get_size(md_))) internal_fault("digest size");
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != out.size()) {
            internal_fault("EVP_DigestFinal_ex");
        }
        restart();
    }

private:
    const EVP_MD* md_;
    MdCtxPtr ctx_;
};

inline void digest_once(const EVP_MD* md, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    if (out.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) internal_fault("digest size");
    unsigned int n = 0;
    // EVP_Digest accepts a null pointer for empty input, but be explicit.
    static const std::uint8_t empty = 0;
    const std::uint8_t* p = data.empty() ? &empty : data.data();
    if (EVP_Digest(p, data.size(), out.data(), &n, md, nullptr) != 1 || n != out.size()) {
        internal_fault("EVP_Digest");
    }
}

}  // namespace velmora::crypto::detail
