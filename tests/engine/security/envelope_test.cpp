// Opening signed envelopes made by independent signers (the openssl command
// and python3-cryptography), and the refusals in their order: size, JSON,
// payload, key, signature, verification, record.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/security/envelope.hpp"
#include "support/openssl_signer.hpp"
#include "support/process.hpp"

namespace velmora::security {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::OpensslSigner;

std::string b64(std::string_view s) { return base64::encode(s); }
std::string b64(const Bytes& b) { return base64::encode(b); }

// Joins the texts without escaping them, so a caller can place a JSON escape inside the payload.
// It adds no spaces, and the columns in the expected messages count on this exact form.
std::string envelope(const std::string& payload_b64, const std::string& signature_b64) {
    return R"({"payload":")" + payload_b64 + R"(","signature":")" + signature_b64 + R"("})";
}

// Spaces inside, so that re-spacing it is a different byte string.
const std::string kGrant =
    R"({"version": 1, "tenantId": "t", "clientId": "c", "hostId": "h", "sessionId": "s", "technicianId": "x",)"
    R"( "technicianName": "Ana", "viewerKey": "vk", "hostKey": "hk", "permissions": 3, "consentRequired": true,)"
    R"( "issuedAt": 100, "expiresAt": 200, "policyVersion": 7, "reason": "please help"})";
const std::string kPolicy =
    R"({"version":1,"tenantId":"t","clientId":"c","hostId":"h","mode":"AskFirst","permissions":3,"stopped":false,)"
    R"("revision":7,"expiresAt":9})";

// One signer is made for the whole suite, so signatures from any of its tests belong to the same
// key. A test that needs a key that does not match makes a signer of its own.
class SignedEnvelope : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signer_ = std::make_unique<OpensslSigner>(); }
    static void TearDownTestSuite() { signer_.reset(); }
    static std::unique_ptr<OpensslSigner> signer_;

    // The signature covers the payload's own bytes, while the envelope carries them in base64.
    std::string signed_envelope(const std::string& payload) { return envelope(b64(payload), signer_->sign(payload)); }
};
std::unique_ptr<OpensslSigner> SignedEnvelope::signer_;

// Turns a result into one string, so a table can hold success and refusals in the same column.
std::string message_of(const Result<Grant>& r) { return r ? "ok" : r.error().message(); }

TEST_F(SignedEnvelope, OpensWhatTheOpensslCommandSigned) {
    const std::string env = signed_envelope(kGrant);
    // Both encodings of the same public key must open the envelope.
    for (const auto& key : {signer_->spki, signer_->spki_compressed}) {
        auto g = open_signed_grant(env, key);
        ASSERT_TRUE(g) << g.error().message();
        EXPECT_EQ(g->session_id, "s");
        EXPECT_EQ(g->permissions, 3u);
    }
    const std::string sig = signer_->sign(kGrant);
    const struct {
        const char* name;
        std::string text;
    } forms[] = {
        {"array form", "[\"" + b64(kGrant) + "\",\"" + sig + "\"]"},
        {"extra member", R"({"kid":[1,{"a":2}],"signature":")" + sig + R"(","payload":")" + b64(kGrant) + "\"}"},
        {"white space around", " \n\t" + envelope(b64(kGrant), sig) + "\r\n "},
    };
    // An envelope may be an array of two, payload first, or an object with its members in either
    // order and unknown ones beside them. White space around it is allowed.
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(message_of(open_signed_grant(f.text, signer_->spki)), "ok");
    }
    auto policy = open_signed_policy(signed_envelope(kPolicy), signer_->spki_compressed);
    ASSERT_TRUE(policy) << policy.error().message();
    EXPECT_EQ(policy->revision, 7u);
}

TEST_F(SignedEnvelope, OpensWhatPythonCryptographySigned) {
    // The script gets both payloads in one job and answers with one key in two encodings and the
    // signatures in the job's order: sigs[0] is the grant's, sigs[1] the policy's.
    const std::string job = R"({"payloads":[")" + b64(kGrant) + "\",\"" + b64(kPolicy) + "\"]}";
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/engine/security/sign_with_cryptography.py";
    auto run = test::run_process({test::python(), script}, job);
    ASSERT_TRUE(run.ok()) << "python3-cryptography signer failed: " << run.err;
    const auto out = boost::json::parse(run.out).as_object();
    const std::string spki(out.at("spki").as_string());
    const std::string compressed(out.at("spki_compressed").as_string());
    const auto& sigs = out.at("signatures").as_array();
    for (const auto& key : {spki, compressed}) {
        auto g = open_signed_grant(envelope(b64(kGrant), std::string(sigs[0].as_string())), key);
        ASSERT_TRUE(g) << g.error().message();
        EXPECT_EQ(g->technician_name, "Ana");
        auto p = open_signed_policy(envelope(b64(kPolicy), std::string(sigs[1].as_string())), key);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->mode, "AskFirst");
        // The other's signature never fits.
        EXPECT_EQ(message_of(open_signed_grant(envelope(b64(kGrant), std::string(sigs[1].as_string())), key)),
                  "signature error");
    }
}

TEST_F(SignedEnvelope, SizeComesFirst) {
    std::string env = signed_envelope(kGrant);
    // The filling below is an unsigned subtraction, so the envelope has to be shorter than the
    // limit.
    ASSERT_LT(env.size(), kMaxEnvelopeSize);
    // Leading spaces are valid JSON, so this is still a good envelope at exactly the limit; one
    // more space is refused for its size alone.
    std::string exact = std::string(kMaxEnvelopeSize - env.size(), ' ') + env;
    EXPECT_EQ(message_of(open_signed_grant(exact, signer_->spki)), "ok");
    EXPECT_EQ(message_of(open_signed_grant(" " + exact, signer_->spki)), "Signed envelope too large");
    // The text is not JSON and the key is empty, yet the size is what gets reported.
    EXPECT_EQ(message_of(open_signed_grant(std::string(kMaxEnvelopeSize + 1, 'x'), "")), "Signed envelope too large");
}

TEST_F(SignedEnvelope, RefusalsInTheirOrder) {
    const std::string payload = b64(kGrant);
    const std::string sig = signer_->sign(kGrant);
    const std::string key = signer_->spki;
    const Bytes der_sig = signer_->sign_der(kGrant);
    // The raw signature is 64 bytes, r in the first 32 and s in the last 32. Each copy below puts
    // n in place of one of them. Valid values run from 1 to n - 1, so n itself must be refused.
    Bytes raw_sig = *base64::decode(sig);
    const Bytes order = *base64::decode("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=");
    Bytes r_is_n = raw_sig;
    std::copy(order.begin(), order.end(), r_is_n.begin());
    Bytes s_is_n = raw_sig;
    std::copy(order.begin(), order.end(), s_is_n.begin() + 32);

    // The payload's base64 without its padding, and wrapped over lines.
    std::string unpadded = payload;
    while (unpadded.back() == '=') unpadded.pop_back();
    // The grant is 286 bytes, one more than 95 groups of three, so its base64 has 384 characters
    // and ends in two `=`. If an edit made the length a multiple of three, there would be no
    // padding for the cases below to change.
    ASSERT_NE(unpadded, payload) << "the baseline payload needs padding";
    std::string wrapped = payload;
    // The JSON reader turns these two characters into one line feed, code 10, at offset 76 of the
    // payload; the expected message names both numbers.
    wrapped.insert(76, "\\n");  // a line break, escaped in the JSON text
    // The last symbol before the padding with one of its unused low bits set.
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string stray_bits = payload;
    // Before two `=` the last symbol carries two data bits and four unused ones. The grant ends in
    // `}` (0x7D), so the symbol is `Q`, index 16, and setting the lowest bit gives 17, `R`. A
    // lenient decoder would return the same bytes for both.
    char& last = stray_bits[stray_bits.find('=') - 1];
    last = alphabet[alphabet.find(last) | 1];

    std::string respaced = kGrant;
    // Removes one space: the JSON means the same, but the signature is over bytes and no longer
    // fits.
    respaced.replace(respaced.find(": 1,"), 4, ":1,");
    const std::string other_key = OpensslSigner().spki;
    const std::string compressed_off_curve =
        b64(*base64::decode("MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="));

    // Rows with two faults fix the order: the payload's base64 is reported before a bad key, the
    // key before the signature, the signature before the record. Columns count from 1 over the
    // envelope: with the payload missing, 14 characters, the signature's 88, a quote and the brace
    // make 104. A signature that is not base64 gets the decoder's message, while a wrong length,
    // the DER form, values out of range and a mismatch all give `signature error`.
    const struct {
        const char* name;
        std::string envelope;
        std::string key;
        std::string message;
    } cases[] = {
        {"not JSON", "payload", key, "expected value at line 1 column 1"},
        {"missing payload", R"({"signature":")" + sig + "\"}", key, "missing field `payload` at line 1 column 104"},
        {"payload twice", R"({"payload":"a","payload":"b"})", key, "duplicate field `payload` at line 1 column 24"},
        {"array of one", "[\"" + payload + "\"]", key,
         "invalid length 1, expected struct Envelope with 2 elements at line 1 column " +
             std::to_string(payload.size() + 4)},
        {"array of three", "[\"" + payload + "\",\"" + sig + "\",\"x\"]", key,
         "trailing characters at line 1 column " + std::to_string(payload.size() + sig.size() + 8)},
        {"payload not a text", R"({"payload":1,"signature":"x"})", key,
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {"trailing characters", envelope(payload, sig) + "x", key,
         "trailing characters at line 1 column " + std::to_string(envelope(payload, sig).size() + 1)},
        {"payload unpadded", envelope(unpadded, sig), key, "Invalid padding"},
        {"payload wrapped", envelope(wrapped, sig), key, "Invalid symbol 10, offset 76."},
        {"payload stray bits", envelope(stray_bits, sig), key,
         "Invalid last symbol " + std::to_string(static_cast<unsigned char>(stray_bits[stray_bits.find('=') - 1])) +
             ", offset " + std::to_string(stray_bits.find('=') - 1) + "."},
        {"payload with a lone last symbol", envelope(b64("abc") + "A", sig), key, "Invalid input length: 5"},
        {"payload and key bad", envelope(unpadded, sig), "not base64!", "Invalid padding"},
        {"key not base64", envelope(payload, sig), "A", "Invalid input length: 1"},
        {"key not a key", envelope(payload, sig), b64("hello"), "Invalid P-256 public key"},
        {"key point off the curve", envelope(payload, sig), compressed_off_curve, "Invalid P-256 public key"},
        {"key bad, signature bad", envelope(payload, "A"), b64("hello"), "Invalid P-256 public key"},
        {"signature not base64", envelope(payload, "*" + sig.substr(1)), key, "Invalid symbol 42, offset 0."},
        {"signature in DER form", envelope(payload, b64(der_sig)), key, "signature error"},
        {"signature of zeros", envelope(payload, b64(Bytes(64, 0))), key, "signature error"},
        {"signature r = n", envelope(payload, b64(r_is_n)), key, "signature error"},
        {"signature s = n", envelope(payload, b64(s_is_n)), key, "signature error"},
        {"signature 63 bytes", envelope(payload, b64(Bytes(raw_sig.begin(), raw_sig.end() - 1))), key,
         "signature error"},
        {"signature bad, record bad", envelope(b64("{}"), sig), key, "signature error"},
        {"payload re-spaced", envelope(b64(respaced), sig), key, "signature error"},
        {"another key", envelope(payload, sig), other_key, "signature error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(open_signed_grant(c.envelope, c.key)), c.message);
    }
}

TEST_F(SignedEnvelope, RecordIsReadOnlyOnceSigned) {
    std::string without_session = kGrant;
    // Cuts 18 characters, so the 286-character grant now ends at column 268, where the reader
    // reports the missing member. The column is counted in the decoded payload, not in the
    // envelope.
    without_session.replace(without_session.find(R"( "sessionId": "s",)"), 18, "");
    auto g = open_signed_grant(signed_envelope(without_session), signer_->spki);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "missing field `sessionId` at line 1 column 268");
    // A grant is no policy: the first policy member a grant lacks is `mode`.
    auto p = open_signed_policy(signed_envelope(kGrant), signer_->spki);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "missing field `mode` at line 1 column 286");

    EXPECT_EQ(message_of(open_signed_grant(signed_envelope(" \n" + kGrant + "\n\t "), signer_->spki)), "ok");
    // The `;` comes after the grant's 286 characters and a space, hence column 288. White space
    // around the record is allowed, other text is not.
    EXPECT_EQ(message_of(open_signed_grant(signed_envelope(kGrant + " ;"), signer_->spki)),
              "trailing characters at line 1 column 288");
}

}  // namespace
}  // namespace velmora::security

namespace velmora::security {
namespace {

// The fuzz target's seeds must stay genuine envelopes, so fuzzing starts from
// inputs that reach the success path (see fuzz/grant_fuzz.cpp for their form).
TEST(GrantFuzzSeeds, OpenUnderTheFixtureKey) {
    const std::filesystem::path dir = std::filesystem::path(VELMORA_SOURCE_DIR) / "fuzz/corpus/grant_fuzz";
    // Counts the seeds, because a loop over an empty folder would pass without checking anything.
    int opened = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string seed = test::read_text_file(entry.path());
        ASSERT_GE(seed.size(), 3u);
        std::string_view rest = std::string_view(seed).substr(1);
        // Bit value 2 of the first byte chooses between two built-in keys; a key inside the seed
        // replaces either one.
        std::string key = (seed[0] & 2) != 0 ? "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACWK9gZIWXqTSr2UoOAPM69fO76oOgQp4gDbhhUi7IAb0="
                                             : "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWK9gZIWXqTSr2UoOAPM69fO76oOgQp4gDbhhUi7IAb3Z"
                                               "V8rdxPasv6xnICNK7ZFXi9rDoZ1fk0to6jcS87udrg==";
        // Bit value 1 means that the seed brings its own key: a two-byte little-endian length, the
        // key text, then the envelope. Length bytes 0x7C 0x00 give 124. The casts are needed
        // because a plain char may be negative and would spoil the sum.
        if ((seed[0] & 1) != 0) {
            const std::size_t len = static_cast<std::uint8_t>(rest[0]) | static_cast<std::uint8_t>(rest[1]) << 8;
            key = std::string(rest.substr(2, len));
            rest.remove_prefix(2 + len);
        }
        // A seed may hold either kind of record, so it is enough that one of the two accepts it.
        EXPECT_TRUE(open_signed_grant(rest, key) || open_signed_policy(rest, key));
        ++opened;
    }
    EXPECT_GE(opened, 5);
}

TEST_F(SignedEnvelope, MoreRefusals) {
    const std::string payload = b64(kGrant);
    const std::string sig = signer_->sign(kGrant);
    const std::string key = signer_->spki;
    const Bytes raw_sig = *base64::decode(sig);
    const auto url_safe = [](std::string text) {
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return text;
    };
    // A signature text with a '+' or a '/', so that its url-safe form differs (ECDSA signatures vary).
    std::string mixed_sig = sig;
    // About one signature in fifteen has neither symbol and reads the same in both alphabets, so
    // signing is repeated until the forms differ. The bound keeps the loop finite, and the next
    // line reports if it ran out.
    for (int i = 0; i < 200 && url_safe(mixed_sig) == mixed_sig; ++i) mixed_sig = signer_->sign(kGrant);
    ASSERT_NE(url_safe(mixed_sig), mixed_sig);
    std::string unpadded_sig = mixed_sig;
    while (!unpadded_sig.empty() && unpadded_sig.back() == '=') unpadded_sig.pop_back();
    Bytes r_is_0 = raw_sig;
    // r and s must be at least 1, so a zero half is refused although the length is right.
    std::fill(r_is_0.begin(), r_is_0.begin() + 32, 0);
    Bytes s_is_0 = raw_sig;
    std::fill(s_is_0.begin() + 32, s_is_0.end(), 0);
    Bytes longer = raw_sig;
    longer.push_back(0);
    test::TempDir dir;
    const auto p384 = (dir / "p384.pem").string();
    // Makes a well-formed public key on P-384, so that the refusal rests on the curve and not on
    // the key's encoding.
    ASSERT_TRUE(test::run_process({"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", p384}).ok());
    ASSERT_TRUE(test::run_process({"openssl", "ec", "-in", p384, "-pubout", "-outform", "DER", "-out",
                                   (dir / "p384.der").string()})
                    .ok());
    const std::string other_curve = base64::encode(test::read_text_file(dir / "p384.der"));
    const std::string not_a_grant = R"({"hello":1})";
    // The rows compare only success or refusal; the checks after the loop settle which stage
    // refused.
    const struct {
        const char* name;
        std::string text;
        std::string key;
        bool ok;
    } cases[] = {
        {"signature before payload", R"({"signature":")" + sig + R"(","payload":")" + payload + "\"}", key, true},
        {"signature unpadded", envelope(payload, unpadded_sig), key, false},
        {"signature url-safe", envelope(payload, url_safe(mixed_sig)), key, false},
        {"signature 65 bytes", envelope(payload, b64(longer)), key, false},
        {"signature r = 0", envelope(payload, b64(r_is_0)), key, false},
        {"signature s = 0", envelope(payload, b64(s_is_0)), key, false},
        {"signature over the base64 text", envelope(payload, signer_->sign(payload)), key, false},
        {"key of another curve", envelope(payload, sig), other_curve, false},
        {"signed payload that is no grant", envelope(b64(not_a_grant), signer_->sign(not_a_grant)), key, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = open_signed_grant(c.text, c.key);
        EXPECT_EQ(r.has_value(), c.ok) << message_of(r);
    }
    // The base64 and length faults are the signature's; the grant's fault is the JSON reader's.
    EXPECT_EQ(message_of(open_signed_grant(envelope(payload, b64(longer)), key)), "signature error");
    EXPECT_EQ(message_of(open_signed_grant(envelope(payload, b64(r_is_0)), key)), "signature error");
    // This signature is genuine but covers the base64 text, whereas the opener verifies the
    // decoded bytes.
    EXPECT_EQ(message_of(open_signed_grant(envelope(payload, signer_->sign(payload)), key)), "signature error");
    // `-` and `_` already stop at the base64 decoder, so the message is the decoder's own.
    EXPECT_NE(message_of(open_signed_grant(envelope(payload, url_safe(mixed_sig)), key)), "signature error");
    // Here the signature fits, so the refusal comes from the reader, which finds none of the
    // grant's members.
    EXPECT_TRUE(message_of(open_signed_grant(envelope(b64(not_a_grant), signer_->sign(not_a_grant)), key))
                    .starts_with("missing field `"));
}

}  // namespace
}  // namespace velmora::security
