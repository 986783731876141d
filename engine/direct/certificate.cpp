#include "engine/direct/certificate.hpp"

#include "engine/crypto/openssl_support.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "engine/core/random.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::direct {
namespace {

struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using crypto::detail::PkeyPtr;

constexpr std::string_view kCertificateFailed = "The direct path's certificate could not be made";

PkeyPtr read_key(const SecretBytes& pkcs8) {
    const unsigned char* p = pkcs8.data();
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
}

Result<SecretBytes> write_key(EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                 &PKCS8_PRIV_KEY_INFO_free);
    if (!info) return fail(std::string(kCertificateFailed));
    const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (size <= 0) return fail(std::string(kCertificateFailed));
    SecretBytes out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != size) return fail(std::string(kCertificateFailed));
    return out;
}

Result<HostCertificate> sign(EVP_PKEY* key, std::string_view name, const HostCertificate* issuer) {
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(std::string(kCertificateFailed));
    // A random positive 127-bit serial: two certificates of one key never share a fingerprint.
    std::array<std::uint8_t, 16> serial{};
    if (!random_bytes(serial)) return fail("No secure random source");
    serial[0] &= 0x7F;
    serial[0] |= 0x01;
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
    if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr)
        return fail(std::string(kCertificateFailed));
    if (X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600) == nullptr || X509_set_pubkey(x.get(), key) != 1)
        return fail(std::string(kCertificateFailed));
    X509_NAME* subject = X509_get_subject_name(x.get());
    const std::string cn(name);
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1)
        return fail(std::string(kCertificateFailed));
    PkeyPtr issuer_key;
    X509Ptr issuer_cert;
    if (issuer != nullptr) {
        issuer_key = read_key(issuer->private_key);
        const unsigned char* p = issuer->der.data();
        issuer_cert.reset(d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size())));
        if (!issuer_key || !issuer_cert) return fail(std::string(kCertificateFailed));
        if (X509_set_issuer_name(x.get(), X509_get_subject_name(issuer_cert.get())) != 1)
            return fail(std::string(kCertificateFailed));
    } else if (X509_set_issuer_name(x.get(), subject) != 1) {
        return fail(std::string(kCertificateFailed));
    }
    const std::string san = "DNS:" + std::string(name);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>(san.c_str())));
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return fail(std::string(kCertificateFailed));
    if (X509_sign(x.get(), issuer_key ? issuer_key.get() : key, EVP_sha256()) <= 0)
        return fail(std::string(kCertificateFailed));

    HostCertificate out;
    const int size = i2d_X509(x.get(), nullptr);
    if (size <= 0) return fail(std::string(kCertificateFailed));
    out.der.resize(static_cast<std::size_t>(size));
    unsigned char* p = out.der.data();
    if (i2d_X509(x.get(), &p) != size) return fail(std::string(kCertificateFailed));
    auto pkcs8 = write_key(key);
    if (!pkcs8) return std::unexpected(std::move(pkcs8.error()));
    out.private_key = std::move(*pkcs8);
    out.fingerprint = certificate_fingerprint(out.der);
    return out;
}

}  // namespace

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) { return crypto::sha256(der); }

Result<HostCertificate> make_host_certificate() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(std::string(kCertificateFailed));
    return sign(key.get(), kDirectServerName, nullptr);
}

Result<HostCertificate> make_certificate(const SecretBytes& private_key, std::string_view name,
                                         const HostCertificate* issuer) {
    PkeyPtr key = read_key(private_key);
    if (!key) return fail(std::string(kCertificateFailed));
    return sign(key.get(), name, issuer);
}

}  // namespace velmora::direct
