/*
 * Fetches algorithm objects on first use into function-local statics, whose initialization C++
 * makes thread-safe, and aborts the process if a fetch fails.
 */
#include "engine/crypto/openssl_support.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::crypto::detail {
namespace {

const EVP_MD* fetch_md(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) internal_fault("OpenSSL digest unavailable");
    return md;
}

}  // namespace

const EVP_MD* sha256_md() {
    // Never null, since fetch_md does not return on failure. Shared by all callers, so none may
    // free it.
    static const EVP_MD* md = fetch_md("SHA2-256");
    return md;
}

const EVP_MD* blake2s_md() {
    static const EVP_MD* md = fetch_md("BLAKE2S-256");
    return md;
}

const EVP_CIPHER* chacha20_poly1305_cipher() {
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (c == nullptr) internal_fault("OpenSSL ChaCha20-Poly1305 unavailable");
        return c;
    }();
    return cipher;
}

void internal_fault(const char* what) noexcept {
    std::fprintf(stderr, "Internal fault in velmora::crypto: %s\n", what);
    // abort() need not flush streams, so the message goes out first.
    std::fflush(stderr);
    std::abort();
}

// Affects the calling thread's queue only.
void clear_errors() noexcept { ERR_clear_error(); }

}  // namespace velmora::crypto::detail
