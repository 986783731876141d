#pragma once
// Script runs: the server's signed order that this Host run a script of the
// organisation's library unattended. The run and the library's statement of
// the script are both signed by the issuer; the script text itself is trusted
// only through both.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/commands/library_script.hpp"
#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/policy.hpp"
#include "host/signed/identity_fields.hpp"

namespace velmora::jobs {

using signed_requests::IdentityFields;

inline constexpr std::string_view kScriptRunPurpose = "olvenar-script-job";

// The script run record.
struct Offer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string host_key;
    commands::Shell shell = commands::Shell::power_shell;
    std::string script;  // the envelope text of the library's ScriptStatement
    std::uint32_t timeout = 0;
    std::uint64_t policy_version = 0;
    std::uint64_t run_at = 0;
    std::uint64_t expires_at = 0;
    std::string requested_by;

    friend bool operator==(const Offer&, const Offer&) = default;
};

constexpr auto json_schema(std::type_identity<Offer>) {
    using json::field;
    return json::record<Offer>(
        "struct Offer", field("version", &Offer::version), field("purpose", &Offer::purpose),
        field("id", &Offer::id), field("tenantId", &Offer::tenant_id), field("clientId", &Offer::client_id),
        field("hostId", &Offer::host_id), field("hostKey", &Offer::host_key), field("shell", &Offer::shell),
        field("script", &Offer::script), field("timeout", &Offer::timeout),
        field("policyVersion", &Offer::policy_version), field("runAt", &Offer::run_at),
        field("expiresAt", &Offer::expires_at), field("requestedBy", &Offer::requested_by));
}

struct VerifiedRun {
    Offer offer;
    commands::ScriptStatement statement;
};

Result<VerifiedRun> verify_script_run(std::string_view envelope, std::string_view script_text,
                                      const IdentityFields& identity, const security::Policy& policy,
                                      std::uint64_t now);

}  // namespace velmora::jobs
