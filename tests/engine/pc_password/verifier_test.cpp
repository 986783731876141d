// The Host side of the PC password: rules for a new password, the PBKDF2
// verifier against published vectors and Python's hashlib, and the opener of
// seals made by seal_password.

#include "engine/pc_password/verifier.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/noise/handshake_state.hpp"
#include "engine/pc_password/seal.hpp"
#include "tests/support/process.hpp"

namespace velmora::pc_password {
namespace {

// Checks the receiving half of the password exchange in three stages: the rules for a new
// password, the derivation and checking of its stored form, and the opening of seals. The
// derivation is compared with fixed results first, and later tests then use it to build verifiers
// by hand. Seals come from seal_password for the whole round trip and from a local Noise initiator
// where the payload must be malformed on purpose. Most checks compare error messages, since these
// tell a refused format from a failed decryption.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Turning success into "ok" lets a table hold one expected string per row for both outcomes.
std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(PcPasswordRules, LengthFirstThenControlCharacters) {
    const std::string length = "Use 8 to 128 characters";
    const std::string control = "The password cannot contain control characters";
    // The tab row has seven characters and breaks both rules, so it shows that length is reported
    // first. Characters are counted, not bytes: 128 two-byte letters are 256 bytes and pass.
    // U+0085 and 0x7f count as control characters, while spaces and no-break spaces are allowed.
    // The 0x7f literal is split because a hex escape would otherwise swallow the "ef" after it.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(7, 'a'), length},        {std::string(8, 'a'), "ok"},
        {std::string(128, 'a'), "ok"},        {std::string(129, 'a'), length},
        {repeat("€", 8), "ok"},               {repeat("é", 128), "ok"},
        {"abc\tdef", length},                 {"abcd\u0085efghi", control},
        {"abcd\x7f" "efghi", control},        {" \u00a0 leading ", "ok"},
        {repeat("😀", 8), "ok"},
    };
    for (const auto& [password, want] : cases) EXPECT_EQ(message_of(validate_password(password)), want) << password;
}

TEST(PcPasswordVerifier, Pbkdf2MatchesPublishedVectorsAndHashlib) {
    auto a = derive_pbkdf2_sha256(bytes("passwd"), bytes("salt"), 1);
    ASSERT_TRUE(a);
    // 64 hex digits are 32 bytes, the size of one SHA-256 block of PBKDF2 output.
    EXPECT_EQ(hex::encode(a->span()), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    auto b = derive_pbkdf2_sha256(bytes("Password"), bytes("NaCl"), 80000);
    ASSERT_TRUE(b);
    EXPECT_EQ(hex::encode(b->span()), "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    const std::string password = "pä ss wörd 😀";
    const std::string salt = "\x01\x02salt\xff";
    auto c = derive_pbkdf2_sha256(bytes(password), bytes(salt), 100000);
    ASSERT_TRUE(c);
    // Both values travel as hex because the salt holds the byte 0xff, which is not valid UTF-8 and
    // might not reach Python unchanged as an argument.
    auto out = test::run_process({test::python(), "-c",
                                  "import hashlib,sys;print(hashlib.pbkdf2_hmac('sha256',bytes.fromhex(sys.argv[1]),"
                                  "bytes.fromhex(sys.argv[2]),100000).hex())",
                                  hex::encode(password), hex::encode(salt)});
    ASSERT_TRUE(out.ok()) << out.err;
    // Python's print ends its output with a newline.
    EXPECT_EQ(hex::encode(c->span()) + "\n", out.out);
}

TEST(PcPasswordVerifier, TestsPasswordsAndRefusesDamagedVerifiers) {
    auto v = make_verifier("correct horse", 1700000000, "admin");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->iterations, 600000u);
    EXPECT_EQ(v->salt.size(), 24u);
    // The result has three outcomes: true, false and an error. Comparing with a bool keeps a wrong
    // password apart from a verifier that cannot be used.
    EXPECT_EQ(verify_stored_password(*v, "correct horse"), true);
    EXPECT_EQ(verify_stored_password(*v, "correct horsf"), false) << "a wrong password is no error";

    // Uses 100000 iterations instead of 600000 to keep the repeated checks quick; that count is
    // still accepted. The hash is filled in next, from the same salt and count.
    Verifier fast{base64::encode(bytes("odd-length salt")), "", 100000, 1, "a"};
    fast.hash = base64::encode(derive_pbkdf2_sha256(bytes("pw"), bytes("odd-length salt"), 100000)->span());
    EXPECT_EQ(verify_stored_password(fast, "pw"), true) << "a salt of any length is used";
    const std::string damaged = "The stored password is damaged; set it again";
    // One less than the accepted 100000, and one more than ten million. The stored hash would not
    // match at these counts either, so the message proves that the count was refused before a
    // plain mismatch could be reported.
    for (std::uint32_t it : {99999u, 10000001u}) {
        Verifier bad = fast;
        bad.iterations = it;
        EXPECT_EQ(verify_stored_password(bad, "pw").error().message(), damaged) << it;
    }
    for (std::size_t n : {31u, 33u}) {
        Verifier bad = fast;
        // Valid base64 that decodes to one byte less or more than the 32 of a derived key, so only
        // the length is at fault.
        bad.hash = base64::encode(std::string(n, 'h'));
        EXPECT_EQ(verify_stored_password(bad, "pw").error().message(), damaged) << n;
    }
    Verifier unpadded = fast;
    // One byte would be written "AA==". Salts of other lengths work, so the missing padding is
    // what makes this fail.
    unpadded.salt = "AA";
    EXPECT_FALSE(verify_stored_password(unpadded, "pw"));
}

struct HostKey {
    // Must stay above the text, which is computed from it during initialisation.
    crypto::X25519KeyPair pair = *crypto::x25519_generate();
    std::string text = base64::encode(pair.public_key);
};

// A seal of any payload text, as a Viewer would make it.
std::string seal_raw(const HostKey& host, std::string_view payload, std::string_view tenant = "t",
                     std::string_view host_id = "h", std::string_view purpose = "p") {
    const std::string pro = prologue(tenant, host_id, purpose);
    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::initiator;
    config.prologue.assign(pro.begin(), pro.end());
    // N has no message that could deliver the Host's key, so the initiator needs it before it
    // writes.
    config.remote_static = host.pair.public_key;
    auto hs = noise::HandshakeState::create(std::move(config));
    return base64::encode(*hs->write_message(bytes(payload)));
}

TEST(PcPasswordOpener, OpensSealsOfSealPasswordForThisContextOnly) {
    HostKey host;
    std::string password = "s3cret pass";
    auto sealed = seal_password(host.text, "tenant", "host-1", "power:0123456789abcdef0123456789abcdef",
                                std::span(password.data(), password.size()), 1700000000);
    ASSERT_TRUE(sealed);
    const auto key = host.pair.private_key.span();
    auto opened = open_sealed_password(key, "tenant", "host-1", "power:0123456789abcdef0123456789abcdef", *sealed);
    ASSERT_TRUE(opened) << opened.error().chain();
    // Compared with a literal because seal_password has already zeroed the local password.
    EXPECT_EQ(opened->password.view(), "s3cret pass");
    EXPECT_EQ(opened->issued_at, 1700000000u);
    EXPECT_EQ(opened->nonce.size(), 24u);
    HostKey other;
    // One message covers all these cases: tenant, Host, purpose and key all feed the same
    // authenticated decryption, and a failed tag does not tell which of them differed.
    const std::string not_here = "The password was not sealed for this PC";
    EXPECT_EQ(open_sealed_password(key, "tenant2", "host-1", "power:0123456789abcdef0123456789abcdef", *sealed)
                  .error().message(), not_here);
    EXPECT_EQ(open_sealed_password(key, "tenant", "host-2", "power:0123456789abcdef0123456789abcdef", *sealed)
                  .error().message(), not_here);
    EXPECT_EQ(open_sealed_password(key, "tenant", "host-1", "viewer-key", *sealed).error().message(), not_here);
    EXPECT_EQ(open_sealed_password(other.pair.private_key.span(), "tenant", "host-1",
                                   "power:0123456789abcdef0123456789abcdef", *sealed).error().message(), not_here);
    std::string altered = *sealed;
    // Picks a letter that differs from the present one and keeps the base64 valid. Character 10
    // falls in bytes 7 and 8, inside the 32-byte ephemeral key at the front of the message.
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(open_sealed_password(key, "tenant", "host-1", "power:0123456789abcdef0123456789abcdef", altered)
                  .error().message(), not_here);
    // Empty text is valid base64 for an empty message, so it fails at the Noise step and not as
    // badly formed text.
    EXPECT_EQ(open_sealed_password(key, "t", "h", "p", "").error().message(), not_here);
}

TEST(PcPasswordOpener, TextAndPayloadTable) {
    HostKey host;
    const auto key = host.pair.private_key.span();
    const std::string invalid = "Invalid sealed password";
    const auto open = [&](const std::string& sealed) {
        auto r = open_sealed_password(key, "t", "h", "p", sealed);
        return r ? std::string("ok") : r.error().message();
    };
    const auto payload = [&](const std::string& json) { return open(seal_raw(host, json)); };
    EXPECT_EQ(open(std::string(1025, 'A')), invalid);
    // 1024 characters decode to 768 bytes, so this text passes the format checks and fails later
    // with a different message.
    EXPECT_NE(open(std::string(1024, 'A')), invalid) << "1024 characters are decoded";
    // 43 payload bytes: a message of 91 bytes, whose base64 ends in padding.
    const std::string good = seal_raw(host, R"({"password":"pw","issuedAt":1,"nonce":"nn"})");
    ASSERT_TRUE(good.ends_with("=="));
    EXPECT_EQ(open(good), "ok");
    std::string unpadded = good;
    while (unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(open(unpadded), invalid);
    EXPECT_EQ(open(good.substr(0, 8) + "\n" + good.substr(8)), invalid);
    EXPECT_EQ(open(good.substr(0, 8) + " " + good.substr(8)), invalid);
    std::string url_safe = good;
    for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The ephemeral key is random, so a seal may contain neither + nor /. The two texts are then
    // equal and there is nothing to refuse.
    if (url_safe != good) {
        EXPECT_EQ(open(url_safe), invalid);
    }

    EXPECT_EQ(payload(R"({"password":"pw","issuedAt":1,"nonce":"n","extra":[1]})"), "ok");
    // The reader also takes an array whose items stand in field order; unknown members of an
    // object, as in the row above, are ignored.
    EXPECT_EQ(payload(R"(["pw",1,"n"])"), "ok");
    EXPECT_EQ(payload(R"({"password":"pw","issuedAt":1})"), invalid);
    EXPECT_EQ(payload(R"({"password":"pw","issuedAt":-1,"nonce":"n"})"), invalid);
    EXPECT_EQ(payload(R"({"password":"pw","issuedAt":1.5,"nonce":"n"})"), invalid);
    EXPECT_EQ(payload(R"({"password":"pw","issuedAt":1,"nonce":""})"), invalid);
    // The limits are inclusive: a nonce has 1 to 32 characters, and a password may have 128 but
    // not 129.
    EXPECT_EQ(payload(R"({"password":"pw","issuedAt":1,"nonce":")" + std::string(32, 'n') + "\"}"), "ok");
    EXPECT_EQ(payload(R"({"password":"pw","issuedAt":1,"nonce":")" + std::string(33, 'n') + "\"}"), invalid);
    EXPECT_EQ(payload(R"({"password":")" + std::string(128, 'p') + R"(","issuedAt":1,"nonce":"n"})"), "ok");
    EXPECT_EQ(payload(R"({"password":")" + std::string(129, 'p') + R"(","issuedAt":1,"nonce":"n"})"), invalid);
    // An empty password and a time far in the future both open, so success here says nothing about
    // whether the password is usable or the seal recent.
    EXPECT_EQ(payload(R"({"password":"","issuedAt":99999999999,"nonce":"n"})"), "ok");
    auto caused = open_sealed_password(key, "t", "h", "p", seal_raw(host, "[1]"));
    ASSERT_FALSE(caused);
    ASSERT_NE(caused.error().cause(), nullptr) << "the JSON reader's error is the cause";
}

}  // namespace
}  // namespace velmora::pc_password
