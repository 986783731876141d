#pragma once
// The "--worker" and "--embedded-worker" roles: the desktop worker over this
// machine's facilities (logind, the X display of the user's session, the
// installed service as systemd knows it).

#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::main {

Status run_worker_role(std::string_view pipe_base_name, bool embedded);

}  // namespace velmora::main
