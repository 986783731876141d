/*
 * Decides whether a program was signed by the expected publisher and, for the full check, whether
 * it also carries the expected product name. The path overloads load the files and pass them on to
 * the overloads that work on bytes, where the checks are made. Those run in a fixed order: the
 * signature over the bytes, the signer's chain and revocation, its right to sign code, its
 * identity, and last the product name. The first failure ends the check. OpenSSL's error queue is
 * shared by all calls on a thread, so it is cleared at the start and on the ways out where entries
 * may remain.
 */
#include "engine/signature/publisher.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "engine/core/hex.hpp"
#include "engine/paths/paths.hpp"
#include "engine/signature/product_name.hpp"
#include "engine/signature/program_file.hpp"

namespace velmora::signature {
namespace {

// The codes a Windows trust check reports.
constexpr std::uint32_t kNoSignature = 0x800B0100;
constexpr std::uint32_t kBadDigest = 0x80096010;
constexpr std::uint32_t kBadSignatureForm = 0x8009310B;
// Given for a CMS structure that is not signed data or that carries its own content.
constexpr std::uint32_t kSubjectFormUnknown = 0x800B0003;
constexpr std::uint32_t kNoSignerCertificate = 0x800B0104;
// Also given for a certificate that is not yet valid.
constexpr std::uint32_t kExpired = 0x800B0101;
constexpr std::uint32_t kUntrustedRoot = 0x800B0109;
constexpr std::uint32_t kChaining = 0x800B010A;
constexpr std::uint32_t kRevoked = 0x800B010C;
constexpr std::uint32_t kWrongUsage = 0x800B0110;
constexpr std::uint32_t kCertificateSignature = 0x80096004;
constexpr std::uint32_t kRevocationOffline = 0x80092013;
// Equals what rejected_file makes of EFBIG: 0x80070000 with 223 (0xdf) in the low bits.
constexpr std::uint32_t kFileTooLarge = 0x800700DF;

// OpenSSL's memory buffers take an int length.
constexpr std::size_t kMaxBuffer = 0x7FFFFFFF;

// Takes the freeing function as a template argument, so the deleter is an empty type and the
// pointers need not store a function pointer.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const noexcept { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;

// For a stack whose certificates carry references of their own, as CMS_get1_certs returns.
void free_certs(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
// Frees the stack alone. CMS_get0_signers lends its certificates, which still belong to the CMS
// structure; releasing them here would free them twice.
void free_stack(STACK_OF(X509) * certs) { sk_X509_free(certs); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Free<STACK_OF(X509), free_certs>>;
using SignersPtr = std::unique_ptr<STACK_OF(X509), Free<STACK_OF(X509), free_stack>>;

// Clears OpenSSL's queue, so a reason that is still needed must be read before this is called.
std::unexpected<Error> rejected(std::uint32_t code) {
    ERR_clear_error();
    char text[16];
    std::snprintf(text, sizeof text, "%08x", code);
    return fail(std::string("Windows rejected the publisher signature (0x") + text + ")");
}

// A file error as the HRESULT of the corresponding Windows error.
std::unexpected<Error> rejected_file(const Error& error) {
    std::uint32_t win32 = 31;  // ERROR_GEN_FAILURE
    // An error without a code becomes 0 and keeps the general failure. EISDIR, which
    // read_program_file gives for anything that is not a regular file, ends as 0x80070005.
    switch (error.code().value_or(0)) {
        case ENOENT:
        case ENOTDIR: win32 = 2; break;  // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM:
        case EISDIR: win32 = 5; break;  // ERROR_ACCESS_DENIED
        case ENOMEM: win32 = 8; break;  // ERROR_NOT_ENOUGH_MEMORY
        case EFBIG: win32 = 223; break;  // ERROR_FILE_TOO_LARGE
        default: break;
    }
    return rejected(0x80070000u | win32);
}

// Groups OpenSSL's chain errors by the Windows code reported for them. A missing, outdated or
// unusable CRL means that revocation is unknown, which is a failure but differs from a certificate
// known to be revoked.
std::uint32_t chain_fault_code(int error) {
    switch (error) {
        case X509_V_ERR_CERT_REVOKED: return kRevoked;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return kExpired;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION: return kRevocationOffline;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_CERT_UNTRUSTED: return kUntrustedRoot;
        case X509_V_ERR_INVALID_PURPOSE: return kWrongUsage;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE: return kCertificateSignature;
        default: return kChaining;
    }
}

void add_crls(X509_STORE* store, const std::filesystem::path& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return;
    int added = 0;
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so ours is released at once.
        X509_STORE_add_crl(store, crl);
        X509_CRL_free(crl);
        ++added;
    }
    // The PEM reader has consumed the file by now, so the DER attempt opens it again from the
    // start. It is made only when no PEM block was read.
    if (added == 0) {
        BioPtr der(BIO_new_file(path.c_str(), "rb"));
        CrlPtr crl(der ? d2i_X509_CRL_bio(der.get(), nullptr) : nullptr);
        if (crl) X509_STORE_add_crl(store, crl.get());
    }
    // The PEM loop ends on an error even after a good file, and that entry must not be left for
    // later calls to find.
    ERR_clear_error();
}

// Configured files that cannot be read leave the store without them; the
// chain or revocation check then fails, never passes.
StorePtr build_store(const TrustStore& trust) {
    StorePtr store(X509_STORE_new());
    if (!store) return store;
    for (const auto& path : trust.certificates) X509_STORE_load_file(store.get(), path.c_str());
    for (const auto& path : trust.crls) add_crls(store.get(), path);
    // CRL_CHECK alone covers just the signer's certificate; CRL_CHECK_ALL extends it to the whole
    // chain and has no effect without the first flag. X509_STRICT turns off the workarounds for
    // malformed certificates.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_X509_STRICT);
    ERR_clear_error();
    return store;
}

// A usage extension restricts a certificate only when it is present, so each is tested only if its
// flag is set. With both present, both must allow signing.
bool may_sign_code(X509* cert) {
    const std::uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) return false;
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) return false;
    return true;
}

// The first attribute of a kind, as UTF-8; empty when there is none.
std::string name_attribute(const X509_NAME* name, int nid) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    // The index is negative when the name has no such attribute. The empty result then differs
    // from any non-empty value it is compared with.
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (len < 0) {
        ERR_clear_error();
        return {};
    }
    // The length is passed explicitly, so a NUL inside the attribute stays in the string and
    // cannot shorten it to a matching prefix.
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

Result<std::string> thumbprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha1(), md, &len) != 1 || len != 20) {
        ERR_clear_error();
        return fail("Publisher certificate missing");
    }
    std::string text = hex::encode(std::span<const std::uint8_t>(md, len));
    // check_signer compares letter case too, so the digits are put in the upper case that
    // Publisher::thumbprint uses.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Accepts either the exact certificate or all three names together, so a renewed certificate
// passes while its organisation, country and issuer stay the same. The names carry weight only
// once the chain has been verified, which is why this check comes after it.
Status check_signer(X509* signer, const Publisher& publisher) {
    auto print = thumbprint(signer);
    if (!print) return fail(std::move(print.error()));
    if (*print == publisher.thumbprint) return {};
    if (name_attribute(X509_get_subject_name(signer), NID_organizationName) == publisher.organisation &&
        name_attribute(X509_get_subject_name(signer), NID_countryName) == publisher.country &&
        name_attribute(X509_get_issuer_name(signer), NID_commonName) == publisher.issuer_common_name) {
        return {};
    }
    return fail("Installer was signed by a different publisher");
}

struct SignedFile {
    std::vector<std::uint8_t> program;
    std::vector<std::uint8_t> signature;
};

// The program and its signature file, file errors given as the trust check's codes.
Result<SignedFile> read_signed_file(const std::filesystem::path& path) {
    // The program is read first, so a missing program gives 0x80070002 rather than the code for a
    // missing signature.
    auto program = read_program_file(path);
    if (!program) return rejected_file(program.error());
    auto signature = read_signature_file(path, kMaxBuffer);
    if (!signature) return fail(std::move(signature.error()));
    return SignedFile{std::move(*program), std::move(*signature)};
}

}  // namespace

Publisher builtin_publisher() {
    return Publisher{"5D2C7A1E94B03F6C8E1D27A9B4F60C3E8A19D7B2", "CALDRITH LIMITED", "GB", "Tarvel Code Sign CA"};
}

// Runs for each PublisherCheck built with defaults, so CRL files added to the directory count from
// the next such check on.
TrustStore default_trust_store() {
    TrustStore trust;
    trust.certificates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    std::error_code ec;
    // If the directory cannot be opened, the loop has no entries and the list stays empty; the
    // revocation check then fails with kRevocationOffline.
    for (const auto& entry : std::filesystem::directory_iterator(paths::program_data() / "crl", ec)) {
        if (entry.is_regular_file(ec)) trust.crls.push_back(entry.path());
    }
    return trust;
}

std::filesystem::path signature_path(const std::filesystem::path& program) {
    std::filesystem::path p = program;
    // Appends to the file name itself: "setup.bin" becomes "setup.bin.p7s", where /= would name a
    // file inside a directory.
    p += kSignatureSuffix;
    return p;
}

Result<std::vector<std::uint8_t>> read_signature_file(const std::filesystem::path& program, std::uint64_t limit) {
    auto signature = read_program_file(signature_path(program), limit);
    if (!signature) {
        // Only a missing file means that there is no signature. Other failures, such as denied
        // access, keep their own file error code.
        if (signature.error().code() == ENOENT) return rejected(kNoSignature);
        return rejected_file(signature.error());
    }
    return std::move(*signature);
}

Status verify_publisher_of(std::span<const std::uint8_t> program, std::span<const std::uint8_t> signature,
                           const PublisherCheck& check) {
    // A leftover entry from earlier OpenSSL work on this thread could otherwise be taken for the
    // reason of a failure below.
    ERR_clear_error();
    // Both lengths are cast to int below, which is correct only up to this limit.
    if (program.size() > kMaxBuffer || signature.size() > kMaxBuffer) return rejected(kFileTooLarge);
    if (signature.empty()) return rejected(kNoSignature);
    BioPtr sig_bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    CmsPtr cms(sig_bio ? d2i_CMS_bio(sig_bio.get(), nullptr) : nullptr);
    if (!cms) return rejected(kBadSignatureForm);
    // Embedded content is refused because the signature has to cover the program's bytes handed in
    // here. The type is tested first, as detachment is a matter for signed data.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
        return rejected(kSubjectFormUnknown);
    }

    // The signatures over the program's bytes first; the chain is built below
    // with our own store, flags and purpose.
    static const std::uint8_t kNothing = 0;
    // An empty span may have a null data pointer, which BIO_new_mem_buf refuses, so an empty
    // program is given a valid address with length 0.
    BioPtr content(BIO_new_mem_buf(program.empty() ? &kNothing : program.data(), static_cast<int>(program.size())));
    if (!content) return rejected(kBadDigest);
    // CMS_BINARY keeps OpenSSL from translating line endings, which would change the digest of a
    // program. The other flag skips only the verification of the signer's certificate, not that of
    // the signatures.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        if (reason == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND) return rejected(kNoSignerCertificate);
        if (reason == CMS_R_NO_SIGNERS) return rejected(kNoSignature);
        return rejected(kBadDigest);
    }

    // Has to follow a successful CMS_verify, which is what matches the signers to their
    // certificates.
    SignersPtr signers(CMS_get0_signers(cms.get()));
    X509* signer = signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (signer == nullptr) return fail("Publisher certificate missing");

    StorePtr store = build_store(check.trust);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    // Certificates sent along with the signature only help to build the chain; they are not roots,
    // so the chain must still end in the store.
    CertsPtr untrusted(CMS_get1_certs(cms.get()));
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get()) != 1) {
        return rejected(kChaining);
    }
    // Comes after the init call, which resets the context. Any purpose is let through here, so
    // that a signer unfit for code signing is reported by may_sign_code as kWrongUsage.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    // With no time set, validity dates are compared with the present, so a signature stops passing
    // once a certificate in its chain has expired.
    if (X509_verify_cert(ctx.get()) != 1) return rejected(chain_fault_code(X509_STORE_CTX_get_error(ctx.get())));
    if (!may_sign_code(signer)) return rejected(kWrongUsage);
    ERR_clear_error();
    return check_signer(signer, check.publisher);
}

Status verify_publisher(const std::filesystem::path& path, const PublisherCheck& check) {
    auto file = read_signed_file(path);
    if (!file) return fail(std::move(file.error()));
    return verify_publisher_of(file->program, file->signature, check);
}

// Reads only the signature from disk. `path` serves to find it, and the program file is not opened
// again.
Status verify_publisher_of(std::span<const std::uint8_t> program, const std::filesystem::path& path,
                           const PublisherCheck& check) {
    auto signature = read_signature_file(path, kMaxBuffer);
    if (!signature) return fail(std::move(signature.error()));
    return verify_publisher_of(program, *signature, check);
}

Status verify_signed_program(const std::filesystem::path& path, std::string_view expected,
                             const PublisherCheck& check) {
    auto file = read_signed_file(path);
    if (!file) return fail(std::move(file.error()));
    return verify_signed_program_of(file->program, file->signature, expected, check);
}

Status verify_signed_program_of(std::span<const std::uint8_t> program, std::span<const std::uint8_t> signature,
                                std::string_view expected, const PublisherCheck& check) {
    // Runs before the name is read, so the name comes from bytes the signature is known to cover,
    // and a publisher failure is reported ahead of a wrong or missing name.
    if (auto publisher = verify_publisher_of(program, signature, check); !publisher) return publisher;
    auto actual = product_name_of(program);
    if (!actual) return fail(std::move(actual.error()));
    if (product_name_matches(*actual, expected)) return {};
    return fail("Expected " + std::string(expected) + ", but the signed program is " + *actual);
}

// Checks the bytes the caller holds, so a change to the file at `path` after they were read does
// not alter what is checked.
Status verify_signed_program_of(std::span<const std::uint8_t> program, const std::filesystem::path& path,
                                std::string_view expected, const PublisherCheck& check) {
    auto signature = read_signature_file(path, kMaxBuffer);
    if (!signature) return fail(std::move(signature.error()));
    return verify_signed_program_of(program, *signature, expected, check);
}

}  // namespace velmora::signature
