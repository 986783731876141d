#pragma once
// The setup forms of the service program: `--prepare-install`, `--install-service`,
// `--stop-service` and `--remove-service`.

#include <filesystem>

#include "host/relocation/steps.hpp"

namespace velmora::installer {

inline constexpr std::string_view kNotInstalledExecutable = "Service configuration must run from its installed executable";

struct SetupRun {
    relocation::Machine& machine;  // the services, registry, log, safe-mode system and sealing keys
    std::filesystem::path program;  // none: the running program
    const os::InstallNames& names = os::install_names();
};

// The running program must be the definition's, compared by canonical path.
Status check_installed_executable(const ServiceDefinition& definition, const std::filesystem::path& program = {});
// Elevation, the protected setup folder, then the installation folder made (or only checked).
Status prepare_install(const std::filesystem::path& program = {}, const os::InstallNames& names = os::install_names());
// Registers or updates the Host service and starts it, then the Maintenance service.
Status install_service(SetupRun& setup);
// Stops both services; with `remove` also deletes them and cleans the installation up.
Status remove_service(SetupRun& setup, bool remove);

}  // namespace velmora::installer
