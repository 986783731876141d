#pragma once
// The session grant the server signs for one Viewer-to-Host session, and the
// Windows session a grant may be bound to. The system only reads grants, from
// the payload of an envelope whose signature has verified; the reader checks
// no values (what a value permits is decided by `verify_grant`).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::security {

// A Windows session and the sign-in that was current in it.
struct WindowsTarget {
    std::uint32_t id = 0;
    // 64 lower-case hexadecimal digits (see sign_in_epoch).
    std::string epoch;

    friend bool operator==(const WindowsTarget&, const WindowsTarget&) = default;
};

constexpr auto json_schema(std::type_identity<WindowsTarget>) {
    return json::record<WindowsTarget>("struct WindowsTarget", json::field("id", &WindowsTarget::id),
                                       json::field("epoch", &WindowsTarget::epoch));
}

// The epoch of a session with a signed-in user: the SHA-256, as lower-case
// hex, of "<SID>:<logon id high, signed>:<logon id low, unsigned>".
std::string sign_in_epoch(std::string_view sid, std::int32_t logon_id_high, std::uint32_t logon_id_low);
// The epoch of a session that shows the sign-in screen: the SHA-256 of
// "windows-signin:" and the session id in decimal.
std::string sign_in_screen_epoch(std::uint32_t session_id);

struct Grant {
    std::optional<WindowsTarget> windows_target;
    std::uint32_t version = 0;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string session_id;
    std::string technician_id;
    std::string technician_name;
    std::string viewer_key;
    std::string host_key;
    std::uint32_t permissions = 0;
    bool consent_required = false;
    bool code_consent = false;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    std::uint64_t policy_version = 0;
    std::string reason;
    std::optional<std::string> organisation;
    std::optional<std::string> observer_of;
    std::optional<std::string> handoff_of;
    std::optional<std::string> handed_over_by;
    std::optional<std::string> resume_of;
    bool direct = false;
    bool recording_required = false;
    std::uint32_t control = 0;
    bool password_consent = false;
    std::optional<std::string> password_seal;

    friend bool operator==(const Grant&, const Grant&) = default;
};

// Declaration order is the order of the array form.
constexpr auto json_schema(std::type_identity<Grant>) {
    using json::field;
    using json::kDefault;
    return json::record<Grant>(
        "struct Grant", field("windowsTarget", &Grant::windows_target, kDefault),
        field("version", &Grant::version), field("tenantId", &Grant::tenant_id),
        field("clientId", &Grant::client_id), field("hostId", &Grant::host_id),
        field("sessionId", &Grant::session_id), field("technicianId", &Grant::technician_id),
        field("technicianName", &Grant::technician_name), field("viewerKey", &Grant::viewer_key),
        field("hostKey", &Grant::host_key), field("permissions", &Grant::permissions),
        field("consentRequired", &Grant::consent_required), field("codeConsent", &Grant::code_consent, kDefault),
        field("issuedAt", &Grant::issued_at), field("expiresAt", &Grant::expires_at),
        field("policyVersion", &Grant::policy_version), field("reason", &Grant::reason),
        field("organisation", &Grant::organisation, kDefault), field("observerOf", &Grant::observer_of, kDefault),
        field("handoffOf", &Grant::handoff_of, kDefault), field("handedOverBy", &Grant::handed_over_by, kDefault),
        field("resumeOf", &Grant::resume_of, kDefault), field("direct", &Grant::direct, kDefault),
        field("recordingRequired", &Grant::recording_required, kDefault),
        field("control", &Grant::control, kDefault), field("passwordConsent", &Grant::password_consent, kDefault),
        field("passwordSeal", &Grant::password_seal, kDefault));
}

// Reads a whole payload (white space around the record allowed) as a grant.
// Fails with the JSON reader's message and the place where reading stopped.
Result<Grant> parse_grant(std::string_view payload);
inline Result<Grant> parse_grant(std::span<const std::uint8_t> payload) {
    return parse_grant(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// The value of a `windowsTarget` member at the parser's reading point: none
// for null, else the object or two-element array form.
bool deserialize_windows_target(json::Parser& parser, std::optional<WindowsTarget>& out);

}  // namespace velmora::security
