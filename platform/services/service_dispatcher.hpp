#pragma once
// The side of a service's own process: the dispatcher that connects it to its service
// manager, the registration of its control handler and its status reports.
//
// Under systemd the reports go through sd_notify (READY, STOPPING with EXTEND_TIMEOUT_USEC,
// the exit status for Stopped) and SIGTERM is the stop control. Under the supervising test
// backend (supervisor.hpp) reports and controls, interrogate and the unhandled ones included,
// travel over the socket that backend hands its children.

#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::platform {

// The variable through which the supervising backend hands its socket to a child.
inline constexpr const char* kSupervisorVariable = "VELMORA_SERVICE_SUPERVISOR";

class ServiceStatusReporter {
public:
    virtual ~ServiceStatusReporter() = default;
    // Running, accepting stop and shutdown.
    virtual Status report_running() = 0;
    // Stop pending at `check_point`, promising 15 seconds more.
    virtual Status report_stop_pending(std::uint32_t check_point) = 0;
    virtual Status report_stopped(std::uint32_t exit_code) = 0;
};

// Answers a control code (stop, shutdown, interrogate, …) with a Windows result code.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceConnection {
public:
    virtual ~ServiceConnection() = default;
    // The handler runs on the dispatcher's thread and must only signal. Fails with 1060 when
    // this process was not started as the service `name`.
    virtual Result<ServiceStatusReporter*> register_handler(std::string_view name, ControlHandler handler) = 0;
};

// Runs `service_main` on a thread of its own and delivers controls on the calling thread
// until it returns; then answers the exit status the process should end with: 0 after a
// Stopped report with exit code 0, else 1 (a service manager that restarts on failure must see
// one). Fails with 1063 when neither systemd nor the supervisor started this process, and
// with 87 naming "service name" for a name holding a NUL.
Result<int> run_service_dispatcher(std::string_view name, std::function<void(ServiceConnection&)> service_main);

}  // namespace velmora::platform
