#pragma once
// Restarting or powering off the PC after a grace period: logind's
// ScheduleShutdown, with the notice as logind's wall message.

#include <chrono>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

struct ShutdownRequest {
    bool restart = true;  // false: power off
    std::chrono::seconds grace{0};
    std::string message;
    friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};

class Shutdown {
public:
    virtual ~Shutdown() = default;
    virtual Status initiate(const ShutdownRequest& request) = 0;
};

class LogindShutdown final : public Shutdown {
public:
    // `system_bus_address` (a D-Bus address) is for tests; empty means the system bus.
    explicit LogindShutdown(std::string system_bus_address = {}) : address_(std::move(system_bus_address)) {}
    // Fails with logind's error (errno and D-Bus message).
    Status initiate(const ShutdownRequest& request) override;
    // Whether this caller may restart the PC at all (the shutdown privilege of Windows):
    // logind's CanReboot "yes", or "challenge" (polkit asks, and the schedule then carries its
    // verdict); not for "no" and "na"; an error when logind cannot be asked.
    Result<bool> may_restart();

private:
    std::string address_;
};

// Asks `shutdown` to restart (or power off) once `grace` has passed, telling the users `message`.
Status initiate_shutdown(Shutdown& shutdown, bool restart, std::chrono::seconds grace, std::string_view message);

}  // namespace velmora::os
