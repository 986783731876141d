#pragma once
// Ctrl+Alt+Delete for a support session. No Linux program may inject the
// secure attention sequence itself: the nearest effect is logind locking the
// target session (its lock screen, or the greeter), which is what both paths
// come to here. The console session goes through the machine's policy on a
// thread of its own; any other session gets its Windows Security screen.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/config/machine_settings.hpp"
#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::os {

inline constexpr std::string_view kSasPolicyKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSasPolicyValue = "SoftwareSASGeneration";
inline constexpr std::string_view kSasPolicyRefused =
    "Windows policy must allow services to send Ctrl+Alt+Delete. Ask the Windows administrator to enable "
    "software Secure Attention Sequence for Services.";
inline constexpr std::string_view kSasThreadFailed = "Secure attention thread failed";

// What sending Ctrl+Alt+Delete uses of the machine.
struct SecureAttention {
    SessionProvider& sessions;
    // HKEY_LOCAL_MACHINE of the registry store; the policy value is only read.
    const config::MachineSettings& settings;
    std::string system_bus_address;  // logind's bus; empty: the system bus
    // Default: os::require_local_system.
    std::function<Status()> require_local_system;
};

// Whether the policy value lets services send the sequence: 1 or 3.
bool sas_policy_allows(std::optional<std::uint32_t> value) noexcept;

// The console path's thread body: the policy, the target once more, then the lock.
Status send_sas_if_allowed(const SecureAttention& system, security::WindowsTarget target);

// Blocks until the sequence went out, the Windows Security screen was raised, or it failed.
Status send_ctrl_alt_delete(const SecureAttention& system, security::WindowsTarget target);

}  // namespace velmora::os
