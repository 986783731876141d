#include "host/maintenance/service_info.hpp"

namespace velmora::maintenance {

Result<installer::ServiceDefinition> maintenance_service_info(const os::InstallNames& names) {
    auto folder = os::program_files_path(names.maintenance_folder);
    if (!folder) return fail(folder.error());
    installer::ServiceDefinition d;
    d.service_name = names.maintenance_service;
    d.display_name = kMaintenanceDisplayName;
    d.program_path = *folder / names.maintenance_program;
    d.arguments = {"--maintenance-service"};
    return d;
}

}  // namespace velmora::maintenance
