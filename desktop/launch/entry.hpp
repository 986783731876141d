#pragma once
// The start-up decisions that follow from the command line alone.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/launch/links.hpp"
#include "desktop/runtime/runtime.hpp"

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
    bool automation = false;               // --development-automation anywhere, where the build has it
};

// `args` holds the program path first. Job switches and the keyboard helper (with a valid
// process id) count only as the first argument; the application's options anywhere after it.
// `--development-automation` is one of them only when `automation_built` (a development build).
// Every other argument is ignored.
StartPlan plan_start(std::span<const std::string> args, runtime::LaunchMode mode, bool automation_built = false);

// An unsigned 32-bit decimal number with an optional leading "+", digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// "VelmoraHostSessionBar", or "VelmoraEmbeddedSessionBar" for the embedded Host's status.
std::string_view session_bar_lock_name(bool embedded_status);

// Whether this process holds its login session's session-bar lock, taking it when it is free;
// once taken it is held until the process ends.
bool hold_session_bar_lock(bool embedded_status);

// Adds a launch for the front-end; false when four already wait, which then stay and this
// one is dropped.
bool queue_launch(Guarded<std::deque<QueuedLaunch>>& launches, QueuedLaunch entry);

// Files a link where the front-end finds it: a connect link's Host id replaces the waiting one,
// anything but a sign-in link is queued as a launch. Gives the sign-in link, which is the
// sign-in flow's, when it is one.
std::optional<SignInLink> file_link(runtime::Runtime& rt, std::string_view text);

// Discards what the inbox holds from before this Viewer ran, then takes its hand-offs every
// 250 ms on the shell's thread: a show request brings the main window forward; a sign-in link
// brings it forward and goes to the page as "microsoft-signin"; a connect or launch link is
// filed, the window brought forward and the page told with "launch-available".
void watch_inbox(App& app, const std::filesystem::path& inbox);

// Brings the main window forward; nothing happens without one.
void focus_main_window(App& app);
// Sends "microsoft-signin" with {"server","login","code"} to the main window.
void emit_microsoft_signin(App& app, const SignInLink& link);

}  // namespace velmora::desktop::launch
