#pragma once
// Small rules the daemon's handlers share: the signed Host policy of every
// heartbeat answer with the clock check and its message to the person at the
// PC, the names of the session permission bits, the pruning of a session's
// watcher set against the server's list, and which session events the Host
// keeps as its recent activity.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/policy.hpp"
#include "host/daemon/signed_checks.hpp"

namespace velmora::daemon {

// The policy may run at most this long past the Host's clock.
inline constexpr std::uint64_t kPolicyWindow = 90;
// The server signs a policy this long before its expiry.
inline constexpr std::uint64_t kPolicyLifetime = 60;

// "31 seconds", "1 second", "60 minutes", "2 hours", "2 days".
std::string clock_skew_amount(std::uint64_t seconds);
// The policy of `answer` (verify_host_policy) when now < expiresAt <= now + 90; otherwise the
// clock message, measuring this PC's clock against expiresAt - 60.
Result<security::Policy> check_host_policy(const IdentityFields& identity, const json::Value& answer, std::uint64_t now);

// The names of the set bits 0x01 to 0x40, in bit order; other bits have none.
std::vector<std::string_view> permission_name_list(std::uint32_t bits);
// Those names joined with ", ".
std::string permission_names(std::uint32_t bits);

// Removes from `watchers` every id that the answer's "sessions" list no longer carries as a
// text "id" of an object element, and returns the removed ids.
std::vector<std::string> prune_watchers(std::unordered_set<std::string>& watchers, const json::Value& sessions);

// Whether a session event belongs to the recent activity kept for the person at the PC.
bool is_reported_event(std::string_view name);

}  // namespace velmora::daemon
