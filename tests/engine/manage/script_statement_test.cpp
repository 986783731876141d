// The signed statement of a library script, in the forms its signature and
// envelope can take: as the openssl command signs it, re-encoded, and cut.

#include "engine/manage/script_statement.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>

#include "engine/core/base64.hpp"
#include "support/openssl_signer.hpp"
#include "support/signed_requests.hpp"

namespace velmora::manage {
namespace {

// Checks which envelope forms verify_script_statement accepts and that a statement without its id
// is refused. The first test signs one statement, turns the DER signature into its raw form and
// builds envelopes that each differ in one respect. The digest in the statement is computed from
// kScript, and the same script, tenant and shell go to the verifier, so a refusal comes from the
// form under test. The second test signs a changed statement through the shared test support
// instead.
const std::string kScript = "Get-Date\r\n";
// Every refusal here carries this one text, so a row shows that a form is refused but not which
// check refused it.
const std::string kUnsigned = "This script is not signed by your organisation's server";

// The extra text only changes the length of the statement, which the first test uses to get base64
// with padding.
json::Object statement(std::string extra = "") {
    return json::object({{"version", 1},
                                                   {"purpose", "olvenar-script"},
                                                   {"tenantId", "tenant-1"},
                                                   {"id", "entry-1"},
                                                   {"name", "Date"},
                                                   {"shell", "powerShell"},
                                                   {"sha256", test::sha256_hex(kScript)},
                                                   {"revision", 1},
                                                   {"note", std::move(extra)}});
}

std::string statement_text(std::string extra = "") { return json::to_text(json::Value(statement(std::move(extra)))); }

// Plain joining is enough because base64 contains no character that JSON would need escaped.
std::string envelope(std::string_view payload_b64, std::string_view signature_b64) {
    return R"({"payload":")" + std::string(payload_b64) + R"(","signature":")" + std::string(signature_b64) + R"("})";
}

// n - s for the P-256 group order n: the other valid S of the same signature.
std::vector<std::uint8_t> high_s(std::vector<std::uint8_t> sig) {
    // The raw signature is R and then S, 32 bytes each, so S starts at byte 32.
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> s(BN_bin2bn(sig.data() + 32, 32, nullptr), BN_free);
    // BN_hex2bn allocates the number when the pointer is null. The unique_ptr created afterwards
    // takes ownership of it.
    BIGNUM* order = nullptr;
    BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> o(order, BN_free);
    BN_sub(o.get(), o.get(), s.get());
    // Pads with leading zeros to 32 bytes. A shorter difference would otherwise be written out of
    // place and leave old bytes of S behind.
    BN_bn2binpad(o.get(), sig.data() + 32, 32);
    return sig;
}

TEST(ScriptStatement, SignatureForms) {
    test::OpensslSigner signer;
    // A statement whose base64 ends in padding.
    std::string payload = statement_text();
    while (payload.size() % 3 == 0) payload = statement_text(std::string(payload.size() % 7 + 1, 'x'));
    const std::string b64 = base64::encode(payload);
    // Without padding, the row that strips it would hold the same envelope as the accepted one.
    ASSERT_EQ(b64.back(), '=');
    const std::vector<std::uint8_t> der = signer.sign_der(payload);
    const std::vector<std::uint8_t> raw = test::der_to_p1363(der);
    const auto check = [&](const std::string& env) {
        return test::outcome(verify_script_statement(env, signer.spki, "tenant-1", Shell::power_shell, kScript));
    };
    std::string unpadded = b64;
    while (unpadded.back() == '=') unpadded.pop_back();
    std::vector<std::uint8_t> short_sig(raw.begin(), raw.end() - 1), long_sig = raw;
    long_sig.push_back(0);
    // 64 bytes encode to 88 characters ending in two equals signs, so the row that drops one
    // character still leaves one sign.
    const std::string sig = base64::encode(raw);
    const struct {
        const char* what;
        std::string envelope;
        std::string want;
    } rows[] = {
        {"as the openssl command signed it", envelope(b64, sig), "ok"},
        {"under the compressed form of the key", "", "ok"},
        {"a high S", envelope(b64, base64::encode(high_s(raw))), "ok"},
        {"the DER signature", envelope(b64, base64::encode(der)), kUnsigned},
        {"a 63-byte signature", envelope(b64, base64::encode(short_sig)), kUnsigned},
        {"a 65-byte signature", envelope(b64, base64::encode(long_sig)), kUnsigned},
        {"payload without its padding", envelope(unpadded, sig), kUnsigned},
        {"signature without its padding", envelope(b64, sig.substr(0, sig.size() - 1)), kUnsigned},
        {"the array form", R"([")" + b64 + R"(",")" + sig + R"("])", "ok"},
    };
    for (const auto& row : rows) {
        // An empty envelope marks the row that tests another encoding of the key. It needs its own
        // call, because check is bound to signer.spki.
        if (row.envelope.empty()) {
            EXPECT_EQ(test::outcome(verify_script_statement(envelope(b64, sig), signer.spki_compressed, "tenant-1",
                                                            Shell::power_shell, kScript)),
                      row.want)
                << row.what;
            continue;
        }
        EXPECT_EQ(check(row.envelope), row.want) << row.what;
    }
}

TEST(ScriptStatement, AStatementWithoutItsIdIsNotSigned) {
    json::Object o = statement();
    // Removed before signing, so the signature covers the statement as it is sent and the missing
    // id is what remains to be refused.
    o.erase("id");
    EXPECT_EQ(test::outcome(verify_script_statement(test::sign(json::Value(o)), test::issuer().issuer_key(), "tenant-1",
                                                    Shell::power_shell, kScript)),
              kUnsigned);
}

}  // namespace
}  // namespace velmora::manage
