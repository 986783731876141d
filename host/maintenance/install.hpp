#pragma once
// The Maintenance service as the Host installer sets it up and takes it down: its program copy
// in its own folder under Program Files and its service definition.

#include <filesystem>

#include "host/installer/services.hpp"

namespace velmora::maintenance {

// Creates the Maintenance folder of `names` and puts a copy of `program` (none: the running
// program) there as the Maintenance program, replacing an older copy in one rename.
Status install_maintenance_copy(const os::InstallNames& names, const std::filesystem::path& program = {});
// Elevation, the copy, then the definition configured and started unless it runs.
Status install_maintenance_service(installer::ServiceControl& control, const os::InstallNames& names,
                                   const std::filesystem::path& program = {});
// Elevation, then the service stopped (and deleted with `remove`); when deleting, the program
// copy goes too, retried while in use and otherwise listed with its folder for deletion at
// restart.
Status remove_maintenance_service(installer::ServiceControl& control, const os::InstallNames& names, bool remove);

}  // namespace velmora::maintenance
