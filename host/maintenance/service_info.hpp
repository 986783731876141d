#pragma once
// The Maintenance service's definition.

#include "host/installer/services.hpp"

namespace velmora::maintenance {

inline constexpr std::string_view kMaintenanceDisplayName = "Velmora Host Maintenance";

// The Maintenance program under Program Files, run with `--maintenance-service`.
Result<installer::ServiceDefinition> maintenance_service_info(const os::InstallNames& names);

}  // namespace velmora::maintenance
