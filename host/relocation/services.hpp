#pragma once
// The service operations of a move between the former names and the current ones: a lookup
// that never takes a service going away, or one registered for another program, for the
// Host; stop and start with waits; and the proof that a started Host is healthy.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/installer/services.hpp"
#include "host/state/update_records.hpp"

namespace velmora::relocation {

enum class Which { host, maintenance };

// Whether the service is registered: not when it does not exist, is marked for deletion or
// carries the deletion flag.
Result<bool> open_service(installer::ServiceControl& control, std::string_view name);
// The same for the Host or Maintenance service of `names`, which must run this installation's
// program: "The service {} runs another program" otherwise.
Result<bool> open_checked_service(installer::ServiceControl& control, const os::InstallNames& names, Which which);
// The Host service of `names`, checked as above.
Result<bool> open_named_host(installer::ServiceControl& control, const os::InstallNames& names);
// True when this program's own Maintenance service is not registered; false when it is or the
// question fails.
bool own_maintenance_missing(installer::ServiceControl& control);
// Stops the service and waits up to `seconds` for it: "A Host service did not stop".
Status stop_and_wait(installer::ServiceControl& control, std::string_view name, int seconds);
// Starts the service unless it runs.
Status ensure_started(installer::ServiceControl& control, std::string_view name);

struct HealthExpectation {
    std::string version;
    std::optional<std::string> hold;
};
// The Host's health record; none when it cannot be read.
using HealthReader = std::function<std::optional<update::Health>()>;
// The record as this process may read it: in service mode as root, in installer mode otherwise.
HealthReader host_health_reader();

// Waits up to 120 s for 20 s of health of the service `name` with one process: running, and a
// fresh record of that process (the expected version and hold, when given). `other`, when
// given, must stay stopped meanwhile.
Status wait_until_healthy(installer::ServiceControl& control, std::string_view name,
                          const std::optional<HealthExpectation>& expected, std::optional<std::string_view> other,
                          const HealthReader& read_health);

// The current time as decimal nanoseconds since 1970.
Result<std::string> unix_nanos_text(const Clock& clock = system_clock());

}  // namespace velmora::relocation
