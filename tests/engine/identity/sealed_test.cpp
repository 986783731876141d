#include "engine/identity/sealed.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "tests/support/process.hpp"

namespace velmora::identity {
namespace {

// Wraps by XOR with a fixed pad; counts unwraps; can hand back a key of another size.
class PadProtector final : public KeyProtector {
public:
    std::string_view name() const override { return "tpm"; }
    Result<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t> data) override {
        std::vector<std::uint8_t> out(data.begin(), data.end());
        for (auto& b : out) b ^= 0x5A;
        if (grow) out.push_back(0);
        return out;
    }
    Result<SecretBytes> unwrap(std::span<const std::uint8_t> wrapped) override {
        ++unwraps;
        SecretBytes out(wrapped);
        for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] ^= 0x5A;
        return out;
    }
    int unwraps = 0;
    bool grow = false;
};

std::vector<std::uint8_t> bytes(std::string_view hex_text) { return *hex::decode(hex_text); }

Secrets secrets() { return Secrets{SecretBytes(std::string_view("cHJpdg==")), SecretBytes(std::string_view("cred"))}; }

TEST(SealedIdentity, SealsAndOpensWithTheSameProtector) {
    PadProtector p;
    auto sealed = seal_secrets(secrets(), p, "Olvenar Host identity 0011223344556677");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(json::to_text(*sealed).substr(0, 36), R"({"version":1,"protector":"tpm","key")");
    EXPECT_EQ(base64::decode(sealed->ciphertext)->size(), std::string(R"({"privateKey":"cHJpdg==","credential":"cred"})").size() + 16);
    auto opened = open_sealed(*sealed, p);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, secrets());
    auto again = seal_secrets(secrets(), p, sealed->key);
    EXPECT_NE(again->ciphertext, sealed->ciphertext) << "a fresh data key each time";
}

TEST(SealedIdentity, OpeningRefusesWhatIsNotThisSeal) {
    PadProtector p;
    const Sealed good = *seal_secrets(secrets(), p, "k");
    struct Case {
        std::function<void(Sealed&)> change;
        std::string want;
        bool unwraps;
    };
    const Case cases[] = {
        {[](Sealed& s) { s.key = "other"; }, "The sealed Host identity failed its integrity check", true},
        {[](Sealed& s) { s.version = 2; }, "This Host identity was sealed in a way this release cannot open", false},
        {[](Sealed& s) { s.protector = "software"; }, "This Host identity was sealed in a way this release cannot open",
         false},
        {[](Sealed& s) { s.wrapped_key.pop_back(); }, "", false},
        {[](Sealed& s) { s.ciphertext = base64::encode(std::string(16, 'x')); }, "The sealed Host identity is invalid",
         true},
        {[](Sealed& s) { s.ciphertext = base64::encode(std::string(17, 'x')); },
         "The sealed Host identity failed its integrity check", true},
        {[](Sealed& s) { s.ciphertext = base64::encode(std::string(4096, 'x')); },
         "The sealed Host identity failed its integrity check", true},
        {[](Sealed& s) { s.ciphertext = base64::encode(std::string(4097, 'x')); }, "The sealed Host identity is invalid",
         true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PadProtector q;
        Sealed s = good;
        cases[i].change(s);
        auto r = open_sealed(s, q);
        ASSERT_FALSE(r) << i;
        if (!cases[i].want.empty()) {
            EXPECT_EQ(r.error().message(), cases[i].want) << i;
        }
        EXPECT_EQ(q.unwraps > 0, cases[i].unwraps) << i;
    }
    PadProtector grows;
    grows.grow = true;
    auto long_key = seal_secrets(secrets(), grows, "k");
    EXPECT_EQ(open_sealed(*long_key, grows).error().message(), "The Host identity's data key is invalid");
}

TEST(SealedIdentity, SealingRefusesWhatOpeningCouldNotReadBack) {
    PadProtector p;
    // {"privateKey":"…","credential":"c"} is 34 bytes around the key.
    for (std::size_t json_size : {kMaxSealedJson - 1, kMaxSealedJson}) {
        const Secrets s{SecretBytes(std::string_view(std::string(json_size - 34, 'k'))), SecretBytes(std::string_view("c"))};
        auto sealed = seal_secrets(s, p, "k");
        ASSERT_TRUE(sealed) << json_size;
        auto opened = open_sealed(*sealed, p);
        ASSERT_TRUE(opened) << json_size << ": " << opened.error().message();
        EXPECT_EQ(*opened, s);
    }
    // Escaping counts: 1400 control characters are 8400 bytes of JSON.
    for (const std::string& key : {std::string(kMaxSealedJson - 33, 'k'), std::string(1400, '\x1f')}) {
        const Secrets s{SecretBytes(std::string_view(key)), SecretBytes(std::string_view("c"))};
        auto sealed = seal_secrets(s, p, "k");
        ASSERT_FALSE(sealed) << key.size();
        EXPECT_EQ(sealed.error().message(), kSecretsTooLarge);
    }
}

TEST(SealedIdentity, SecretsJsonRules) {
    EXPECT_TRUE(json::read<Secrets>(R"({"privateKey":"a","credential":"b","x":1})"));
    EXPECT_TRUE(json::read<Secrets>(R"(["a","b"])"));
    EXPECT_EQ(json::read<Secrets>(R"({"privateKey":"a"})").error().message(), "missing field `credential` at line 1 column 18");
}

TEST(HostKeys, X25519MatchesRfc7748) {
    auto shared = x25519_agree(bytes("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                               base64::encode(bytes("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
    ASSERT_TRUE(shared);
    EXPECT_EQ(hex::encode(shared->span()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    auto pub = public_key_of(bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, base64::encode(bytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
    EXPECT_EQ(public_key_of(std::vector<std::uint8_t>(31, 1)).error().message(), "Invalid X25519 key");
    EXPECT_EQ(x25519_agree(std::vector<std::uint8_t>(32, 1), base64::encode(std::string(32, '\0'))).error().message(),
              "Invalid X25519 key");
    EXPECT_EQ(x25519_agree(std::vector<std::uint8_t>(32, 1), base64::encode(std::string(31, 'a'))).error().message(),
              "Invalid X25519 key");
}

TEST(HostKeys, RotationProofMatchesAnIndependentComputation) {
    RotationInput in;
    in.tenant_id = "tenant";
    in.host_id = "host";
    in.challenge = "challenge-1";
    in.old_private_key = SecretBytes(std::span<const std::uint8_t>(bytes(std::string(64, '1'))));
    in.new_private_key = SecretBytes(std::span<const std::uint8_t>(bytes(std::string(64, '2'))));
    in.old_public_key = *public_key_of(in.old_private_key.span());
    in.new_public_key = *public_key_of(in.new_private_key.span());
    in.server_key = *public_key_of(bytes(std::string(64, '3')));
    in.credential_hash = sha256_hex("f00d");
    auto proof = prove_key_rotation(in);
    ASSERT_TRUE(proof) << proof.error().message();
    const std::string script = R"(
import base64, hashlib, hmac, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
a = X25519PrivateKey.from_private_bytes(bytes.fromhex('11'*32))
b = X25519PrivateKey.from_private_bytes(bytes.fromhex('22'*32))
s = X25519PublicKey.from_public_bytes(base64.b64decode(sys.argv[1]))
key = hashlib.sha256(b'olvenar-host-key-rotation-v1' + a.exchange(s) + b.exchange(s)).digest()
msg = '\n'.join(['olvenar-host-key-rotation-v1'] + sys.argv[2:]).encode()
print(base64.b64encode(hmac.new(key, msg, hashlib.sha256).digest()).decode())
)";
    auto out = test::run_process({test::python(), "-c", script, in.server_key, in.tenant_id, in.host_id, in.challenge,
                                  in.server_key, in.old_public_key, in.new_public_key, in.credential_hash});
    ASSERT_TRUE(out.ok()) << out.err;
    EXPECT_EQ(*proof + "\n", out.out);

    RotationInput same = in;
    same.new_private_key = in.old_private_key;
    same.new_public_key = in.old_public_key;
    EXPECT_EQ(prove_key_rotation(same).error().message(), "The Host keys do not match");
    RotationInput mismatched = in;
    mismatched.new_public_key = in.server_key;
    EXPECT_EQ(prove_key_rotation(mismatched).error().message(), "The Host keys do not match");
    RotationInput low_order = in;
    low_order.server_key = base64::encode(std::string(32, '\0'));
    EXPECT_EQ(prove_key_rotation(low_order).error().message(), "Invalid X25519 key");
}

TEST(HostKeys, CredentialsAndDigests) {
    auto c = generate_credential_hex();
    ASSERT_TRUE(c);
    EXPECT_TRUE(hex::is_lower_hex(*c, 64));
    EXPECT_NE(*c, *generate_credential_hex());
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora::identity
