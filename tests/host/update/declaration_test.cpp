// Signed declarations: the envelope reader, the ES256 signature decoder and
// the verifier, against keys made by the test, by the openssl command and by
// Debian's minisign tool. The built-in key list is checked for its shape.

#include "host/update/declaration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "support/openssl_signer.hpp"
#include "support/process.hpp"
#include "tests/host/update/release_keys.hpp"

namespace velmora::update {
namespace {

using testkit::bytes_of;
using testkit::outcome;

// Declaration text and signatures go through the reader and the verifier, and each outcome is
// folded into one string: ok with the id of the key that verified, or the error message. The JSON
// is put together by hand, so that a test can give it wrong members, sizes and encodings. opened
// takes the whole way from envelope text to payload, while the minisign fixture calls the verifier
// directly, to set the version and the key id itself. This payload is what gets signed, what
// envelopes carry and what an opened one is compared with, so these uses must stay in step.
constexpr std::string_view kPayload = R"({"product":"olvenar-packages","schema":1})";

// The writer does the escaping, so a signature ending in a newline travels as an escape and not as
// a raw control character, which JSON forbids inside a string.
std::string json_string(std::string_view s) {
    json::Writer w;
    w.string(s);
    return w.take();
}

std::string key_signature(std::string_view id, std::string_view signature) {
    return "{\"keyId\":" + json_string(id) + ",\"signature\":" + json_string(signature) + "}";
}

// extra lands between the closed array and the last brace and must bring its own comma: with no
// signatures and ,"signature":null it gives {"payload":"...","signatures":[],"signature":null}.
std::string envelope(std::string_view payload_b64, const std::vector<std::string>& signatures,
                     std::string_view extra = {}) {
    std::string out = "{\"payload\":" + json_string(payload_b64);
    out += ",\"signatures\":[";
    for (std::size_t i = 0; i < signatures.size(); ++i) out += (i ? "," : "") + signatures[i];
    out += "]";
    out += extra;
    return out + "}";
}

std::string b64(std::string_view s) { return base64::encode(s); }
std::string b64(const std::vector<std::uint8_t>& v) { return base64::encode(v); }

// The order n of the P-256 group.
std::vector<std::uint8_t> group_order() {
    // Big-endian and 32 bytes long like r and s in a signature, so it can be copied over r or
    // subtracted from byte by byte.
    return {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
}

// n - s, big-endian: the other valid s of an ECDSA signature.
std::vector<std::uint8_t> negate_s(const crypto::P256Signature& rs) {
    // Verification compares only the x coordinate of a curve point. Negating s negates that point
    // and leaves x alone, so the changed pair verifies as well.
    const auto n = group_order();
    // Starts as a full copy, so r in the first 32 bytes stays as it was and only s is overwritten.
    std::vector<std::uint8_t> out(rs.begin(), rs.end());
    int borrow = 0;
    // Subtracts from the last byte upwards, as on paper. With 0x60 as the last byte of s, 0x51 -
    // 0x60 is -15: the byte stored is 241 and the next one up pays a borrow of 1. As s is below n,
    // no borrow is left at the end.
    for (int i = 31; i >= 0; --i) {
        int d = n[static_cast<std::size_t>(i)] - rs[32 + static_cast<std::size_t>(i)] - borrow;
        borrow = d < 0;
        out[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
}

// The reader's error returns before a key is looked at; the verifier's follows. The default
// minisign id matters only to lists that hold such a key.
std::string opened(std::span<const TrustedKey> keys, std::string_view text, ReleaseKind kind,
                   std::string_view minisign_id = kHostMinisignKeyId) {
    auto envelope = read_signed_declaration(text);
    if (!envelope) return envelope.error().message();
    auto r = open_signed_declaration(keys, *envelope, kind, minisign_id);
    if (!r) return r.error().message();
    // A verified signature is not enough for ok: the decoded bytes handed back must also be the
    // ones that went in.
    if (std::string(r->payload.begin(), r->payload.end()) != kPayload) return "wrong payload";
    return "ok " + r->key_id;
}

// Frames the reasons of the signatures that were tried; callers join several with a semicolon, in
// the order of the signatures.
std::string verdict(std::string_view entries) { return "No trusted signature verifies (" + std::string(entries) + ")"; }

// The parts are made first, then combined into rows that mostly differ from the valid one in a
// single respect, so that the expected message can be traced to that change.
TEST(SignedDeclaration, EdgeCases) {
    const testkit::ReleaseKeys keys;
    const std::string id(kReleaseKeyId);
    const std::string payload = b64(kPayload);
    const std::string good = keys.sign(ReleaseKind::Packages, kPayload);
    const auto raw = keys.raw(ReleaseKind::Packages, kPayload);
    std::string damaged = good;
    // Swaps one base64 letter for another, so the text still decodes to 64 bytes. Character 10
    // carries bits 60 to 65, inside r, and so the failure is one of verification and not of
    // format.
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    std::string url_safe = good;
    // The same bytes in the other alphabet; the padding is then cut, which takes the 88 characters
    // of a 64-byte signature down to 86.
    for (char& c : url_safe) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    while (url_safe.back() == '=') url_safe.pop_back();
    // A DER sequence of two 32-byte integers: each takes 2 + 32 bytes, together 68 or 0x44, and
    // with the outer two bytes 70. The values need not verify, since the form alone is refused.
    std::vector<std::uint8_t> der = {0x30, 0x44, 0x02, 0x20};
    der.insert(der.end(), 32, 0x11);
    der.insert(der.end(), {0x02, 0x20});
    der.insert(der.end(), 32, 0x22);
    ASSERT_EQ(der.size(), 70u);
    std::vector<std::uint8_t> r_zero(raw.begin(), raw.end());
    // Only r is replaced, and s stays valid. Scalars must lie in 1 to n - 1, so zero and n are the
    // nearest values outside on either side.
    std::fill(r_zero.begin(), r_zero.begin() + 32, 0);
    std::vector<std::uint8_t> r_order(raw.begin(), raw.end());
    const auto n = group_order();
    std::copy(n.begin(), n.end(), r_order.begin());
    // Each of the nine would verify alone, so the refusal can only come from their number.
    std::vector<std::string> nine(9, key_signature(id, good));
    // Seven signatures under an unknown id stand before the good one: they use up places but do
    // not stop the search, and the eighth place is still looked at.
    std::vector<std::string> eight(7, key_signature("someone-else", good));
    eight.push_back(key_signature(id, good));
    std::string exact = envelope(payload, {key_signature(id, good)});
    // Spaces after the closing brace are allowed in JSON, so they bring the text to the size limit
    // without changing its meaning. One more space makes the text that is too large.
    exact += std::string(kMaxDeclarationSize - exact.size(), ' ');
    const std::string over = exact + " ";
    std::string payload_line_break = payload;
    // The break sits between two groups of four characters and breaks no group, so the newline
    // itself is the only thing wrong.
    payload_line_break.insert(8, "\n");
    // Needs a text whose base64 ends in padding, or there would be nothing to strip. The payload
    // has 41 bytes, two more than a multiple of three, so it already ends in one equals sign; the
    // loop covers a payload of another length.
    std::string padded(kPayload);
    while (b64(padded).back() != '=') padded += 'x';
    std::string payload_unpadded = b64(padded);
    while (payload_unpadded.back() == '=') payload_unpadded.pop_back();
    // Two characters are replaced by two, so the length stays right and only the alphabet is
    // wrong.
    const std::string payload_url_safe = "-_" + payload.substr(2);
    // The expected texts are taken from the decoder itself: the rows then check that its message
    // is passed on unchanged, without fixing the wording here.
    const auto decoder_text = [](const std::string& text) {
        auto r = base64::decode(text);
        return r ? std::string("decodes") : r.error().message();
    };
    const std::string url_safe_error = decoder_text(payload_url_safe);
    const std::string unpadded_error = decoder_text(payload_unpadded);
    const std::string line_break_error = decoder_text(payload_line_break);

    const struct {
        const char* name;
        std::string text;
        // The kind the text is presented as, which need not be the kind it was signed for. It is
        // part of the signed message, so the two must agree.
        ReleaseKind kind;
        // Columns count from one and point at the last character read. For null signatures, 11
        // characters come before the payload string, 2 are its quotes, 14 are the next member's
        // name with comma and colon, and 4 are null itself: the payload's length plus 31. An
        // unknown member takes the place of the closing brace and ends 7 past the plain envelope's
        // length.
        std::string expected;
    } rows[] = {
        {"valid", envelope(payload, {key_signature(id, good)}), ReleaseKind::Packages, "ok " + id},
        {"exactly 16384 bytes", exact, ReleaseKind::Packages, "ok " + id},
        {"16385 bytes", over, ReleaseKind::Packages, "Signed declaration too large"},
        {"nine signatures, the first valid", envelope(payload, nine), ReleaseKind::Packages, "Too many signatures"},
        {"eight signatures, the last valid", envelope(payload, eight), ReleaseKind::Packages, "ok " + id},
        {"only an unknown key id", envelope(payload, {key_signature("someone-else", good)}), ReleaseKind::Packages,
         "No signature from a trusted key"},
        {"no signatures", envelope(payload, {}), ReleaseKind::Packages, "No signature from a trusted key"},
        {"damaged, then valid", envelope(payload, {key_signature(id, damaged), key_signature(id, good)}),
         ReleaseKind::Packages, "ok " + id},
        {"valid ES256 in the unnamed signature", envelope(payload, {}, ",\"signature\":" + json_string(good)),
         ReleaseKind::Packages, "No signature from a trusted key"},
        {"trailing newline", envelope(payload, {key_signature(id, good + "\n")}), ReleaseKind::Packages, "ok " + id},
        {"URL-safe without padding", envelope(payload, {key_signature(id, url_safe)}), ReleaseKind::Packages,
         "ok " + id},
        {"s in the upper half", envelope(payload, {key_signature(id, b64(negate_s(raw)))}), ReleaseKind::Packages,
         "ok " + id},
        {"70-byte DER", envelope(payload, {key_signature(id, b64(der))}), ReleaseKind::Packages,
         verdict(id + ": DER-encoded ECDSA signatures are refused; expected 64-byte r||s (IEEE P1363)")},
        {"63 bytes", envelope(payload, {key_signature(id, b64(std::string(63, 'x')))}), ReleaseKind::Packages,
         verdict(id + ": ES256 signature must be exactly 64 bytes (r||s), not 63")},
        {"65 bytes starting 0x30", envelope(payload, {key_signature(id, b64(std::string(65, '0')))}),
         ReleaseKind::Packages,
         verdict(id + ": DER-encoded ECDSA signatures are refused; expected 64-byte r||s (IEEE P1363)")},
        {"empty signature text", envelope(payload, {key_signature(id, "  ")}), ReleaseKind::Packages,
         verdict(id + ": Signature is empty or too long")},
        {"257-byte signature text", envelope(payload, {key_signature(id, std::string(257, 'A'))}),
         ReleaseKind::Packages, verdict(id + ": Signature is empty or too long")},
        {"not base64", envelope(payload, {key_signature(id, "not*base64")}), ReleaseKind::Packages,
         verdict(id + ": Signature is not base64 or base64url")},
        {"r = 0", envelope(payload, {key_signature(id, b64(r_zero))}), ReleaseKind::Packages,
         verdict(id + ": Signature scalars are out of range")},
        {"r = n", envelope(payload, {key_signature(id, b64(r_order))}), ReleaseKind::Packages,
         verdict(id + ": Signature scalars are out of range")},
        {"signed for host-service, presented as packages",
         envelope(payload, {key_signature(id, keys.sign(ReleaseKind::HostService, kPayload))}), ReleaseKind::Packages,
         verdict(id + ": ES256 signature does not verify")},
        {"by an untrusted key, naming the trusted id, twice",
         envelope(payload, {key_signature(id, keys.sign_untrusted(ReleaseKind::Packages, kPayload)),
                            key_signature(id, damaged)}),
         ReleaseKind::Packages,
         verdict(id + ": ES256 signature does not verify; " + id + ": ES256 signature does not verify")},
        {"installer kind", envelope(payload, {key_signature(id, good)}), ReleaseKind::Installer,
         "Installers are not signed through an envelope"},
        {"payload with URL-safe characters", envelope(payload_url_safe, {key_signature(id, good)}),
         ReleaseKind::Packages, url_safe_error},
        {"payload without padding", envelope(payload_unpadded, {key_signature(id, good)}), ReleaseKind::Packages,
         unpadded_error},
        {"payload with a line break", envelope(payload_line_break, {key_signature(id, good)}),
         ReleaseKind::Packages, line_break_error},
        {"extra top-level member", envelope(payload, {key_signature(id, good)}, ",\"keyId\":\"x\""),
         ReleaseKind::Packages,
         "unknown field `keyId`, expected one of `payload`, `signature`, `signatures` at line 1 column " +
             std::to_string(envelope(payload, {key_signature(id, good)}).size() + 7)},
        {"signatures null", "{\"payload\":" + json_string(payload) + ",\"signatures\":null}", ReleaseKind::Packages,
         "invalid type: null, expected a sequence at line 1 column " + std::to_string(payload.size() + 31)},
        {"signature null", envelope(payload, {key_signature(id, good)}, ",\"signature\":null"), ReleaseKind::Packages,
         "ok " + id},
        {"payload missing", "{\"signatures\":[]}", ReleaseKind::Packages, "missing field `payload` at line 1 column 17"},
        {"payload twice", "{\"payload\":\"\",\"payload\":\"\"}", ReleaseKind::Packages,
         "duplicate field `payload` at line 1 column 23"},
        {"array form", "[" + json_string(payload) + ",null,[[\"" + id + "\"," + json_string(good) + "]]]",
         ReleaseKind::Packages, "ok " + id},
        {"array form with the payload alone", "[" + json_string(payload) + "]", ReleaseKind::Packages,
         "No signature from a trusted key"},
        {"empty array", "[]", ReleaseKind::Packages,
         "invalid length 0, expected struct Envelope with 3 elements at line 1 column 2"},
        {"key signature with a third member",
         envelope(payload, {"{\"keyId\":\"" + id + "\",\"signature\":\"x\",\"at\":1}"}), ReleaseKind::Packages,
         "unknown field `at`, expected `keyId` or `signature`"},
        {"trailing characters", envelope(payload, {key_signature(id, good)}) + " x", ReleaseKind::Packages,
         "trailing characters"},
        {"a number", "7", ReleaseKind::Packages, "invalid type: integer `7`, expected struct Envelope at line 1 column 1"},
    };
    // Had one of these payloads decoded, its row would expect the word decodes and fail for a
    // puzzling reason; this names the cause first.
    EXPECT_NE(url_safe_error, "decodes");
    EXPECT_NE(unpadded_error, "decodes");
    EXPECT_NE(line_break_error, "decodes");
    for (const auto& row : rows) {
        const std::string got = opened(keys.keys(), row.text, row.kind);
        // Both messages go on with text the row does not spell out, so only their start is
        // compared.
        if (row.expected.starts_with("unknown field `at`") || row.expected == "trailing characters")
            EXPECT_TRUE(got.starts_with(row.expected)) << row.name << ": " << got;
        else
            EXPECT_EQ(got, row.expected) << row.name;
    }
}

// One good signature is offered under three ids, so that what differs is the key behind each id
// and how far reading it gets.
TEST(SignedDeclaration, KeysThatCannotBeRead) {
    const testkit::ReleaseKeys keys;
    const std::string sig = keys.sign(ReleaseKind::Packages, kPayload);
    // Proper base64, so it passes the first step and fails only when read as a key.
    const std::string not_spki = base64::encode(std::string_view("hello"));
    // The last entry is a working key behind a broken one of the same id, and the minisign entry
    // holds the text of a P-256 key. If either were used for ES256, the outcome would be ok.
    const TrustedKey list[] = {{TrustedKey::Kind::P256, "%%%", "broken-base64"},
                               {TrustedKey::Kind::P256, not_spki, "broken-spki"},
                               {TrustedKey::Kind::Minisign, keys.key_text(), "named-minisign"},
                               {TrustedKey::Kind::P256, keys.key_text(), "broken-spki"}};
    // The first two signatures each add a reason, in this order. The third finds no key of its
    // kind and adds none.
    const std::string text = envelope(b64(kPayload), {key_signature("broken-base64", sig), key_signature("broken-spki", sig),
                                                       key_signature("named-minisign", sig)});
    // Only the first key of an id is tried, and a minisign key is never tried for ES256.
    EXPECT_EQ(opened(list, text, ReleaseKind::Packages),
              verdict("broken-base64: Trusted P-256 key is not base64; broken-spki: Trusted P-256 key is not a "
                      "P-256 SubjectPublicKeyInfo"));
}

// The signed text is spelled out here and signed by another program, so the two sides cannot drift
// together unnoticed.
TEST(SignedDeclaration, ReleaseMessageIsTheBytesTheOpensslCommandSigns) {
    ::velmora::test::OpensslSigner signer;
    // The compressed form stores x and one bit for y instead of both coordinates. It is the same
    // key, so one signature must verify under either.
    for (const auto& compressed : {false, true}) {
        const TrustedKey list[] = {
            {TrustedKey::Kind::P256, compressed ? signer.spki_compressed : signer.spki, kReleaseKeyId}};
        // The three fields are joined by bars, with the payload as raw bytes and not as the base64
        // the envelope carries.
        const std::string sig = signer.sign("tarnis-release-v2|packages|" + std::string(kPayload));
        const std::string text = envelope(b64(kPayload), {key_signature(kReleaseKeyId, sig)});
        EXPECT_EQ(opened(list, text, ReleaseKind::Packages), "ok tarnis-release-v2") << compressed;
        // The same signature read as freshness is checked against a message with another middle
        // field, and fails.
        EXPECT_EQ(opened(list, text, ReleaseKind::Freshness), verdict("tarnis-release-v2: ES256 signature does not verify"));
    }
    const std::vector<std::uint8_t> payload = {'a', 'b'};
    const auto message = release_message(ReleaseKind::MacHost, payload);
    // A two-byte payload shows the edges: nothing is added after it, not even a line end.
    EXPECT_EQ(std::string(message.begin(), message.end()), "tarnis-release-v2|mac-host|ab");
    // Listed in the order of the enum's values, 0 to 4. The names are part of what is signed, so
    // renaming one makes earlier signatures of that kind fail.
    const char* names[] = {"installer", "host-service", "packages", "freshness", "mac-host"};
    for (std::uint8_t k = 0; k < 5; ++k) EXPECT_EQ(release_kind_name(static_cast<ReleaseKind>(k)), names[k]);
}

TEST(SignedDeclaration, SignatureTextDecoder) {
    // The byte 0xfb is chosen for its base64: three of them give +/v7, which has both characters
    // the two alphabets write differently. The 64th byte stands alone and gives +w with two equals
    // signs.
    const std::string canonical = base64::encode(std::string(64, '\xfb'));
    std::string url = canonical;
    for (char& c : url) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    // Cuts at the first equals sign, leaving 86 characters.
    std::string url_unpadded = url.substr(0, url.find('='));
    std::string unpadded = canonical.substr(0, canonical.find('='));
    // U+3000 (ideographic space) is Unicode white space too.
    for (const std::string& text : {canonical, unpadded, url, url_unpadded, " \t" + canonical + "\r\n",
                                    "\xE3\x80\x80" + url_unpadded + "\xE3\x80\x80"}) {
        auto r = decode_es256_signature(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        // The different spellings, with or without white space around them, must give the same 64
        // bytes.
        EXPECT_EQ(*r, std::vector<std::uint8_t>(64, 0xfb));
    }
    // Non-zero trailing bits are refused by every decoder.
    std::string trailing = canonical;
    // The third character from the end is w, whose upper two bits finish the last byte and whose
    // lower four are unused zeros. With x the lowest of these is one, though the bytes would come
    // out the same.
    trailing[trailing.size() - 3] = 'x';
    EXPECT_EQ(decode_es256_signature(trailing).error().message(), "Signature is not base64 or base64url");
    // Puts a minus beside a slash where plus and slash stood. Each alphabet has only one of the
    // two, so a text that mixes them fits neither.
    EXPECT_EQ(decode_es256_signature(canonical.substr(0, 40) + "-/" + canonical.substr(42)).error().message(),
              "Signature is not base64 or base64url");
    // 256 characters are the longest text let through, so it is decoded and the byte count refuses
    // it: 256 / 4 * 3 = 192.
    EXPECT_EQ(decode_es256_signature(std::string(256, 'A')).error().message(),
              "ES256 signature must be exactly 64 bytes (r||s), not 192");
    EXPECT_EQ(decode_es256_signature("").error().message(), "Signature is empty or too long");
}

// Both the number of entries and the content are fixed, so adding or replacing a built-in key has
// to change this test too.
TEST(SignedDeclaration, BuiltInListHoldsTheReleaseKeyAlone) {
    ASSERT_EQ(TRUSTED_KEYS.size(), 1u);
    const TrustedKey& key = TRUSTED_KEYS[0];
    EXPECT_EQ(key.kind, TrustedKey::Kind::P256);
    EXPECT_EQ(key.id, "tarnis-release-v2");
    // An uncompressed P-256 key in this form takes 91 bytes, which base64 writes as 31 groups of
    // four, or 124 characters.
    EXPECT_EQ(key.key.size(), 124u);
    EXPECT_EQ(key.key, VELMORA_EXPECTED_RELEASE_KEY);
    auto der = base64::decode(key.key);
    ASSERT_TRUE(der);
    // An unreadable key would otherwise show up only as a reason when a signature is checked, so
    // the parse is tried here.
    EXPECT_TRUE(crypto::P256PublicKey::from_der(*der));
    // A key of the test's own verifies nothing under the built-in list.
    const testkit::ReleaseKeys keys;
    const std::string text = envelope(b64(kPayload), {key_signature(kReleaseKeyId, keys.sign(ReleaseKind::Packages, kPayload))});
    // The signature names the built-in id, so a key is found and the check itself fails, not the
    // lookup.
    EXPECT_EQ(opened(TRUSTED_KEYS, text, ReleaseKind::Packages), verdict("tarnis-release-v2: ES256 signature does not verify"));
}

// Minisign fixtures made by Debian's minisign tool.
class MinisignTest : public ::testing::Test {
protected:
    // Runs once for the suite, since key pairs and signatures come from an outside program. The
    // tests only read these files and so do not depend on each other's order.
    static void SetUpTestSuite() {
        dir_ = new ::velmora::test::TempDir();
        // -W leaves the secret key without a password, so neither this step nor the signing stops
        // at a prompt.
        run({"minisign", "-G", "-W", "-p", path("key.pub"), "-s", path("key.sec")});
        run({"minisign", "-G", "-W", "-p", path("other.pub"), "-s", path("other.sec")});
        ::velmora::test::write_text_file(*dir_ / "installer", kPayload);
        // The version is read from the tab-separated fields of the trusted comment, which minisign
        // signs along with the file's signature.
        sign("key.sec", "prehashed.minisig", "version:1.2.3\tfile:installer", false);
        sign("key.sec", "legacy.minisig", "version:1.2.3", true);
        sign("key.sec", "no-version.minisig", "timestamp:1\tfile:installer", false);
        // Here ver has no colon and the first version field is empty. The empty one counts, and
        // the later 1.2.4 is not reached.
        sign("key.sec", "other-version.minisig", "ver\tversion:\tversion:1.2.4", false);
        sign("other.sec", "other-key.minisig", "version:1.2.3", false);
        // A minisign entry in the key list holds base64 of the whole public key file, its comment
        // line included; signatures are wrapped the same way.
        pub_ = base64::encode(::velmora::test::read_text_file(*dir_ / "key.pub"));
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::string path(std::string_view name) { return (*dir_ / name).string(); }
    static void run(const std::vector<std::string>& argv) {
        auto r = ::velmora::test::run_process(argv);
        // Throws with the tool's own error text, so that a failed run does not turn up later as an
        // odd verification result.
        if (!r.ok()) throw std::runtime_error("minisign failed: " + r.err);
    }
    static void sign(std::string_view key, std::string_view out, std::string_view comment, bool legacy) {
        // -x gives each signature its own file, so several of the same installer can lie side by
        // side.
        std::vector<std::string> argv = {"minisign", "-S", "-s", path(key), "-m", path("installer"), "-x", path(out),
                                         "-t", std::string(comment)};
        // The legacy format signs the file itself instead of its hash.
        if (legacy) argv.push_back("-l");
        run(argv);
    }
    static std::string sig(std::string_view name) {
        return base64::encode(::velmora::test::read_text_file(*dir_ / name));
    }

    std::string check(const std::string& signature, std::optional<std::string_view> version,
                      std::vector<KeySignature> named = {}, std::string_view key_id = kViewerMinisignKeyId) {
        // The one key stands under a fixed id. The key_id argument says which id is asked for, so
        // a test can ask for one the list does not hold.
        const TrustedKey list[] = {{TrustedKey::Kind::Minisign, pub_, kViewerMinisignKeyId}};
        SignatureCheck c;
        // Differs from the signed payload on purpose: a minisign signature can only verify if
        // minisign_message is the text that gets checked.
        c.message = bytes_of("declaration text");
        c.minisign_key_id = key_id;
        c.minisign_message = bytes_of(kPayload);
        c.signatures = named;
        c.expected_version = version;
        // An empty argument leaves the member unset, which means no unnamed signature at all and
        // not one with empty text.
        if (!signature.empty()) c.signature = signature;
        c.kind = ReleaseKind::Installer;
        return outcome(verify_release_signatures(list, c));
    }

    // Created in SetUpTestSuite and owned until TearDownTestSuite deletes it; the helpers above
    // need it in between.
    static ::velmora::test::TempDir* dir_;
    static std::string pub_;
};
::velmora::test::TempDir* MinisignTest::dir_ = nullptr;
std::string MinisignTest::pub_;

TEST_F(MinisignTest, Candidates) {
    const std::string id(kViewerMinisignKeyId);
    const auto entry = [&](std::string_view e) { return verdict(id + ": " + std::string(e)); };
    EXPECT_EQ(check(sig("prehashed.minisig"), "1.2.3"), "ok " + id);
    // Without an announced version the signed one is not compared, so the signature alone decides.
    EXPECT_EQ(check(sig("prehashed.minisig"), std::nullopt), "ok " + id);
    EXPECT_EQ(check(sig("prehashed.minisig"), "1.2.4"),
              entry("Signed version Some(\"1.2.3\") differs from the announced 1.2.4"));
    // None means the comment has no version field, while the empty Some in the next check means a
    // field without a value. Both differ from an announced version.
    EXPECT_EQ(check(sig("no-version.minisig"), "1.2.3"), entry("Signed version None differs from the announced 1.2.3"));
    EXPECT_EQ(check(sig("other-version.minisig"), "1.2.4"),
              entry("Signed version Some(\"\") differs from the announced 1.2.4"));
    // Key, file and version are right here, so the format is the only ground for refusal.
    EXPECT_EQ(check(sig("legacy.minisig"), "1.2.3"),
              entry("Minisign signature does not verify: Legacy signatures are not accepted"));
    EXPECT_EQ(check(sig("other-key.minisig"), "1.2.3"),
              entry("Minisign signature does not verify: The signature was made by another key"));
    // Only the start is compared, since the detail of what is malformed follows it.
    EXPECT_TRUE(check(base64::encode(std::string_view("untrusted comment: x\nnot a signature\n")), "1.2.3")
                    .starts_with(verdict(id + ": Minisign signature is malformed: ").substr(0, 80)));
    // 37 is the character code of the percent sign, the first one the decoder meets.
    EXPECT_TRUE(check("%%", "1.2.3").starts_with("No trusted signature verifies (" + id + ": Invalid symbol 37"));
    // The unnamed signature first, then the key signatures naming the minisign key, in order.
    EXPECT_EQ(check(sig("legacy.minisig"), "1.2.3", {{"other", sig("legacy.minisig")}, {id, sig("prehashed.minisig")}}),
              "ok " + id);
    // With no unnamed signature, the one naming the key is tried alone and gives the only reason.
    EXPECT_EQ(check("", "1.2.3", {{id, sig("legacy.minisig")}}),
              entry("Minisign signature does not verify: Legacy signatures are not accepted"));
    // A tampered trusted comment fails its global signature.
    std::string tampered = ::velmora::test::read_text_file(*dir_ / "prehashed.minisig");
    // The replacement is as long as the original, and the same version is then announced. The
    // versions agree, so the refusal rests on the comment's signature.
    tampered.replace(tampered.find("1.2.3"), 5, "1.2.9");
    EXPECT_EQ(check(base64::encode(tampered), "1.2.9"),
              entry("Minisign signature does not verify: The trusted comment's signature does not verify"));
    // No minisign key of that id, or an empty id: nothing is tried.
    EXPECT_EQ(check(sig("prehashed.minisig"), "1.2.3", {}, ""), "No signature from a trusted key");
    // The signature is good and its key is in the list, but under another id than the one asked
    // for.
    EXPECT_EQ(check(sig("prehashed.minisig"), "1.2.3", {}, kHostMinisignKeyId), "No signature from a trusted key");
}

TEST_F(MinisignTest, FreshnessRecordWithOnlyAnUnnamedSignature) {
    const TrustedKey list[] = {{TrustedKey::Kind::Minisign, pub_, kHostMinisignKeyId}};
    // The same text is opened twice below with the same list, so only the kind and the minisign id
    // make the difference.
    const std::string text = envelope(b64(kPayload), {}, ",\"signature\":" + json_string(sig("prehashed.minisig")));
    EXPECT_EQ(opened(list, text, ReleaseKind::Freshness, ""), "No signature from a trusted key");
    // Minisign signs the payload alone, without the kind, so the signature made for the installer
    // file serves here. No version is announced on this way, and the one in its comment does no
    // harm.
    EXPECT_EQ(opened(list, text, ReleaseKind::Packages, kHostMinisignKeyId),
              "ok " + std::string(kHostMinisignKeyId));
}

}  // namespace
}  // namespace velmora::update
