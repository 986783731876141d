#pragma once
// The publisher check of a downloaded program before it is started: its
// signature is a detached CMS (PKCS#7) signature in the file beside it (the
// program's name and ".p7s") over the whole program file, whose signer must
// chain to a trusted root with no certificate revoked (each certificate of the
// chain is checked against its issuer's CRL in the trust store, and a missing
// CRL fails), may sign code, and is the maker: the pinned thumbprint, or else
// the maker's organisation and country under the maker's issuing authority.
//
// Failures of the signature itself read "Windows rejected the publisher
// signature (0x…)" with the code a Windows trust check reports for the same
// fault (0x800b0100 no signature, 0x80096010 bad digest, 0x800b0109 untrusted
// root, 0x800b010c revoked, 0x80092013 revocation unknown, 0x800b0110 not for
// code signing, 0x800b010a other chain faults, 0x8007xxxx file errors).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::signature {

inline constexpr std::string_view kSignatureSuffix = ".p7s";

// The maker's identity, compared exactly (letter case included).
struct Publisher {
    std::string thumbprint;          // SHA-1 of the maker's current signing certificate, 40 upper-case hex digits
    std::string organisation;        // subject O of the maker's certificates
    std::string country;             // subject C, two letters
    std::string issuer_common_name;  // CN of the issuing authority, 19 characters
};

// The built-in identity; a setting that deployments may replace.
Publisher builtin_publisher();

struct TrustStore {
    std::vector<std::filesystem::path> certificates;  // PEM files of trusted root certificates
    std::vector<std::filesystem::path> crls;          // PEM or DER files of the authorities' CRLs
};

// The system's root certificates (/etc/ssl/certs/ca-certificates.crt) and the
// CRL files in <program data>/crl.
TrustStore default_trust_store();

struct PublisherCheck {
    TrustStore trust = default_trust_store();
    Publisher publisher = builtin_publisher();
};

std::filesystem::path signature_path(const std::filesystem::path& program);

// The signature file beside `program`, read whole within `limit` bytes, its failures in the
// trust check's codes: no file 0x800b0100, a file over the limit 0x800700df, other file errors
// 0x8007xxxx. The checks below read it within the largest signature they can check.
Result<std::vector<std::uint8_t>> read_signature_file(const std::filesystem::path& program, std::uint64_t limit);

// The signature and signer check of a program's bytes and its detached signature.
Status verify_publisher_of(std::span<const std::uint8_t> program, std::span<const std::uint8_t> signature,
                           const PublisherCheck& check);
// The program's bytes, as read from `path`, against the signature file beside it.
Status verify_publisher_of(std::span<const std::uint8_t> program, const std::filesystem::path& path,
                           const PublisherCheck& check);
// The same for the program at `path` and its signature file.
Status verify_publisher(const std::filesystem::path& path, const PublisherCheck& check = {});

// The whole check: the publisher, then the product name ("Expected <expected>,
// but the signed program is <actual>"). The program is read once, so both
// checks see the same bytes.
Status verify_signed_program(const std::filesystem::path& path, std::string_view expected,
                             const PublisherCheck& check = {});
// The same for bytes already read (a staged file read back through its descriptor).
Status verify_signed_program_of(std::span<const std::uint8_t> program, std::span<const std::uint8_t> signature,
                                std::string_view expected, const PublisherCheck& check = {});
// The same for bytes read through a held descriptor of the program at `path`, against the
// signature file beside it.
Status verify_signed_program_of(std::span<const std::uint8_t> program, const std::filesystem::path& path,
                                std::string_view expected, const PublisherCheck& check = {});

}  // namespace velmora::signature
