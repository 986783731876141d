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

#include "desktop/runtime/launch_mode.hpp"
#include "engine/core/error.hpp"
#include "engine/json/codec.hpp"

namespace velmora::desktop::automatic {

inline constexpr std::string_view kViewerVersion = "0.49.4";
// This platform's Program Files folder is /opt/velmora.
inline constexpr std::string_view kNotInstalledViewer = "Automatic updates are for the Viewer installed in /opt/velmora";

// The installer process an update started: its id and, when known, its start time.
struct InstallerProcess {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> created;
    friend bool operator==(const InstallerProcess&, const InstallerProcess&) = default;
};

constexpr auto json_schema(std::type_identity<InstallerProcess>) {
    return json::record<InstallerProcess>("struct InstallerProcess", json::field("pid", &InstallerProcess::pid),
                                          json::field("created", &InstallerProcess::created, json::kOmitEmpty));
}

// The stored state of the automatic update, kept between runs.
struct State {
    std::string state;
    std::optional<std::string> version;
    std::optional<std::string> detail;
    std::uint64_t changed = 0;  // Unix seconds
    std::vector<std::uint32_t> relaunch;  // sessions whose Viewer is started again after the update
    std::optional<std::string> staging;
    std::optional<std::string> scratch;
    std::optional<std::string> installer;
    std::optional<InstallerProcess> installer_started;
    std::optional<std::string> installer_boot;

    // A new state with that word and version, changed now, everything else empty.
    static State make(std::string word, std::optional<std::string> version = std::nullopt);
    friend bool operator==(const State&, const State&) = default;
};

constexpr auto json_schema(std::type_identity<State>) {
    using json::field;
    using json::kDefault;
    using json::kOmitEmpty;
    return json::record<State>(
        "struct State", field("state", &State::state), field("version", &State::version, kOmitEmpty),
        field("detail", &State::detail, kOmitEmpty), field("changed", &State::changed, kDefault),
        field("relaunch", &State::relaunch, kDefault | kOmitEmpty), field("staging", &State::staging, kOmitEmpty),
        field("scratch", &State::scratch, kOmitEmpty), field("installer", &State::installer, kOmitEmpty),
        field("installerStarted", &State::installer_started, kOmitEmpty),
        field("installerBoot", &State::installer_boot, kOmitEmpty));
}

// What the jobs need of the machine: the account checks, the stored state, the scheduled task,
// the installed program and the update run itself.
class UpdateSystem {
public:
    virtual ~UpdateSystem() = default;
    virtual Status require_local_system() = 0;
    virtual Status require_elevation() = 0;
    // False only when the process is known to be gone (or is another process with that id).
    virtual bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created) = 0;
    virtual bool is_installed_viewer() = 0;
    virtual Result<std::filesystem::path> installed_viewer_path() = 0;
    // Nothing when there is no stored state or it cannot be read.
    virtual std::optional<State> read_state() = 0;
    virtual Status write_state(const State& state) = 0;
    virtual void delete_state() = 0;
    virtual std::optional<std::string> boot_id() = 0;
    virtual Status register_update_task(const std::filesystem::path& viewer) = 0;
    virtual Status unregister_update_task() = 0;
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
