#pragma once
// The one-shot jobs of the automatic Viewer update, run by the entry function before any window
// exists: one update run, its completion after the installer replaced the program, and the
// registration and removal of the scheduled update task. Every failure is silent: only the exit
// code tells.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "desktop/automatic/running_viewers.hpp"
#include "desktop/automatic/state.hpp"
#include "desktop/runtime/launch_mode.hpp"
#include "engine/core/error.hpp"
#include "engine/core/version.hpp"

namespace velmora::desktop::automatic {

// The running version, the release's build constant; the tests' build of a newer Viewer sets
// another for its update jobs.
#ifdef VELMORA_VIEWER_VERSION
inline constexpr std::string_view kViewerVersion = VELMORA_VIEWER_VERSION;
#else
inline constexpr std::string_view kViewerVersion = kProductVersion;
#endif
// This platform's Program Files folder is /opt/velmora.
inline constexpr std::string_view kNotInstalledViewer = "Automatic updates are for the Viewer installed in /opt/velmora";

// What the jobs need of the machine: the account checks, the stored state, the scheduled task,
// the installed program and the update run itself.
class UpdateSystem {
public:
    virtual ~UpdateSystem() = default;
    virtual Status require_local_system() = 0;
    virtual Status require_elevation() = 0;
    // False only when the process is known to be gone (or is another process with that id);
    // `created` is the creation time the record keeps, when it keeps one.
    virtual bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created) = 0;
    // The creation time that the record keeps for the installer; nothing when it cannot be read.
    virtual std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) = 0;
    // The other Viewers that run now, each with its session.
    virtual Result<std::vector<RunningViewer>> running_viewers() = 0;
    // A new private folder for the installer directly in `parent`; never one that already exists.
    virtual Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& parent) = 0;
    virtual bool is_installed_viewer() = 0;
    virtual Result<std::filesystem::path> installed_viewer_path() = 0;
    // Nothing when there is no stored state or it cannot be read.
    virtual std::optional<State> read_state() = 0;
    virtual Status write_state(const State& state) = 0;
    virtual void delete_state() = 0;
    // The boot's identity; another value means the machine has restarted since.
    virtual std::optional<std::uint32_t> boot_id() = 0;
    virtual Status register_update_task(const std::filesystem::path& viewer) = 0;
    virtual Status unregister_update_task() = 0;
    // Opens the registered task (an error when it is missing) and starts it now, without waiting.
    virtual Status open_update_task() = 0;
    virtual Status run_update_task() = 0;
    virtual Status launch_viewer_in_session(std::uint32_t session, const std::filesystem::path& viewer) = 0;
    virtual Status run_update_once(boost::asio::io_context& io) = 0;
    // The process's temporary folder, below which the update keeps its folders.
    virtual std::filesystem::path temp_folder() = 0;
};

// Runs the job named by its switch ("--automatic-update", ...). Its exit code is 0 on success,
// else 1; "--automatic-update-finished" always succeeds. The waiting run counts as a success.
Status run_job(std::string_view job, runtime::LaunchMode mode, UpdateSystem& system);

// The "waiting" detail recorded while an earlier installer still runs.
std::string waiting_detail(std::uint32_t pid);

}  // namespace velmora::desktop::automatic
