#pragma once
// The automatic update's commands of the front-end: automatic_updates (whether this installation
// updates itself, and the record of its last run) and start_automatic_update, which starts the
// update task at once, forwards every reading of the record to every window as
// `automatic-update` and ends the program once the run holds a verified installer for the
// version asked for. Installing and reopening the Viewer is the run's work, not this program's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/automatic/jobs.hpp"
#include "desktop/commands/invoke.hpp"
#include "desktop/runtime/launch_mode.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

namespace automatic {
// The installed Viewer, in viewer mode, with its update task registered. Blocking.
bool updates_available(runtime::LaunchMode mode, UpdateSystem& system);
}  // namespace automatic

inline constexpr std::string_view kAutomaticUpdateEvent = "automatic-update";
inline constexpr std::string_view kNotSetUpForAutomaticUpdates = "This Viewer is not set up for automatic updates";
inline constexpr std::string_view kUpdateNotReady = "The update was not ready within 15 minutes";
inline constexpr std::string_view kSessionStartedMeanwhile = "A session started, so the update waits until it ends";
inline constexpr std::string_view kAutomaticUpdateFailed = "The automatic update failed";
inline constexpr std::string_view kOtherViewerOpen = "Another Viewer on this PC is still open";
inline constexpr std::string_view kNoNewerViewer = "The update task found no newer Viewer to install";

// How long the run has, from the task's start, to report its installer ready.
inline constexpr std::chrono::seconds kReadyLimit{900};
// A "ready" record this old or older is left from an earlier run.
inline constexpr std::uint64_t kReadyMaxAge = 840;
// A record of another word counts for this start when changed at most this long before it.
inline constexpr std::uint64_t kStartAllowance = 2;
inline constexpr std::chrono::seconds kReadInterval{1};

// An event to every window with its payload as JSON text, so that the record keeps its own
// member order.
using EmitAllText = std::function<void(const std::string& event, const std::string& payload_json)>;

struct AutomaticUpdateServices {
    std::shared_ptr<automatic::UpdateSystem> system;
    std::function<runtime::LaunchMode()> launch_mode;
    std::function<bool()> no_sessions_open;
    async::BlockingPool blocking;
    // Wall time for the record's ages, monotonic time for the deadline.
    const Clock* clock = &system_clock();
    // The wait between two readings.
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
    EmitAllText emit_all;
    std::function<void(int code)> exit;
};

// {"available", "task"}: the record as stored whatever `available` says, null when there is
// none; {"available": false} alone when the blocking step does not give its result.
boost::asio::awaitable<json::Value> automatic_updates(const AutomaticUpdateServices& services);

// Starts the update task, watches the record and hands over to the installer: null once the
// program was asked to end, an error text in every other outcome.
boost::asio::awaitable<Result<json::Value>> automatic_update_flow(const AutomaticUpdateServices& services,
                                                                  std::string version);

// The program's own: this machine's update system, the runtime's timer, the real clocks.
AutomaticUpdateServices program_automatic_update_services(runtime::Runtime& rt, async::BlockingPool blocking,
                                                          EmitAllText emit_all, std::function<void(int code)> exit);

void install_automatic_update_commands(Dispatcher& dispatcher, AutomaticUpdateServices services);

}  // namespace velmora::desktop
