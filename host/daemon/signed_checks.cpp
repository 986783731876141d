#include "host/daemon/signed_checks.hpp"

#include "engine/security/envelope.hpp"
#include "engine/security/verify.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/permissions.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::daemon {
namespace {

// The highest bit a watcher could take over the session's life.
constexpr std::uint32_t kControlLimit = 512;

}  // namespace

Result<security::Policy> verify_host_policy(const IdentityFields& identity, const json::Value& answer) {
    const json::Value* member = answer.find("policy");
    if (member == nullptr || !member->is_string()) return fail("Missing Host policy");
    auto policy = security::open_signed_policy(*member->as_string(), identity.issuer);
    if (!policy) return fail(std::move(policy.error()));
    if (policy->tenant_id != identity.tenant_id || policy->host_id != identity.host_id ||
        policy->client_id != identity.client_id || policy->revision < identity.revision) {
        return fail("Invalid or stale Host policy");
    }
    return policy;
}

Result<security::Grant> verify_watcher_grant(std::string_view envelope, const IdentityFields& identity,
                                             std::string_view session_id, const security::Policy& policy,
                                             const Clock& clock) {
    auto grant = security::open_signed_grant(envelope, identity.issuer);
    if (!grant) return fail(std::move(grant.error()));
    const std::uint64_t now = session::unix_now(clock);
    if (auto checked = security::check_watcher_grant(*grant, policy, now); !checked) {
        return fail(std::move(checked.error()));
    }
    const security::Grant& g = *grant;
    if (g.tenant_id != identity.tenant_id || g.host_id != identity.host_id || g.host_key != identity.public_key ||
        g.client_id != identity.client_id || !g.observer_of || *g.observer_of != session_id ||
        g.permissions != session::kPermissionView || g.control >= kControlLimit ||
        !signed_requests::within_lifetime(now, g.expires_at, security::kMaxWatcherGrantLifetime)) {
        return fail("Invalid watcher grant");
    }
    return grant;
}

}  // namespace velmora::daemon
