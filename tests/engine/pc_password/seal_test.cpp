// Sealing the PC password: opened by a Noise N responder with the Host's key
// pair (what the Host does), refused for any other tenant, Host, binding or
// key; the password buffer wiped on every path; power request keys.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/core/base64.hpp"
#include "engine/json/json.hpp"
#include "engine/noise/handshake_state.hpp"
#include "engine/pc_password/seal.hpp"
#include "support/text.hpp"

namespace velmora::pc_password {
namespace {

// Seals passwords with the engine and opens them with a responder built here from the Noise and
// JSON parts, so the wire format is checked apart from the engine's own opener. A key pair is
// generated per test; its public half goes in as base64 text and its private half opens the
// result. The prologue ties a seal to its tenant, Host and binding, so both sides must build it
// from equal values. Sealing overwrites the password it is given, which is why the tests hand over
// a copy.
struct HostKeys {
    noise::KeyPair pair = *crypto::x25519_generate();
    // Members are initialised in declaration order, so the pair must stay above the text made from
    // it.
    std::string text = base64::encode(pair.public_key);
};

constexpr const char* kViewerKey = "dmlld2VyIHN0YXRpYyBrZXkgb2YgMzIgYnl0ZXMhIQ==";

// The Host's side: the payload the seal carries, or the Noise error.
Result<json::Value> open_seal(const std::string& seal, const noise::KeyPair& host, std::string_view tenant,
                              std::string_view host_id, std::string_view binding) {
    auto message = base64::decode(seal);
    if (!message) return fail(std::move(message.error()));
    // The prologue is not carried in the message. Each side mixes its own copy into the handshake
    // hash, so a difference shows up as a failed decryption in read_message.
    const std::string pro = prologue(tenant, host_id, binding);
    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::responder;
    config.prologue.assign(pro.begin(), pro.end());
    config.local_static = host;
    auto responder = noise::HandshakeState::create(std::move(config));
    if (!responder) return fail(std::move(responder.error()));
    // N consists of a single message, so this one read finishes the handshake and yields the whole
    // payload.
    auto payload = responder->read_message(*message);
    if (!payload) return fail(std::move(payload.error()));
    return json::read<json::Value>(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
}

// The password is taken by value because seal_password writes zeros over the buffer it gets.
Result<std::string> seal(const HostKeys& host, std::string password, std::uint64_t issued_at = 1700000000,
                         std::string_view binding = kViewerKey) {
    return seal_password(host.text, "tenant", "host-1", binding, std::span(password.data(), password.size()),
                         issued_at);
}

TEST(PcPasswordSeal, HostOpensItForItsTenantHostAndBinding) {
    HostKeys host;
    // A two-byte letter, a quote and a newline must all survive the trip through JSON; the last
    // two need escaping there.
    auto sealed = seal(host, "pä\"ss\n", 1700000123);
    ASSERT_TRUE(sealed) << sealed.error().chain();
    EXPECT_LE(sealed->size(), kMaxSealChars);

    auto payload = open_seal(*sealed, host.pair, "tenant", "host-1", kViewerKey);
    ASSERT_TRUE(payload) << payload.error().chain();
    const auto& object = *payload->as_object();
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(*payload->find("password")->as_string(), "pä\"ss\n");
    EXPECT_EQ(payload->find("issuedAt")->as_u64(), 1700000123u);
    const std::string nonce = *payload->find("nonce")->as_string();
    // 16 bytes make 24 base64 characters, padding included: five groups of three bytes and one of
    // a single byte, four characters each.
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(base64::decode(nonce)->size(), 16u);

    HostKeys other;
    // Each row changes one value from the call that succeeded above, so a refusal can only come
    // from that value.
    const struct {
        const char* name;
        const noise::KeyPair* key;
        const char* tenant;
        const char* host_id;
        const char* binding;
    } wrong[] = {
        {"tenant", &host.pair, "tenant2", "host-1", kViewerKey},
        {"Host", &host.pair, "tenant", "host-2", kViewerKey},
        {"binding", &host.pair, "tenant", "host-1", "power:00000000000000000000000000000000"},
        {"key", &other.pair, "tenant", "host-1", kViewerKey},
    };
    for (const auto& w : wrong) {
        SCOPED_TRACE(w.name);
        EXPECT_FALSE(open_seal(*sealed, *w.key, w.tenant, w.host_id, w.binding));
    }
}

// The N initiator makes a new ephemeral key for each seal, so equal passwords cannot be recognised
// by comparing sealed texts.
TEST(PcPasswordSeal, TwoSealsOfOnePasswordDiffer) {
    HostKeys host;
    auto a = seal(host, "secret");
    auto b = seal(host, "secret");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_NE(open_seal(*a, host.pair, "tenant", "host-1", kViewerKey)->find("nonce")->as_string(),
              open_seal(*b, host.pair, "tenant", "host-1", kViewerKey)->find("nonce")->as_string());
}

TEST(PcPasswordSeal, PowerRequestBinding) {
    HostKeys host;
    auto key = new_power_request_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(is_power_request_key(*key));
    EXPECT_NE(*key, *new_power_request_key());
    auto label = power_request_label(*key);
    ASSERT_TRUE(label);
    // Six characters of "power:" and 32 hex digits.
    EXPECT_EQ(label->size(), 38u);
    EXPECT_EQ(*label, "power:" + *key);
    auto sealed = seal(host, "secret", 1, *label);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(open_seal(*sealed, host.pair, "tenant", "host-1", *label));
    EXPECT_FALSE(open_seal(*sealed, host.pair, "tenant", "host-1", kViewerKey));

    // In order: 31 digits, 33 digits, upper case letters, a space within the right length, and
    // nothing. The label function must apply the same rule as the check.
    for (const char* bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                            "0123456789ABCDEF0123456789abcdef", "0123456789abcdef 123456789abcdef", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_power_request_key(bad));
        EXPECT_EQ(power_request_label(bad).error().message(), "Invalid power request key");
    }
}

// Every outcome, and the password buffer is all zeros afterwards.
TEST(PcPasswordSeal, OutcomesAndTheWipedPassword) {
    HostKeys host;
    // Well-formed base64 of the wrong length: decoding succeeds, so the error has no cause, unlike
    // the row whose missing padding fails in the decoder.
    const std::string sixteen_bytes = base64::encode(std::string(16, 'k'));
    // Length is counted in characters: 128 of four bytes are 512 bytes and still fit. 128 control
    // characters pass that count, but JSON writes each as a six-character escape, giving 768
    // bytes, which alone become 1024 base64 characters before the other fields and the Noise
    // overhead are added.
    const struct {
        const char* name;
        std::string password;
        std::string host_key;
        std::string message;  // "ok" when it seals
        std::string cause;
    } rows[] = {
        {"ASCII", "secret", host.text, "ok", ""},
        {"128 characters of four bytes", testing_support::repeat("\xF0\x9D\x84\x9E", 128), host.text, "ok", ""},
        {"129 characters", testing_support::repeat("a", 129), host.text, "Enter the PC's password", ""},
        {"empty", "", host.text, "Enter the PC's password", ""},
        {"not UTF-8", "ab\xFF", host.text, "Enter the PC's password", ""},
        {"Host key without padding", "secret", host.text.substr(0, 43), "Invalid Host key", "Invalid padding"},
        {"Host key of 16 bytes", "secret", sixteen_bytes, "Invalid Host key", ""},
        {"128 control characters", testing_support::repeat("\x01", 128), host.text, "The password is too long", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string password = row.password;
        const std::size_t size = password.size();
        auto sealed = seal_password(row.host_key, "tenant", "host-1", kViewerKey,
                                    std::span(password.data(), password.size()), 1);
        EXPECT_EQ(sealed ? "ok" : sealed.error().message(), row.message);
        if (!sealed) {
            EXPECT_EQ(sealed.error().cause() ? sealed.error().cause()->message() : "", row.cause);
        }
        // An emptied string would satisfy all_of trivially, so the size is checked first.
        ASSERT_EQ(password.size(), size);
        EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](char c) { return c == 0; }));
    }
}

TEST(PcPasswordSeal, PrologueText) {
    // Lines are joined by single newlines with none at the end. Both sides must produce exactly
    // these bytes; changing the text makes seals from older builds unopenable.
    EXPECT_EQ(prologue("t", "h", "power:ab"), "velmora-pc-password-v1\nt\nh\npower:ab");
}

}  // namespace
}  // namespace velmora::pc_password
