#pragma once
// The start-up decisions that follow from the command line alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/runtime/launch_mode.hpp"

namespace velmora::desktop {
class App;
}

namespace velmora::desktop::launch {

enum class Role { application, automatic_update_job, keyboard_helper };

struct StartPlan {
    Role role = Role::application;
    std::string_view job;                  // the update job's switch
    std::uint32_t helper_process = 0;      // the keyboard helper's parent process
    bool embedded_status = false;          // --embedded-status anywhere
    bool session_bar = false;              // installed-host mode started with --session-bar
    std::optional<std::string> launch_link;  // viewer mode: the argument after the first --launch
};

// `args` holds the program path first. Job switches count only as the first argument.
StartPlan plan_start(std::span<const std::string> args, runtime::LaunchMode mode);

// An unsigned 32-bit decimal number with an optional leading "+", digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// "VelmoraHostSessionBar", or "VelmoraEmbeddedSessionBar" for the embedded Host's status.
std::string_view session_bar_lock_name(bool embedded_status);

// Queues a launch link for the front-end (the oldest goes when four wait) and tells it so.
void queue_launch(App& app, const std::string& link);

// Takes the inbox's hand-offs every 250 ms on the shell's thread: a show request brings the
// main window forward, a link is queued for the front-end.
void watch_inbox(App& app, const std::filesystem::path& inbox);

}  // namespace velmora::desktop::launch
