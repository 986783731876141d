#pragma once
// Locking one login session through logind (the lock screen or the greeter):
// the nearest a Linux program gets to Windows' secure attention screen, which
// no program may raise by injecting the key sequence.

#include <string>

#include "engine/core/error.hpp"

namespace velmora::platform {

// org.freedesktop.login1.Manager.LockSession of logind's session `name`.
// `system_bus_address` is for tests; empty means the system bus.
Status lock_logind_session(const std::string& system_bus_address, const std::string& name);

// TerminateSession: the session's user is signed out of it, without waiting for it to end.
Status terminate_logind_session(const std::string& system_bus_address, const std::string& name);

}  // namespace velmora::platform
