#pragma once
// Internal to engine/crypto: owning handles for OpenSSL objects, the algorithm
// objects fetched once per process, and the fault path for failures that only
// an exhausted heap or a broken OpenSSL installation can cause.
//
// Include this before any other OpenSSL header so deprecated interfaces stay
// undeclared in our code.

#ifndef OPENSSL_NO_DEPRECATED
#define OPENSSL_NO_DEPRECATED
#endif

#include <openssl/evp.h>

#include <memory>

namespace velmora::crypto::detail {

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

// Fetched once and kept for the life of the process: an implicit fetch on
// every call costs a provider lookup per message.
const EVP_MD* sha256_md();
const EVP_MD* blake2s_md();
const EVP_CIPHER* chacha20_poly1305_cipher();

// Ends the process for an impossible state (the crash reporter picks it up).
// `what` names the operation and never carries data.
[[noreturn]] void internal_fault(const char* what) noexcept;

// Drops OpenSSL's queued error records so a handled failure does not leak into
// an unrelated later report.
void clear_errors() noexcept;

}  // namespace velmora::crypto::detail
