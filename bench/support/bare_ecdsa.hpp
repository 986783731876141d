#pragma once
// The reference our signed-request figures are set against: a bare ECDSA
// P-256 verification with OpenSSL, key and DER signature prepared once.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::bench {

class BareEcdsaVerifier {
public:
    // `spki`: a DER SubjectPublicKeyInfo; `rs`: a 64-byte r‖s signature.
    BareEcdsaVerifier(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> rs) {
        const unsigned char* p = spki.data();
        key_ = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
        sig_len_ = i2d_ECDSA_SIG(sig, &sig_der_);
        ECDSA_SIG_free(sig);
        ctx_ = EVP_MD_CTX_new();
    }
    BareEcdsaVerifier(const BareEcdsaVerifier&) = delete;
    BareEcdsaVerifier& operator=(const BareEcdsaVerifier&) = delete;
    ~BareEcdsaVerifier() {
        EVP_MD_CTX_free(ctx_);
        OPENSSL_free(sig_der_);
        EVP_PKEY_free(key_);
    }

    bool verify(std::string_view message) {
        return EVP_DigestVerifyInit(ctx_, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
               EVP_DigestVerify(ctx_, sig_der_, static_cast<std::size_t>(sig_len_),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    }

private:
    EVP_PKEY* key_ = nullptr;
    unsigned char* sig_der_ = nullptr;
    int sig_len_ = 0;
    EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace velmora::bench
