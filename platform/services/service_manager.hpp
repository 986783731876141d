#pragma once
// The service manager the Host's services are registered with, behind one narrow interface:
// systemd units over D-Bus on a real machine (systemd_manager.hpp), and a supervisor that
// starts and watches real child processes in tests (supervisor.hpp). Failures carry the
// Windows service error codes below, so that callers recognise the same cases on both.

#include <array>
#include <optional>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::platform {

inline constexpr int kErrorServiceRequestTimeout = 1053;
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceCannotAcceptControl = 1061;
inline constexpr int kErrorServiceNotActive = 1062;
inline constexpr int kErrorServiceControllerConnect = 1063;
inline constexpr int kErrorServiceMarkedForDelete = 1072;
inline constexpr int kErrorServiceExists = 1073;
inline constexpr int kErrorNotSafebootService = 1084;
inline constexpr int kErrorInvalidParameter = 87;

// The seven states a service reports, with their Windows values.
enum class ServiceState : std::uint32_t {
    stopped = 1,
    start_pending = 2,
    stop_pending = 3,
    running = 4,
    continue_pending = 5,
    pause_pending = 6,
    paused = 7,
};

enum class StartType : std::uint32_t { automatic = 2, manual = 3, disabled = 4 };

// Service controls, with their Windows values.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;
inline constexpr std::uint32_t kControlPreshutdown = 15;

struct ServiceConfig {
    std::string display_name;
    // The program path and its arguments, each in double quotes when it holds a blank, a tab,
    // a line end or a double quote (process::quote_argument).
    std::string command_line;
    std::string account = "LocalSystem";
    StartType start_type = StartType::automatic;
    friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct FailureActions {
    std::uint32_t reset_seconds = 0;
    std::array<std::uint32_t, 3> restart_delays_ms{};
    friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

struct ServiceStatus {
    ServiceState state = ServiceState::stopped;
    std::uint32_t process_id = 0;  // 0 unless it runs
};

// One service of the PC as the management lists show it, the Host's own or any other.
struct ServiceEntry {
    std::string name;
    std::string display_name;
    std::optional<ServiceState> state;  // none: a state the seven do not name
    std::uint32_t process_id = 0;
    std::optional<StartType> start_type;  // none: not known
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // 1060 when no service has this name, 1072 when it is going away (its definition removed
    // while it still runs).
    virtual Result<ServiceConfig> query_config(std::string_view name) = 0;
    virtual Result<ServiceStatus> query_status(std::string_view name) = 0;
    // Whether the service is flagged for deletion although it still opens (Windows keeps that
    // flag in the service's registry key).
    virtual bool delete_flag(std::string_view name) = 0;
    virtual Result<std::string> query_description(std::string_view name) = 0;
    virtual Result<FailureActions> query_failure_actions(std::string_view name) = 0;

    // 1073 when a service of this name exists.
    virtual Status create(std::string_view name, const ServiceConfig& config) = 0;
    virtual Status change_config(std::string_view name, const ServiceConfig& config) = 0;
    virtual Status set_description(std::string_view name, std::string_view description) = 0;
    // The actions apply to a process that ends with an error code as well as to a crash.
    virtual Status set_failure_actions(std::string_view name, const FailureActions& actions) = 0;
    // 1056 when it runs already.
    virtual Status start(std::string_view name) = 0;
    // Sends the stop control: 1062 when the service is stopped, 1061 while it starts or stops.
    virtual Status stop(std::string_view name) = 0;
    virtual Status remove(std::string_view name) = 0;

    // Every service of the PC, in the order the manager lists them.
    virtual Result<std::vector<ServiceEntry>> list_services() = 0;
    // Any service of the PC by name, not only those the Host registered: 1060 when none has it.
    virtual Result<ServiceEntry> query_service(std::string_view name) = 0;

    // Whether the process `pid` (as `query_status` names it) has ended within `limit`; a
    // process that cannot be found has ended.
    virtual bool process_ended_within(std::uint32_t pid, std::chrono::milliseconds limit) = 0;
};

// A failure of a service call with its Windows error code.
Error service_error(std::string message, int code);

// Starts the service where what is wanted is that it runs: one that runs already (it may have
// come up between the caller's look at it and this start) counts as started.
Status start_unless_running(ServiceManager& services, std::string_view name);

}  // namespace velmora::platform

namespace velmora::os {

// The process of the running installed Host service (this program's names): "Host service is
// not running" while it is not running or names no process.
Result<std::uint32_t> service_process_id(platform::ServiceManager& services);

}  // namespace velmora::os
