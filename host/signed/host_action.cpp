#include "host/signed/host_action.hpp"

#include "engine/session/permissions.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::signed_requests {
namespace {

constexpr std::uint32_t kViewAndInput = session::kPermissionViewAndInput;

bool both_hold(const security::Grant& grant, const security::Policy& policy, std::uint32_t bits) {
    return (grant.permissions & bits) == bits && (policy.permissions & bits) == bits;
}

}  // namespace

Result<Action> verify_host_action(std::string_view envelope, std::string_view issuer_key,
                                  const security::Grant& active_grant, const security::Policy& policy,
                                  bool signin_screen, std::uint64_t now) {
    auto action = open_record<Action>(envelope, issuer_key);
    if (!action) return fail(std::move(action.error()));
    const Action& a = *action;
    const security::Grant& g = active_grant;

    const bool restart = a.kind == "restart";
    if (a.version != 1 || a.purpose != kHostActionPurpose || (!restart && a.kind != "sas")) {
        return fail("Unsupported Host action");
    }
    if (!is_request_id(a.id)) return fail("Invalid action ID");
    if (a.tenant_id != g.tenant_id || a.host_id != g.host_id || a.host_key != g.host_key ||
        a.session_id != g.session_id || a.policy_version != g.policy_version ||
        a.policy_version != policy.revision) {
        return fail("Host action differs from the active grant");
    }
    const bool full_permission =
        restart ? both_hold(g, policy, kViewAndInput | session::kPermissionRestart)
                : signin_screen && both_hold(g, policy, kViewAndInput | session::kPermissionSignInScreen);
    if (a.tenant_id != policy.tenant_id || a.host_id != policy.host_id || g.client_id != policy.client_id ||
        policy.stopped || policy.mode == "Off" ||
        (!full_permission && !both_hold(g, policy, kViewAndInput | session::kPermissionElevated))) {
        return fail("Host action exceeds the approved permissions");
    }
    if (!within_lifetime(now, a.expires_at, kMaxHostActionLifetime) || policy.expires_at <= now) {
        return fail("Host action or policy expired");
    }
    return action;
}

}  // namespace velmora::signed_requests
