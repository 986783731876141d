#pragma once
// A scheduled power job the server signs (restart, shut down, or install
// Windows updates then restart): its verification, the texts shown to the
// people at the PC and written to the event log, and the report body of
// each stage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/policy.hpp"
#include "host/power_jobs/offer.hpp"
#include "host/signed/identity_fields.hpp"

namespace velmora::power_jobs {

inline constexpr std::string_view kJobPurpose = "olvenar-power-job";
inline constexpr std::uint64_t kMaxJobLifetime = 150;
inline constexpr std::size_t kMaxRequester = 120;

// The checks in order, the first failing one giving its text; `identity.issuer` is the key the
// job must be signed with. Pure.
Result<Offer> verify_scheduled_job(std::string_view envelope, const signed_requests::IdentityFields& identity,
                                   const security::Policy& policy, std::uint64_t now);

// "Scheduled restart, requested by NAME; job ID" and its kin.
std::string job_title(const Offer& job);
// The ten-minute notice with its one question.
std::string job_notice(const Offer& job);
std::string postponed_notice(const Offer& job);
// Shown when Windows is asked to act, a minute ahead.
std::string final_notice(std::string_view kind);

// {"state", "detail" (null when none), "installed", "failed"}.
json::Value job_report(std::string_view state, const std::optional<std::string>& detail,
                       const std::vector<std::string>& installed, const std::vector<std::string>& failed);

// False only for an object whose "recorded" is true and whose "stop" is false.
bool should_stop(const Result<json::Value>& answer);

// "host=ID event=host.power_job TITLE" to the event log; the writer's error is returned.
Status write_audit_event(audit::EventLog& log, std::string_view host_id, std::string_view title);

}  // namespace velmora::power_jobs
