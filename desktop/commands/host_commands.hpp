#pragma once
// The commands of the in-process Host: start_pellwin, enroll_host, resume_host, stop_host.

#include "desktop/commands/invoke.hpp"
#include "desktop/pellwin/in_process_host.hpp"

namespace velmora::desktop {

void install_host_commands(Dispatcher& dispatcher, pellwin::HostServices& services);

}  // namespace velmora::desktop
