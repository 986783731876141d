#pragma once
// The run-once support package commands of the front-end: check_pellwin_update,
// download_pellwin_update and install_host_from_pellwin, with the program's own releases,
// Downloads folder, temporary folder and elevation.

#include "desktop/commands/invoke.hpp"
#include "desktop/updates/packages.hpp"
#include "engine/core/blocking.hpp"
#include "engine/transport/environment.hpp"

namespace velmora::desktop {

// The built-in release origins and keys (and a development build's override), the running
// version, this process's launch mode, the user's Downloads and temporary folders, the system's
// publisher check and the elevated run of the setup program; tests replace what they need.
updates::PackageServices program_package_services(async::BlockingPool blocking, transport::Environment env = {});

void install_pellwin_update_commands(Dispatcher& dispatcher, const updates::PackageServices& services);

}  // namespace velmora::desktop
