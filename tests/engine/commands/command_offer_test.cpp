// Command offers: a valid signed offer, then one change per row in the order
// the checks run, each meeting its own refusal; an offer signed by the
// openssl command; and the consumed-key lookup.

#include "engine/commands/command_offer.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "support/openssl_signer.hpp"
#include "support/signed_requests.hpp"
#include "support/text.hpp"

namespace velmora::commands {
namespace {

using test::kNow;
using test::Mutation;
using test::set;
using testing_support::repeat;

const std::string kHostKey = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEhost";
const std::string kEpoch = repeat("ab", 32);

HostBinding host() { return {"tenant-1", "client-1", "host-1", kHostKey}; }
security::Policy policy() { return test::host_policy(); }


json::Object offer(std::string text = "Get-Service") {
    return json::object({
        {"version", 1},
        {"purpose", "olvenar-command"},
        {"id", "123e4567-e89b-12d3-a456-426614174000"},
        {"tenantId", "tenant-1"},
        {"clientId", "client-1"},
        {"hostId", "host-1"},
        {"hostKey", kHostKey},
        {"kind", "command"},
        {"shell", "powershell"},
        {"runAs", "user"},
        {"sha256", test::sha256_hex(text)},
        {"text", text},
        {"timeout", 60},
        {"policyVersion", 7},
        {"expiresAt", kNow + 100},
        {"startBy", kNow + 300},
        {"requestedBy", "Ana Example"},
        {"technicianId", "tech-1"},
        {"grantId", "grant-1"},
        {"targetCount", 1},
        {"notice", true},
        {"account", "2:" + kEpoch},
    });
}

// A tool offer of `tool` with the arguments `args`, as the system.
json::Object tool_offer(std::string tool, std::string args) {
    json::Object o = offer(args);
    set(o, "kind", "tool");
    set(o, "tool", std::move(tool));
    set(o, "runAs", "system");
    o.erase("account");
    return o;
}

auto verify = [](const std::string& envelope) { return verify_command_offer(envelope, test::issuer().issuer_key(), host(), policy(), kNow); };

// Sets the text and its matching digest.
auto text_of = [](std::string text) {
    return [text](json::Object& o) {
        set(o, "sha256", test::sha256_hex(text));
        set(o, "text", text);
    };
};

TEST(CommandOffer, EachCheckInOrder) {
    const std::vector<Mutation> rows = {
        {"version 2", [](auto& o) { set(o, "version", 2); }, "Unsupported command"},
        {"purpose with a space", [](auto& o) { set(o, "purpose", "olvenar-command "); }, "Unsupported command"},
        {"id without hyphens", [](auto& o) { set(o, "id", repeat("a", 32)); }, "Invalid command ID"},
        {"id upper case", [](auto& o) { set(o, "id", "123E4567-E89B-12D3-A456-426614174000"); }, "Invalid command ID"},
        {"another tenant", [](auto& o) { set(o, "tenantId", "tenant-2"); }, "Command is for another Host"},
        {"another client", [](auto& o) { set(o, "clientId", "client-2"); }, "Command is for another Host"},
        {"another host", [](auto& o) { set(o, "hostId", "host-2"); }, "Command is for another Host"},
        {"another host key, timeout 0 too",
         [](auto& o) {
             set(o, "hostKey", "old");
             set(o, "timeout", 0);
         },
         "Command is for another Host"},
        {"timeout 9", [](auto& o) { set(o, "timeout", 9); }, "Invalid command timeout"},
        {"timeout 601", [](auto& o) { set(o, "timeout", 601); }, "Invalid command timeout"},
        {"timeout 10", [](auto& o) { set(o, "timeout", 10); }, "ok"},
        {"timeout 600", [](auto& o) { set(o, "timeout", 600); }, "ok"},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, "Command expired, or its start-by time has passed"},
        {"expires at the longest",
         [](auto& o) {
             set(o, "expiresAt", kNow + 150);
             set(o, "startBy", kNow + 630);
         },
         "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 151); },
         "Command expired, or its start-by time has passed"},
        {"starts too late", [](auto& o) { set(o, "startBy", kNow + 631); },
         "Command expired, or its start-by time has passed"},
        {"start-by before expiry",
         [](auto& o) {
             set(o, "expiresAt", kNow + 100);
             set(o, "startBy", kNow + 99);
         },
         "Command expired, or its start-by time has passed"},
        {"newer policy", [](auto& o) { set(o, "policyVersion", 8); }, "Command differs from this Host's policy"},
        {"requester of spaces", [](auto& o) { set(o, "requestedBy", "   "); }, "Invalid command"},
        {"requester of 300 characters", [](auto& o) { set(o, "requestedBy", repeat("é", 300)); }, "ok"},
        {"requester of 301 characters", [](auto& o) { set(o, "requestedBy", repeat("a", 301)); }, "Invalid command"},
        {"technician id empty", [](auto& o) { set(o, "technicianId", ""); }, "Invalid command"},
        {"technician id of 128 bytes", [](auto& o) { set(o, "technicianId", repeat("t", 128)); }, "ok"},
        {"technician id of 129 bytes", [](auto& o) { set(o, "technicianId", repeat("t", 129)); }, "Invalid command"},
        {"text empty", text_of(""), "Invalid command text"},
        {"text of 16384 bytes", text_of(repeat("x", 16384)), "ok"},
        {"text of 16385 bytes", text_of(repeat("x", 16385)), "Invalid command text"},
        {"digest in upper case",
         [](auto& o) {
             std::string d = test::sha256_hex("Get-Service");
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             set(o, "sha256", d);
         },
         "The command's text does not match its SHA-256"},
        {"text with NUL", text_of(std::string("a\0b", 3)), "Invalid command text"},
        {"text with NUL, wrong digest",
         [](auto& o) { set(o, "text", std::string("a\0b", 3)); },
         "The command's text does not match its SHA-256"},
        {"PowerShell text of lines", text_of("a\nb\r\nc"), "ok"},
        {"Command Prompt text of lines",
         [](auto& o) {
             text_of("dir\r\ndir")(o);
             set(o, "shell", "cmd");
         },
         "A Command Prompt command is one line"},
        {"Command Prompt text of 8000 characters",
         [](auto& o) {
             text_of(repeat("x", 8000))(o);
             set(o, "shell", "cmd");
         },
         "ok"},
        {"Command Prompt text of 8001 characters",
         [](auto& o) {
             text_of(repeat("x", 8001))(o);
             set(o, "shell", "cmd");
         },
         "Command Prompt takes at most 8,000 characters"},
        {"Command Prompt text of 4000 astral characters",
         [](auto& o) {
             text_of(repeat("\xF0\x9F\x98\x80", 4000))(o);
             set(o, "shell", "cmd");
         },
         "ok"},
        {"command naming a tool", [](auto& o) { set(o, "tool", "processes"); }, "Invalid command kind"},
        {"tool without a tool",
         [](auto& o) {
             set(o, "kind", "tool");
             set(o, "tool", nullptr);
         },
         "Invalid command kind"},
        {"command without a step-up grant", [](auto& o) { o.erase("grantId"); }, "The command carries no step-up grant"},
        {"command with a blank step-up grant", [](auto& o) { set(o, "grantId", "  "); },
         "The command carries no step-up grant"},
        {"system run with an account", [](auto& o) { set(o, "runAs", "system"); },
         "The run-as account does not fit the run"},
        {"person run without an account", [](auto& o) { o.erase("account"); },
         "The run-as account does not fit the run"},
        {"system run, no account", [](auto& o) {
             set(o, "runAs", "system");
             o.erase("account");
         }, "ok"},
        {"account with upper-case key", [](auto& o) { set(o, "account", "2:" + repeat("AB", 32)); }, "Invalid account"},
        {"zsh account numeric", [](auto& o) {
             set(o, "shell", "zsh");
             set(o, "account", "501");
         }, "ok"},
        {"zsh account of root", [](auto& o) {
             set(o, "shell", "zsh");
             set(o, "account", "0");
         }, "Root is not a signed-in person; run it as root"},
        {"an unknown member", [](auto& o) { set(o, "colour", "blue"); }, "ok"},
        {"no notice", [](auto& o) { o.erase("notice"); }, "missing field `notice`", true},
        {"shell unknown", [](auto& o) { set(o, "shell", "bash"); }, "unknown variant `bash`", true},
    };
    test::run_mutations(offer(), rows, verify);
}

TEST(CommandOffer, ToolOffers) {
    const std::vector<Mutation> rows = {
        {"a changing tool without a grant", [](auto& o) { o.erase("grantId"); }, "The command carries no step-up grant"},
        {"as a person", [](auto& o) {
             set(o, "runAs", "user");
             set(o, "account", "2:" + kEpoch);
         }, "A tool runs as the system"},
        {"as a person without an account", [](auto& o) { set(o, "runAs", "user"); },
         "The run-as account does not fit the run"},
        {"arguments that break the tool's rules", text_of(R"({"pid":4,"startTime":"1","name":"x"})"),
         "The system processes cannot be ended"},
    };
    test::run_mutations(tool_offer("end_process", R"({"pid":100,"startTime":"133","name":"app.exe"})"), rows, verify);

    json::Object list = tool_offer("processes", "{}");
    list.erase("grantId");
    auto verified = verify(test::sign(json::Value(list)));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_TRUE(std::holds_alternative<ProcessesTool>(*verified->request));
}

TEST(CommandOffer, FrameRefusalsAtItsOwnLimit) {
    test::run_frame_refusals(offer(), kMaxCommandEnvelopeSize, verify);
}

TEST(CommandOffer, ArrayFormInDeclarationOrder) {
    const json::Object o = offer();
    json::Array values;
    for (const char* name : {"version", "purpose", "id", "tenantId", "clientId", "hostId", "hostKey", "kind", "tool",
                             "shell", "runAs", "text", "sha256", "timeout", "policyVersion", "expiresAt", "startBy",
                             "requestedBy", "technicianId", "grantId", "targetCount", "notice", "account"}) {
        const auto it = o.find(name);
        values.push_back(it == o.end() ? json::Value() : it->second);
    }
    auto verified = verify(test::sign(json::Value(values)));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->offer.account, "2:" + kEpoch);
    EXPECT_FALSE(verified->request);
}

TEST(CommandOffer, OpensWhatTheOpensslCommandSigned) {
    test::OpensslSigner signer;
    const std::string payload = json::to_text(json::Value(offer()));
    const std::string envelope =
        R"({"payload":")" + base64::encode(payload) + R"(","signature":")" + signer.sign(payload) + R"("})";
    auto verified = verify_command_offer(envelope, signer.spki, host(), policy(), kNow);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->offer.text, "Get-Service");
    EXPECT_EQ(test::outcome(verify_command_offer(envelope, test::issuer().issuer_key(), host(), policy(), kNow)),
              "signature error");
}

// A caller that read the issuer key once gets the same answers, the size limit first.
TEST(CommandOffer, UnderAKeyReadOnce) {
    const crypto::P256PublicKey& key = test::issuer().public_key();
    const std::string envelope = test::sign(json::Value(offer()));
    auto verified = verify_command_offer(envelope, key, host(), policy(), kNow);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->offer, verify(envelope)->offer);
    const std::string oversized = envelope + std::string(kMaxCommandEnvelopeSize + 1 - envelope.size(), ' ');
    EXPECT_EQ(test::outcome(verify_command_offer(oversized, key, host(), policy(), kNow)), "Signed envelope too large");
    EXPECT_EQ(test::outcome(verify_command_offer(envelope, test::other_issuer().public_key(), host(), policy(), kNow)),
              "signature error");
}

TEST(CommandOffer, ConsumedKeysAreExact) {
    const std::vector<ConsumedEntry> consumed = {{"job:abc", 1}, {"cmd:ABC", 2}, {"cmd:abcd", 3}};
    EXPECT_FALSE(is_consumed({}, "abc"));
    EXPECT_FALSE(is_consumed(consumed, "abc"));
    EXPECT_TRUE(is_consumed(consumed, "ABC"));
    EXPECT_TRUE(is_consumed(consumed, "abcd"));
}

}  // namespace
}  // namespace velmora::commands
