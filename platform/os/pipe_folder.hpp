#pragma once
// The service's folder of sockets and locks (/run/velmora), whoever makes it first: the status
// pipe's server, the worker and command-runner pipes, the relocation lock or the session number
// table.

#include <filesystem>

#include "engine/core/error.hpp"

namespace velmora::os {

// Makes `folder` (and the folders above it) when missing, mode 0711: any account reaches a
// socket whose name it knows, none lists the names. A folder of this process's own with another
// mode is set to 0711. Fails with the system error when it cannot be made or is no folder.
Status make_pipe_folder(const std::filesystem::path& folder);

}  // namespace velmora::os
