#pragma once
// Whether an opened grant may start a session on this Host, given the Host's
// identity and replay state (the guard) and the signed policy in force; the
// policy rules for a watcher grant; and the reuse of consent for a session
// that continues a dropped one. Times are Unix seconds from the caller.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/grants/replay_guard.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"

namespace velmora::security {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint64_t kClockAllowance = 30;
inline constexpr std::uint64_t kMaxGrantLifetime = 180;
// A watcher grant may claim at most this much lifetime from now.
inline constexpr std::uint64_t kMaxWatcherGrantLifetime = 210;
inline constexpr std::uint64_t kConsentReuseWindow = 600;

// The consent given for the last session on this Host.
struct PriorConsent {
    std::string session_id;
    std::string technician_id;
    std::string viewer_key;
    std::uint64_t consent_time = 0;
    std::uint32_t permissions = 0;
};

// Runs every check in order and, when all pass, admits the grant into the
// guard. The error carries the message of the first failing check. A refusal
// leaves the guard unchanged, except "Too many sessions at once…", which keeps
// the raised watermark and the forgotten grants.
Status verify_grant(grants::ReplayGuard& guard, const Grant& grant, const Policy& policy, std::uint64_t now);

// The rules for a watcher grant that the caller has already matched to this
// Host, the running session and View only: its lifetime from now is at most
// 210 seconds ("Invalid watcher grant"), then the policy rules. Touches no
// replay state.
Status check_watcher_grant(const Grant& grant, const Policy& policy, std::uint64_t now);

// True when the grant continues `prior`'s session within 600 seconds of its
// consent, for the same technician and Viewer key, with no permission that
// was not consented to.
bool reuses_consent(const Grant& grant, const std::optional<PriorConsent>& prior, std::uint64_t now);

}  // namespace velmora::security
