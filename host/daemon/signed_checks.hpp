#pragma once
// The daemon's checks of the signed statements about its own standing: the
// Host policy in a server answer, and the grant of a colleague who wants to
// watch the running session.

#include <string_view>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"
#include "host/signed/identity_fields.hpp"

namespace velmora::daemon {

using signed_requests::IdentityFields;

// The policy in the answer's string member "policy", signed by the Host's
// issuer, naming this Host and no older than the newest revision it accepted.
// Its lifetime, mode and stop flag are the caller's to judge.
Result<security::Policy> verify_host_policy(const IdentityFields& identity, const json::Value& answer);

// A watcher grant for the running session: view only, this Host, the current
// policy, short-lived. Reads the time from `clock`.
Result<security::Grant> verify_watcher_grant(std::string_view envelope, const IdentityFields& identity,
                                             std::string_view session_id, const security::Policy& policy,
                                             const Clock& clock = system_clock());

}  // namespace velmora::daemon
