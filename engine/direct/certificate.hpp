#pragma once
// The Host's certificate for one direct-path offer: a fresh ECDSA P-256 key
// and a self-signed X.509 certificate whose only subject alternative name is
// the fixed direct-path server name. No authority vouches for it; the Viewer
// pins its SHA-256 fingerprint, which reaches it inside the Noise channel.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/direct/offer.hpp"

namespace velmora::direct {

// Under the top-level domain reserved for names that never resolve.
inline constexpr std::string_view kDirectServerName = "direct.velmora.invalid";

struct HostCertificate {
    std::vector<std::uint8_t> der;  // the certificate
    SecretBytes private_key;        // PKCS #8 DER
    Fingerprint fingerprint{};      // SHA-256 of `der`
};

// A new key and certificate.
Result<HostCertificate> make_host_certificate();
// A certificate for an existing key (PKCS #8 DER), with a fresh serial number,
// self-signed or signed by `issuer` (certificate and key) when given. For tests
// of the pin; `name` is the subject alternative name.
Result<HostCertificate> make_certificate(const SecretBytes& private_key, std::string_view name,
                                         const HostCertificate* issuer = nullptr);

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

}  // namespace velmora::direct
