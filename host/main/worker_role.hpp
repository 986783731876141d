#pragma once
// The helper roles of the service's program over this machine's facilities
// (logind, the X display of the user's session, the installed service as
// systemd knows it): "--worker" and "--embedded-worker", the desktop worker,
// and "--command-runner", the command runner.

#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::main {

Status run_worker_role(std::string_view pipe_base_name, bool embedded);
Status run_command_runner_role(std::string_view pipe_name);

}  // namespace velmora::main
