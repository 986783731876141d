// Opening signed envelopes on arbitrary envelope text and issuer key: no
// crash, and no success for a payload the key did not sign.
//
// Input: a mode byte, then for an odd mode a 16-bit little-endian length and
// that many bytes of issuer key text, then the envelope text. An even mode
// takes the fixture key (bit 1: its compressed form). The seeds in
// fuzz/corpus/grant_fuzz/ were signed by the fixture key, whose private half
// was discarded: the only payloads that key ever signed are the three whose
// SHA-256 is listed below, so any success for another payload, or under
// another key, is a forgery and aborts. Every success is also checked with
// OpenSSL's own verification, apart from ours.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/security/envelope.hpp"

namespace {

using namespace velmora;

constexpr std::string_view kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWK9gZIWXqTSr2UoOAPM69fO76oOgQp4gDbhhUi7IAb3ZV8rdxPasv6xnICNK7ZFXi9rDoZ1fk0"
    "to6jcS87udrg==";
constexpr std::string_view kCompressedKey = "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACWK9gZIWXqTSr2UoOAPM69fO76oOgQp4gDbhhUi7IAb0=";
constexpr std::array<std::string_view, 3> kSignedPayloads = {
    "6e6aa20a9c8046ce79f1fe047477998ea238cfd53c725c115e7047a81df92f24",
    "db45d1c27bc8dac9b57e5974b283d1ccb6fa1527621ab7a24501bcb559afba41",
    "7eeebb4fa8315ddc1863a12ec1e7958a7bbb26024b441b712b65f1c4a64b846b",
};

// OpenSSL's verdict on (key, payload, r‖s), from its own key and signature readers.
bool openssl_verifies(const std::vector<std::uint8_t>& spki, const std::vector<std::uint8_t>& payload,
                      const std::vector<std::uint8_t>& rs) {
    if (rs.size() != 64) return false;
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    bool ok = key != nullptr && sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1;
    if (!ok) {
        BN_free(r);
        BN_free(s);
    }
    unsigned char* der = nullptr;
    const int der_len = ok ? i2d_ECDSA_SIG(sig, &der) : 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = ok && der_len > 0 && ctx != nullptr &&
         EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len), payload.data(), payload.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

// Called only after an opener succeeded: the envelope must be a genuine one.
void check_genuine(std::string_view envelope, std::string_view key_text) {
    auto parsed = security::parse_envelope(envelope);
    auto payload = parsed ? base64::decode(parsed->payload) : fail("no envelope");
    auto signature = parsed ? base64::decode(parsed->signature) : fail("no envelope");
    auto spki = base64::decode(key_text);
    if (!parsed || !payload || !signature || !spki) std::abort();
    if (key_text != kKey && key_text != kCompressedKey) std::abort();
    const std::string digest = hex::encode(crypto::sha256(*payload));
    if (std::find(kSignedPayloads.begin(), kSignedPayloads.end(), digest) == kSignedPayloads.end()) std::abort();
    if (!openssl_verifies(*spki, *payload, *signature)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view key = (data[0] & 2) != 0 ? kCompressedKey : kKey;
    if ((data[0] & 1) != 0) {
        if (rest.size() < 2) return 0;
        const std::size_t len = std::min<std::size_t>(
            static_cast<std::uint8_t>(rest[0]) | static_cast<std::size_t>(static_cast<std::uint8_t>(rest[1])) << 8,
            rest.size() - 2);
        key = rest.substr(2, len);
        rest.remove_prefix(2 + len);
    }
    if (auto grant = security::open_signed_grant(rest, key)) check_genuine(rest, key);
    if (auto policy = security::open_signed_policy(rest, key)) check_genuine(rest, key);
    return 0;
}
