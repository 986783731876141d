#include "engine/commands/command_offer.hpp"

#include <algorithm>

#include "engine/commands/run_as_account.hpp"
#include "engine/commands/text_rules.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/security/envelope.hpp"

namespace velmora::commands {
namespace {

constexpr std::uint32_t kMinTimeout = 10;
constexpr std::uint32_t kMaxTimeout = 600;
constexpr std::uint64_t kMaxOfferLifetime = 150;
constexpr std::uint64_t kMaxStartDelay = 630;
constexpr std::size_t kMaxRequesterChars = 300;
constexpr std::size_t kMaxTechnicianIdBytes = 128;
constexpr std::size_t kMaxTextBytes = 16384;
// Command Prompt's own limit on one command line, in UTF-16 code units.
constexpr std::size_t kMaxCmdUnits = 8000;

// A UUID in its canonical lower-case text form.
bool is_canonical_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) units += utf8::next(text, at) >= 0x10000 ? 2 : 1;
    return units;
}

bool changes_something(const std::optional<ToolRequest>& request) {
    return !request || std::holds_alternative<EndProcessTool>(*request) ||
           std::holds_alternative<ServiceTool>(*request) || std::holds_alternative<FixStepsTool>(*request);
}

Result<VerifiedCommand> check_offer(std::span<const std::uint8_t> payload, const HostBinding& host,
                                    const security::Policy& policy, std::uint64_t now) {
    auto read = security::read_payload<CommandOffer>(payload);
    if (!read) return fail(std::move(read.error()));
    VerifiedCommand out{std::move(*read), std::nullopt};
    const CommandOffer& o = out.offer;

    if (o.version != 1 || o.purpose != kCommandPurpose) return fail("Unsupported command");
    if (!is_canonical_uuid(o.id)) return fail("Invalid command ID");
    if (o.tenant_id != host.tenant_id || o.client_id != host.client_id || o.host_id != host.host_id ||
        o.host_key != host.host_key) {
        return fail("Command is for another Host");
    }
    if (o.timeout < kMinTimeout || o.timeout > kMaxTimeout) return fail("Invalid command timeout");
    // Subtracting keeps the window right for any `now`, where now + limit could wrap.
    if (o.expires_at <= now || o.expires_at - now > kMaxOfferLifetime ||
        (o.start_by > now && o.start_by - now > kMaxStartDelay) || o.expires_at > o.start_by) {
        return fail("Command expired, or its start-by time has passed");
    }
    if (o.policy_version != policy.revision || o.tenant_id != policy.tenant_id ||
        o.client_id != policy.client_id || o.host_id != policy.host_id) {
        return fail("Command differs from this Host's policy");
    }
    if (!is_display_name(o.requested_by, kMaxRequesterChars)) return fail("Invalid command");
    if (o.technician_id.empty() || o.technician_id.size() > kMaxTechnicianIdBytes) return fail("Invalid command");
    if (o.text.empty() || o.text.size() > kMaxTextBytes) return fail("Invalid command text");
    if (hex::encode(crypto::sha256(o.text)) != o.sha256) return fail("The command's text does not match its SHA-256");
    if (o.text.find('\0') != std::string::npos) return fail("Invalid command text");

    if (o.kind == CommandKind::tool) {
        if (!o.tool) return fail("Invalid command kind");
        auto request = parse_tool_arguments(*o.tool, o.text);
        if (!request) return fail(std::move(request.error()));
        out.request = std::move(*request);
    } else {
        if (o.shell == CommandShell::cmd) {
            if (o.text.find_first_of("\r\n") != std::string::npos) return fail("A Command Prompt command is one line");
            if (utf16_units(o.text) > kMaxCmdUnits) return fail("Command Prompt takes at most 8,000 characters");
        }
        if (o.tool) return fail("Invalid command kind");
    }

    if (changes_something(out.request) && (!o.grant_id || is_blank(*o.grant_id))) {
        return fail("The command carries no step-up grant");
    }

    if (o.account) {
        if (o.run_as != RunAs::user) return fail("The run-as account does not fit the run");
        if (o.kind != CommandKind::command) return fail("A tool runs as the system");
        const AccountForm form = o.shell == CommandShell::zsh ? AccountForm::numeric : AccountForm::session;
        if (auto account = parse_account(form, *o.account); !account) return fail(std::move(account.error()));
    } else if (o.run_as == RunAs::user) {
        return fail("The run-as account does not fit the run");
    }
    return out;
}

}  // namespace

Result<VerifiedCommand> verify_command_offer(std::string_view envelope, std::string_view issuer_key,
                                             const HostBinding& host, const security::Policy& policy,
                                             std::uint64_t now) {
    auto payload = security::open_envelope(envelope, issuer_key, kMaxCommandEnvelopeSize);
    if (!payload) return fail(std::move(payload.error()));
    return check_offer(*payload, host, policy, now);
}

Result<VerifiedCommand> verify_command_offer(std::string_view envelope, const crypto::P256PublicKey& issuer_key,
                                             const HostBinding& host, const security::Policy& policy,
                                             std::uint64_t now) {
    auto payload = security::open_envelope(envelope, issuer_key, kMaxCommandEnvelopeSize);
    if (!payload) return fail(std::move(payload.error()));
    return check_offer(*payload, host, policy, now);
}

bool is_consumed(std::span<const ConsumedEntry> consumed, std::string_view offer_id) {
    return std::any_of(consumed.begin(), consumed.end(), [&](const ConsumedEntry& e) {
        return e.key.size() == 4 + offer_id.size() && e.key.starts_with("cmd:") && e.key.ends_with(offer_id);
    });
}

}  // namespace velmora::commands
