// The in-process Host's configuration record: its writer's exact form and its reader.

#include <gtest/gtest.h>

#include "engine/security/host_config.hpp"
#include "support/freed_memory.hpp"

namespace velmora::security {
namespace {

// Leaves code_expires_at unset, so the writer has to print it as null. The credential holds a
// quote and a newline, so the exact-text test also pins how a secret's characters are escaped.
HostConfig sample() {
    HostConfig c;
    c.server = "https://velmora.example";
    c.tenant_id = "t";
    c.client_id = "c";
    c.host_id = "h";
    c.credential = SecretBytes(std::string_view("cred\"\n"));
    c.issuer = "MFkw";
    c.private_key = SecretBytes(std::string_view("priv"));
    c.public_key = "pub";
    c.pellwin = true;
    return c;
}

// Hands the reader a byte view of the caller's text without copying it, so the text must stay
// alive for the whole call.
Result<HostConfig> read(std::string_view text) {
    return deserialize_host_config(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(HostConfigRecord, WritesEveryMemberInOrder) {
    HostConfig c = sample();
    auto text = serialize_host_config(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view(),
              R"({"server":"https://velmora.example","tenantId":"t","clientId":"c","hostId":"h",)"
              R"("credential":"cred\"\n","issuer":"MFkw","privateKey":"priv","publicKey":"pub","pellwin":true,)"
              R"("codeExpiresAt":null})");
    auto back = read(text->view());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
    EXPECT_FALSE(back->code_expires_at);

    // The largest u64, 2^64 - 1: a path through a signed integer or a double could not carry it
    // unchanged.
    c.code_expires_at = 18446744073709551615ull;
    c.pellwin = false;
    text = serialize_host_config(c);
    // The closing brace in the pattern pins codeExpiresAt as the last member.
    EXPECT_NE(text->view().find(R"("pellwin":false,"codeExpiresAt":18446744073709551615})"), std::string_view::npos);
    EXPECT_EQ(*read(text->view()), c);
}

TEST(HostConfigRecord, Reader) {
    const std::string all =
        R"({"server":"s","tenantId":"t","clientId":"c","hostId":"h","credential":"x","issuer":"i",)"
        R"("privateKey":"p","publicKey":"k","pellwin":false)";
    // The shared text is 135 characters and has no closing brace, so a row can append members. In
    // the pellwin row the comma is column 136 and the second name fills 137 to 145: a duplicate is
    // reported at the closing quote of the repeated name. The repeated credential also has a value
    // of the wrong type, yet the duplicate is what gets named. A missing field is reported at the
    // closing brace.
    const struct {
        std::string text;
        std::string message;
    } rows[] = {
        {all + "}", "ok"},
        {all + R"(,"codeExpiresAt":5,"future":[1]} )", "ok"},
        {all + R"(,"codeExpiresAt":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 154"},
        {all + R"(,"pellwin":true})", "duplicate field `pellwin` at line 1 column 145"},
        {R"({"server":"s","tenantId":"t","clientId":"c","hostId":"h","credential":"x","issuer":"i",)"
         R"("privateKey":"p","publicKey":"k"})",
         "missing field `pellwin` at line 1 column 120"},
        {all + R"(,"credential":1})", "duplicate field `credential` at line 1 column 148"},
        {R"({"credential":7})", "invalid type: integer `7`, expected a string at line 1 column 15"},
        {all + "}x", "trailing characters at line 1 column 137"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = read(row.text);
        EXPECT_EQ(r ? "ok" : r.error().message(), row.message);
    }
}

TEST(HostConfigRecord, AnEscapedSecretLeavesNoCopyInFreedMemory) {
    // Escapes make the reader build the text in a scratch buffer; each part
    // below is longer than a string keeps inline, so a buffer that grew would
    // give back a block holding the part before the first escape.
    constexpr std::string_view kBefore = "credential-before-the-escape-0123456789";
    const std::string text = std::string(R"({"server":"s","tenantId":"t","clientId":"c","hostId":"h","credential":")") +
                             std::string(kBefore) + R"(\n\u00e9-and-a-longer-part-after-the-escapes-abcdefghijklmnop",)" +
                             R"("issuer":"i","privateKey":")" + std::string(kBefore) +
                             R"(\"key","publicKey":"k","pellwin":false})";
    // Declared outside the block so that the secrets it holds, which contain the watched text, are
    // still alive when the watch ends.
    std::optional<Result<HostConfig>> config;
    {
        // Starts after the input text is built, so the strings freed while joining it do not
        // count.
        testing::FreedMemoryWatch watch(kBefore);
        config.emplace(read(text));
        EXPECT_EQ(watch.leaks(), 0u);
    }
    ASSERT_TRUE(*config) << (*config).error().message();
    EXPECT_EQ((**config).credential.view(),
              std::string(kBefore) + "\n\xc3\xa9-and-a-longer-part-after-the-escapes-abcdefghijklmnop");
    // Both secrets start with the same 39 bytes, so one watch covers the two fields.
    EXPECT_EQ((**config).private_key.view(), std::string(kBefore) + "\"key");
}

}  // namespace
}  // namespace velmora::security
