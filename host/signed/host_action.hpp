#pragma once
// Host actions: a technician's signed request, during a running session, to
// restart the PC or send Ctrl+Alt+Delete. Verifying holds the action against
// the running session's grant and the current policy; it carries out nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"

namespace velmora::signed_requests {

inline constexpr std::string_view kHostActionPurpose = "olvenar-host-action";
inline constexpr std::uint64_t kMaxHostActionLifetime = 75;

struct Action {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string host_id;
    std::string host_key;
    std::string session_id;
    std::string kind;  // "restart" or "sas"
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;
    std::optional<std::string> requested_by;

    friend bool operator==(const Action&, const Action&) = default;
};

constexpr auto json_schema(std::type_identity<Action>) {
    using json::field;
    using A = Action;
    return json::record<A>("struct Action", field("version", &A::version), field("purpose", &A::purpose),
                           field("id", &A::id), field("tenantId", &A::tenant_id), field("hostId", &A::host_id),
                           field("hostKey", &A::host_key), field("sessionId", &A::session_id),
                           field("kind", &A::kind), field("policyVersion", &A::policy_version),
                           field("expiresAt", &A::expires_at),
                           field("requestedBy", &A::requested_by, json::kDefault));
}

// `signin_screen`: the running session shows the Windows sign-in screen (its
// target's epoch is the sign-in-screen epoch of its Windows session).
Result<Action> verify_host_action(std::string_view envelope, std::string_view issuer_key,
                                  const security::Grant& active_grant, const security::Policy& policy,
                                  bool signin_screen, std::uint64_t now);

}  // namespace velmora::signed_requests
