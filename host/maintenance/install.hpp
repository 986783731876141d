#pragma once
// The Maintenance service outside a swap: opening it for the Host service, its program copy
// in its own folder under Program Files, its registration and start, and its removal.

#include <filesystem>
#include <functional>

#include "host/installer/services.hpp"

namespace velmora::maintenance {

// The publisher check a program file must pass; tests trust their own maker.
using ProgramCheck = std::function<Status(const std::filesystem::path&)>;
// The built-in maker's publisher check.
Status verify_maker(const std::filesystem::path& program);

// Requires LocalSystem, then the registered Maintenance service of `names` once it is known
// to be this program's (command line and account): its definition, with which the caller
// queries, starts and stops it.
Result<installer::ServiceDefinition> open_maintenance_service(installer::ServiceControl& control,
                                                              const os::InstallNames& names);
// Copies the installed Host program of `names` over the Maintenance program, with its
// signature beside it, the source and the copy both checked with `check`. No account check:
// the callers make theirs.
Status install_maintenance_copy(const os::InstallNames& names, const ProgramCheck& check = verify_maker);
// Elevation, the copy, then the service registered from its definition and started unless it runs.
Status install_and_start_maintenance(installer::ServiceControl& control, const os::InstallNames& names,
                                     const ProgramCheck& check = verify_maker);
// Elevation, then the service stopped (and deleted with `remove`). With `remove` the copy goes
// too, tried 26 times while in use and otherwise marked with its folder for deletion at the
// next start; the folder goes once empty.
Status remove_maintenance_service(installer::ServiceControl& control, const os::InstallNames& names, bool remove);

}  // namespace velmora::maintenance
