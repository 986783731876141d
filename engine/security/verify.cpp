#include "engine/security/verify.hpp"

#include <vector>

#include "engine/core/base64.hpp"

namespace velmora::security {
namespace {

using grants::saturating_add;

constexpr std::size_t kViewerKeySize = 32;

bool is_known_mode(const Policy& policy) { return policy.mode == kModeAskFirst || policy.mode == kModeUnattended; }

}  // namespace

Status verify_grant(grants::ReplayGuard& guard, const Grant& grant, const Policy& policy, std::uint64_t now) {
    if (grant.version != kProtocolVersion || policy.version != kProtocolVersion) {
        return fail("Unsupported protocol version");
    }
    if (grant.tenant_id != guard.tenant_id() || policy.tenant_id != guard.tenant_id()) return fail("Tenant mismatch");
    if (grant.host_id != guard.host_id() || policy.host_id != guard.host_id() || grant.host_key != guard.host_key()) {
        return fail("Host mismatch");
    }
    if (grant.client_id != guard.client_id() || policy.client_id != guard.client_id()) return fail("Client mismatch");
    // A watcher grant shares the record; it admits watching its session, never a session of its own.
    if (grant.observer_of) return fail("Invalid grant");

    const std::uint64_t lifetime = grant.expires_at > grant.issued_at ? grant.expires_at - grant.issued_at : 0;
    if (grant.issued_at > saturating_add(now, kClockAllowance) || grant.expires_at <= now ||
        lifetime > kMaxGrantLifetime) {
        return fail("Expired or invalid grant");
    }
    if (policy.expires_at <= now || policy.revision < guard.policy_floor() ||
        grant.policy_version != policy.revision) {
        return fail("Expired or rolled-back policy");
    }
    if (policy.stopped || !is_known_mode(policy)) return fail("Remote access disabled");
    if ((grant.permissions & session::kPermissionView) == 0 || (grant.permissions & ~policy.permissions) != 0 ||
        (grant.permissions & ~session::kAllPermissions) != 0) {
        return fail("Permissions exceed policy");
    }
    constexpr std::uint32_t kViewAndInput = session::kPermissionViewAndInput;
    if ((grant.permissions & session::kPermissionSignInScreen) != 0 &&
        (grant.permissions & kViewAndInput) != kViewAndInput) {
        return fail("Sign-in screen access requires View and Input permissions");
    }
    if (policy.mode == kModeAskFirst && !grant.consent_required) return fail("Consent is required");

    std::vector<std::uint8_t> viewer_key;
    if (auto decoded = base64::decode_into(grant.viewer_key, viewer_key); !decoded) {
        return fail(std::move(decoded.error()));
    }
    if (viewer_key.size() != kViewerKeySize) return fail("Invalid viewer key");

    return guard.admit(grant.session_id, grant.issued_at, grant.expires_at, policy.revision);
}

Status check_watcher_grant(const Grant& grant, const Policy& policy, std::uint64_t now) {
    // The installed Host's cap: a watcher grant is short-lived like any other,
    // and since it leaves no replay record, its lifetime is all that limits reuse.
    if (!grant.observer_of || grant.expires_at > saturating_add(now, kMaxWatcherGrantLifetime)) {
        return fail("Invalid watcher grant");
    }
    if (grant.tenant_id != policy.tenant_id || grant.host_id != policy.host_id || grant.client_id != policy.client_id) {
        return fail("Watcher grant is for a different PC");
    }
    if (policy.stopped || !is_known_mode(policy)) return fail("Remote access disabled");
    if (policy.expires_at <= now || grant.policy_version != policy.revision) {
        return fail("Watcher grant is for an earlier policy");
    }
    if (policy.mode == kModeAskFirst && !grant.consent_required) return fail("Consent is required");
    return {};
}

bool reuses_consent(const Grant& grant, const std::optional<PriorConsent>& prior, std::uint64_t now) {
    if (!prior || !grant.resume_of || *grant.resume_of != prior->session_id) return false;
    if (grant.session_id == prior->session_id) return false;
    if (now < prior->consent_time || now - prior->consent_time > kConsentReuseWindow) return false;
    if (grant.technician_id != prior->technician_id || grant.viewer_key != prior->viewer_key) return false;
    return (grant.permissions & ~prior->permissions) == 0;
}

}  // namespace velmora::security
