// The feed freshness declaration: envelopes signed in the test (and once by
// the openssl command), read back against a test feed at chosen times.

#include "host/update/freshness.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "support/openssl_signer.hpp"
#include "tests/host/update/release_keys.hpp"

namespace velmora::update {
namespace {

using testkit::bytes_of;

// Builds a freshness declaration as JSON, signs it, wraps it in an envelope and reads it back with
// open_freshness, which gets these feed bytes and a chosen time. The two are tied together by
// hostService, which carries the SHA-256 of the feed's exact bytes. verdict() turns the outcome
// into one line of text, so the tests compare strings. A table varies the payload under a good
// signature; the later tests vary the signature, the envelope's size and the tool that signs.
constexpr std::string_view kFeed = R"({"payload":"eyJ9","signatures":[]})";

std::string feed_digest() { return hex::encode(crypto::sha256(kFeed)); }

// The two times are text and go in unquoted, so a row can write 1.5 or a number at the edge of the
// 64-bit range. Nothing is escaped, and `extra` lands just before the closing brace, so it has to
// bring its own leading comma.
std::string payload_of(std::string_view product, std::string_view version, std::string_view host_service,
                       std::string_view issued, std::string_view expires, std::string_view extra = {}) {
    return "{\"product\":\"" + std::string(product) + "\",\"version\":\"" + std::string(version) +
           "\",\"hostService\":\"" + std::string(host_service) + "\",\"issuedAt\":" + std::string(issued) +
           ",\"expiresAt\":" + std::string(expires) + std::string(extra) + "}";
}

std::string good_payload(std::string_view issued = "1000", std::string_view expires = "2000") {
    return payload_of(kFreshnessProduct, "1.2.3", feed_digest(), issued, expires);
}

// The signature covers the payload's raw text, not its base64 form, so both must be made from the
// same string.
std::string signed_envelope(const testkit::ReleaseKeys& keys, std::string_view payload) {
    return R"({"payload":")" + base64::encode(payload) + R"(","signatures":[{"keyId":"tarnis-release-v2","signature":")" +
           keys.sign(ReleaseKind::Freshness, payload) + "\"}]}";
}

// "current 2000", "expired 2000", "mismatch", or the error text.
std::string verdict(const FreshnessCheck& c) {
    // std::visit needs an overload for each alternative, so a new kind of outcome does not compile
    // until it is given its text here.
    struct {
        std::string operator()(const FreshnessCheck::Current& v) const { return "current " + std::to_string(v.expires_at); }
        std::string operator()(const FreshnessCheck::Expired& v) const { return "expired " + std::to_string(v.expires_at); }
        std::string operator()(const FreshnessCheck::Mismatch&) const { return "mismatch"; }
        std::string operator()(const FreshnessCheck::Invalid& v) const { return v.error.message(); }
    } show;
    return std::visit(show, c.outcome);
}

TEST(Freshness, EdgeCases) {
    const testkit::ReleaseKeys keys;
    std::string upper = feed_digest();
    // toupper is undefined for a negative char, hence the cast. Digits stay as they are; only the
    // letters a to f change.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A well-formed digest of other bytes, so the rows that use it fail on the comparison and not
    // on the digest's shape.
    const std::string other = hex::encode(crypto::sha256(std::string_view("another feed")));
    struct Row {
        std::string name;
        std::string payload;
        std::int64_t now;
        std::string want;
    };
    // Expiry is exclusive: with expiresAt 2000 the declaration is current at 1999 and expired at
    // 2000. A time before issuedAt is accepted. The digest is compared without regard to case, and
    // a mismatch is reported even when the declaration has also expired. The longest period is 91
    // days, 91 * 86400 = 7862400 seconds; one second more is refused. The row with both 64-bit
    // limits has a period of 2^64 - 1, which a signed 64-bit subtraction cannot hold, so it must
    // be refused without relying on that difference.
    const std::vector<Row> rows = {
        {"valid", good_payload(), 1500, "current 2000"},
        {"one second before expiry", good_payload(), 1999, "current 2000"},
        {"at expiry", good_payload(), 2000, "expired 2000"},
        {"issued in the future", good_payload(), 10, "current 2000"},
        {"upper-case digest", payload_of(kFreshnessProduct, "1.2.3", upper, "1000", "2000"), 1500, "current 2000"},
        {"other feed", payload_of(kFreshnessProduct, "1.2.3", other, "1000", "2000"), 1500, "mismatch"},
        {"other feed outranks expiry", payload_of(kFreshnessProduct, "1.2.3", other, "1000", "2000"), 5000, "mismatch"},
        {"digest cut short", payload_of(kFreshnessProduct, "1.2.3", feed_digest().substr(0, 63), "1000", "2000"), 1500,
         "mismatch"},
        {"product with a trailing space", payload_of("olvenar-feed-freshness ", "1.2.3", feed_digest(), "1000", "2000"),
         1500, "Not a feed freshness document"},
        {"product in capitals", payload_of("OLVENAR-FEED-FRESHNESS", "1.2.3", feed_digest(), "1000", "2000"), 1500,
         "Not a feed freshness document"},
        {"product before version", payload_of("olvenar-feed", "1.2", feed_digest(), "1000", "2000"), 1500,
         "Not a feed freshness document"},
        {"two-part version", payload_of(kFreshnessProduct, "1.2", feed_digest(), "1000", "2000"), 1500,
         "Invalid release version"},
        {"version with a suffix", payload_of(kFreshnessProduct, "1.2.3-beta", feed_digest(), "1000", "2000"), 1500,
         "Invalid release version"},
        {"empty period", good_payload("1000", "1000"), 500, "Invalid freshness period"},
        {"negative period", good_payload("2000", "1000"), 500, "Invalid freshness period"},
        {"91 days", good_payload("0", "7862400"), 5, "current 7862400"},
        {"91 days and a second", good_payload("0", "7862401"), 5, "Invalid freshness period"},
        {"period past the 64-bit range", good_payload("-9223372036854775808", "9223372036854775807"), 5,
         "Invalid freshness period"},
        {"extra member", payload_of(kFreshnessProduct, "1.2.3", feed_digest(), "1000", "2000", R"(,"notes":"x")"), 1500,
         "unknown field `notes`, expected one of `product`, `version`, `hostService`, `issuedAt`, `expiresAt`"},
        {"fractional time", good_payload("1.5", "2000"), 1500, "invalid type: floating point `1.5`, expected i64"},
        {"array form", R"(["olvenar-feed-freshness","1.2.3",")" + feed_digest() + R"(",1000,2000])", 1500,
         "current 2000"},
        {"short array", R"(["olvenar-feed-freshness","1.2.3"])", 1500,
         "invalid length 2, expected struct Freshness with 5 elements"},
        {"missing members", R"({"expiresAt":1,"version":"1.2.3"})", 1500, "missing field `product`"},
        {"repeated member", R"({"product":"a","product":"b"})", 1500, "duplicate field `product`"},
    };
    for (const Row& row : rows) {
        // Every payload is signed with the trusted key, the malformed ones too, so a refusal here
        // comes from the content and not from the signature.
        const auto got = open_freshness(keys.keys(), signed_envelope(keys, row.payload), bytes_of(kFeed), row.now);
        std::string text = verdict(got);
        // Parse errors end in a position, which shifts with the payload's length. It is cut off,
        // so the rows pin the wording but not the line and column.
        if (const auto at = text.find(" at line "); at != std::string::npos) text.resize(at);
        EXPECT_EQ(text, row.want) << row.name;
    }
}

TEST(Freshness, RefusesWhatTheTrustedKeyDidNotSign) {
    const testkit::ReleaseKeys keys;
    const std::string payload = good_payload();
    const std::string b64 = base64::encode(payload);
    // The time 1500 lies inside the payload's period of 1000 to 2000, so expiry cannot be the
    // cause of a refusal below.
    const auto check = [&](const std::string& text) {
        return verdict(open_freshness(keys.keys(), text, bytes_of(kFeed), 1500));
    };
    // The key id is the trusted one and only the signature is foreign: naming a trusted key is not
    // enough. Only the start of the message is compared, as the rest tells why that key failed.
    const std::string untrusted = R"({"payload":")" + b64 + R"(","signatures":[{"keyId":"tarnis-release-v2","signature":")" +
                                  keys.sign_untrusted(ReleaseKind::Freshness, payload) + "\"}]}";
    EXPECT_TRUE(check(untrusted).starts_with("No trusted signature verifies")) << check(untrusted);
    // A signature made for another kind of declaration is not one for this kind.
    const std::string other_kind = R"({"payload":")" + b64 + R"(","signatures":[{"keyId":"tarnis-release-v2","signature":")" +
                                   keys.sign(ReleaseKind::HostService, payload) + "\"}]}";
    EXPECT_TRUE(check(other_kind).starts_with("No trusted signature verifies")) << check(other_kind);
    // With no signature to try, the message differs from that of a signature that was tried and
    // failed.
    EXPECT_EQ(check(R"({"payload":")" + b64 + R"(","signatures":[]})"), "No signature from a trusted key");
    // The size is judged before anything is read.
    std::string big = signed_envelope(keys, payload);
    // The spaces go in before the closing brace, where JSON allows them, so the envelope stays
    // valid and only its size is wrong. An envelope of 400 bytes would get 15985 spaces to reach
    // 16385.
    big.insert(big.size() - 1, 16385 - big.size(), ' ');
    ASSERT_EQ(big.size(), 16385u);
    EXPECT_EQ(check(big), "Signed declaration too large");
    // Removes the last padding space, just before the brace. At 16384 bytes the same envelope is
    // accepted, so the limit itself is allowed.
    big.erase(big.size() - 2, 1);
    EXPECT_EQ(check(big), "current 2000");
}

TEST(Freshness, AcceptsADeclarationSignedByTheOpensslCommand) {
    ::velmora::test::OpensslSigner signer;
    // The list holds only the key made for this test, under the release key id that the envelope
    // names.
    const TrustedKey trusted[] = {{TrustedKey::Kind::P256, signer.spki, kReleaseKeyId}};
    const std::string payload = good_payload();
    // The signed message is the key id, the kind and the payload, joined by "|". It is spelled out
    // here instead of being built through ReleaseKind, so a change to that layout fails this test.
    const std::string text = R"({"payload":")" + base64::encode(payload) +
                             R"(","signatures":[{"keyId":"tarnis-release-v2","signature":")" +
                             signer.sign("tarnis-release-v2|freshness|" + payload) + "\"}]}";
    // One envelope is read at two times, which shows that the answer depends on the time passed
    // in.
    EXPECT_EQ(verdict(open_freshness(trusted, text, bytes_of(kFeed), 1999)), "current 2000");
    EXPECT_EQ(verdict(open_freshness(trusted, text, bytes_of(kFeed), 2000)), "expired 2000");
}

}  // namespace
}  // namespace velmora::update
