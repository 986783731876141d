#pragma once
// The PC's services for management: the list with state, process and start
// type, and starting, stopping or restarting one unless that would end the
// technician's own session. The open, stop, start and wait routines are shared
// with the clean-up of the update cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/list.hpp"
#include "engine/manage/request.hpp"
#include "host/manage/processes.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::manage {

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;

// The clock the 30-second waits are read from; tests pass one that runs fast.
using ServiceClock = std::function<std::chrono::steady_clock::time_point()>;

// "stopped", "starting", ... or "unknown".
std::string_view service_state_name(std::uint32_t code);

Result<std::vector<json::Value>> collect_services(platform::ServiceManager& services);
Result<json::Value> service_list(platform::ServiceManager& services, ManageState& state, std::string_view key,
                                 std::uint32_t offset);

// {"state": the state after the action}.
Result<json::Value> control_service(platform::ServiceManager& services, std::string_view name, ServiceAction action,
                                    const GoAheadCheck& go_ahead, const ServiceClock& clock = {});

// A service the caller may start, stop and query; "No service with that name" otherwise.
struct ServiceHandle {
    platform::ServiceManager* services = nullptr;
    std::string name;
};
Result<ServiceHandle> open_service(platform::ServiceManager& services, std::string_view name);
Status stop_service(const ServiceHandle& service, const ServiceClock& clock = {});
Status start_service(const ServiceHandle& service, const ServiceClock& clock = {});
// The last state code seen within 30 seconds of waiting for `wanted`.
Result<std::uint32_t> wait_for_service_state(const ServiceHandle& service, std::uint32_t wanted,
                                             const ServiceClock& clock = {});

}  // namespace velmora::manage
