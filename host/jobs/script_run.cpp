#include "host/jobs/script_run.hpp"

#include "engine/commands/text_rules.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::jobs {
namespace {

constexpr std::uint32_t kMaxTimeout = 600;
constexpr std::uint64_t kMaxRunLifetime = 150;
constexpr std::uint64_t kMaxRunDelay = 30;
constexpr std::size_t kMaxRequesterChars = 120;

}  // namespace

Result<VerifiedRun> verify_script_run(std::string_view envelope, std::string_view script_text,
                                      const IdentityFields& identity, const security::Policy& policy,
                                      std::uint64_t now) {
    auto run = signed_requests::open_record<Offer>(envelope, identity.issuer);
    if (!run) return fail(std::move(run.error()));
    const Offer& r = *run;
    if (r.version != 1 || r.purpose != kScriptRunPurpose) return fail("Unsupported script run");
    if (!signed_requests::is_request_id(r.id)) return fail("Invalid script run ID");
    if (r.tenant_id != identity.tenant_id || r.client_id != identity.client_id || r.host_id != identity.host_id ||
        r.host_key != identity.public_key) {
        return fail("Script run is for another Host");
    }
    if (r.timeout == 0 || r.timeout > kMaxTimeout) return fail("Invalid script run timeout");
    if (!signed_requests::within_lifetime(now, r.expires_at, kMaxRunLifetime) ||
        (r.run_at > now && r.run_at - now > kMaxRunDelay)) {
        return fail("Script run expired or not yet due");
    }
    if (r.policy_version != policy.revision || r.tenant_id != policy.tenant_id || r.client_id != policy.client_id ||
        r.host_id != policy.host_id) {
        return fail("Script run differs from this Host's policy");
    }
    if (!commands::is_display_name(r.requested_by, kMaxRequesterChars)) return fail("Invalid script run");
    auto statement =
        commands::verify_library_script(r.script, identity.issuer, identity.tenant_id, r.shell, script_text);
    if (!statement) return fail(std::move(statement.error()));
    return VerifiedRun{std::move(*run), std::move(*statement)};
}

}  // namespace velmora::jobs
