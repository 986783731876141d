#pragma once
// Command offers: the server's signed request that an installed Host run one
// administrative command or built-in tool. Verifying checks the signature,
// this Host, its policy, the clock and every field; it runs nothing and keeps
// nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/commands/tool_arguments.hpp"
#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/policy.hpp"

namespace velmora::crypto {
class P256PublicKey;
}

namespace velmora::commands {

// A command offer's envelope may hold a command text of 16 KiB with room to spare.
inline constexpr std::size_t kMaxCommandEnvelopeSize = 196608;
inline constexpr std::string_view kCommandPurpose = "olvenar-command";

enum class CommandKind : std::uint8_t { command, tool };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<CommandKind>) {
    return {"command", "tool"};
}

enum class RunAs : std::uint8_t { system, user };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<RunAs>) { return {"system", "user"}; }

struct CommandOffer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string host_key;
    CommandKind kind = CommandKind::command;
    std::optional<CommandTool> tool;
    CommandShell shell = CommandShell::powershell;
    RunAs run_as = RunAs::system;
    std::string text;
    std::string sha256;
    std::uint32_t timeout = 0;
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;
    std::uint64_t start_by = 0;
    std::string requested_by;
    std::string technician_id;
    std::optional<std::string> grant_id;
    std::uint32_t target_count = 0;
    bool notice = false;
    std::optional<std::string> account;

    friend bool operator==(const CommandOffer&, const CommandOffer&) = default;
};

constexpr auto json_schema(std::type_identity<CommandOffer>) {
    using json::field;
    using json::kDefault;
    using C = CommandOffer;
    return json::record<C>(
        "struct CommandOffer", field("version", &C::version), field("purpose", &C::purpose), field("id", &C::id),
        field("tenantId", &C::tenant_id), field("clientId", &C::client_id), field("hostId", &C::host_id),
        field("hostKey", &C::host_key), field("kind", &C::kind), field("tool", &C::tool, kDefault),
        field("shell", &C::shell), field("runAs", &C::run_as), field("text", &C::text), field("sha256", &C::sha256),
        field("timeout", &C::timeout), field("policyVersion", &C::policy_version),
        field("expiresAt", &C::expires_at), field("startBy", &C::start_by), field("requestedBy", &C::requested_by),
        field("technicianId", &C::technician_id), field("grantId", &C::grant_id, kDefault),
        field("targetCount", &C::target_count), field("notice", &C::notice), field("account", &C::account, kDefault));
}

// The four texts of this Host that an offer must name.
struct HostBinding {
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string host_key;  // the Host's own public key text
};

struct VerifiedCommand {
    CommandOffer offer;
    std::optional<ToolRequest> request;  // none for a command
};

// One consumed request key of the Host identity record and when it was consumed.
struct ConsumedEntry {
    std::string key;
    std::uint64_t at = 0;
};

Result<VerifiedCommand> verify_command_offer(std::string_view envelope, std::string_view issuer_key,
                                             const HostBinding& host, const security::Policy& policy,
                                             std::uint64_t now);
// The same under a key the caller read once.
Result<VerifiedCommand> verify_command_offer(std::string_view envelope, const crypto::P256PublicKey& issuer_key,
                                             const HostBinding& host, const security::Policy& policy,
                                             std::uint64_t now);

// True when "cmd:" + id is among the consumed keys (exact bytes).
bool is_consumed(std::span<const ConsumedEntry> consumed, std::string_view offer_id);

}  // namespace velmora::commands
