#pragma once
// Where a management request runs on an installed Host, and the two
// dispatchers: the service's, which runs as LocalSystem and sees the machine,
// and the signed-in user's worker's, which sees what belongs to that user.

#include <cstdint>
#include <string>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/list.hpp"
#include "engine/manage/request.hpp"

namespace velmora::manage {

inline constexpr std::uint8_t kInService = 0;
inline constexpr std::uint8_t kInUserWorker = 1;
inline constexpr std::uint8_t kInBoth = 2;  // the service first, then the worker

std::uint8_t request_context(const Request& request);

// The service's entry: LocalSystem, then the request's checks, then its place.
Result<json::Value> dispatch_service_request(ManageState& state, const Request& request);
// The worker's entry: the checks, then refuses to run as LocalSystem.
Result<json::Value> dispatch_user_request(const Request& request);

// The SID of the user signed in to a Windows session (a logind session).
Result<std::string> session_user_sid(std::uint32_t session_id);

struct CleanupCounts {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    bool partial = false;
};
json::Value cleanup_run_result(const CleanupCounts& counts, CleanupTarget target);

}  // namespace velmora::manage
