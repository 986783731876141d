#pragma once
// How a session's desktop in the service shares its work out: which commands
// the session's permissions allow, which worker (or the service itself) runs
// each one, and how the service's cleanup scan takes in the user's half.
// Pure decisions; the session's desktop applies them.

#include <cstdint>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"

namespace velmora::worker {

inline constexpr std::string_view kToolRefused = "This session's permissions do not allow that tool";
inline constexpr std::string_view kCommandRefused = "This session's permissions do not allow that";

// Where a command runs.
enum class Place : std::uint8_t {
    main_worker,
    user_worker,
    service,       // flushDns, reboot, rebootSafeMode, and management requests of the service
    service_then_user_worker,  // the cleanup scan: the service's half, then the user's
};

// Nothing for a command the permission bits allow, else the refusal: runTool needs view and
// control, and 0x40 for diskCleanup, powerShellAdmin, commandPromptAdmin and registryEditor;
// reboot needs view, control and 0x40 or 0x100; rebootSafeMode and manage need 0x43;
// displayModes and resolution need view and control. The rest is not checked here.
Status command_permitted(const session::Command& command, std::uint32_t permissions);

// Where an allowed command runs. With `system_main` (the main worker runs as SYSTEM) the
// signed-in user's own work goes to the user's worker; the input commands stay with the main
// worker, which shows the screen.
Place command_place(const session::Command& command, bool system_main);

// Sound goes to the user's worker only when the main worker runs as SYSTEM and the user's
// worker already runs: asking for sound never starts it.
inline bool sound_to_user_worker(bool system_main, bool user_worker_running) noexcept {
    return system_main && user_worker_running;
}

// The cleanup scan's answer: the service's result with the user's targets appended to its
// "targets" (a result without that array stays as it is); when the user's half failed, the
// two user targets as unavailable with that error's own message.
json::Value merge_cleanup_scan(json::Value service_result, const Result<json::Value>& user_result);

}  // namespace velmora::worker
