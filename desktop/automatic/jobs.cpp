/*
 * Each job checks its rights first and reaches the machine only through UpdateSystem. The stored
 * State links separate runs: an update run reads it to find an installer still at work or folders
 * to clean, and the finishing job reads it to learn which sessions get their Viewer back. run_job
 * picks the job by its exact switch.
 */
#include "desktop/automatic/jobs.hpp"

#include <exception>

#include "desktop/automatic/cleanup.hpp"
#include "desktop/automatic/update_run.hpp"

namespace velmora::desktop::automatic {
namespace {

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

// An installer recorded in this boot (or with either boot unknown) that still runs.
bool installer_still_running(const State& stored, UpdateSystem& system) {
    if (!stored.installer) return false;
    const auto boot = system.boot_id();
    // Process ids start over after a restart, so a record from another boot says nothing about
    // today's processes. If either boot is unknown, the process check decides alone.
    if (boot && stored.installer_boot && *boot != *stored.installer_boot) return false;
    return system.process_is_running(*stored.installer, stored.installer_started);
}

Status require_installed_viewer(runtime::LaunchMode mode, UpdateSystem& system) {
    if (mode != runtime::LaunchMode::viewer || !system.is_installed_viewer()) return fail(std::string(kNotInstalledViewer));
    return {};
}

Status automatic_update(runtime::LaunchMode mode, UpdateSystem& system) {
    if (auto r = system.require_local_system(); !r) return r;
    if (auto r = require_installed_viewer(mode, system); !r) return r;

    if (auto stored = system.read_state()) {
        // This must come before the cleanup, since a running installer may still need its folders.
        if (installer_still_running(*stored, system)) {
            State waiting = *stored;
            waiting.detail = waiting_detail(*stored->installer);
            // The detail depends only on the process id, so later runs that meet the same
            // installer find it unchanged and write nothing.
            if (waiting != *stored) (void)system.write_state(waiting);
            return {};
        }
        clean_update_folders(system.temp_folder(), as_path(stored->staging), as_path(stored->scratch));
    }

    // The optional lets the context be built inside the try, where a throwing constructor becomes
    // an error, and still outlive that block for the run.
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        return fail(std::string("Cannot start the update's runtime: ") + e.what());
    }
    auto r = system.run_update_once(*io);
    if (!r) {
        // The failure gets a new record instead of a changed copy of the stored one. The run's own
        // error is returned even if this write fails.
        State failed = State::make("failed");
        failed.detail = r.error().chain();
        (void)system.write_state(failed);
    }
    return r;
}

// Never fails: whatever goes wrong, the installer that started it is done.
void automatic_update_finished(UpdateSystem& system) {
    if (!system.require_local_system()) return;
    const auto stored = system.read_state();
    // The version must be that of the program now running: a record for 1.3 read by a 1.2 Viewer
    // is left as it is.
    if (!stored || stored->state != "installing" || stored->version != kViewerVersion) return;
    const auto viewer = system.installed_viewer_path();
    if (!viewer) return;
    // A session that cannot be relaunched does not stop the others, nor the recording that
    // follows.
    for (std::uint32_t session : stored->relaunch) (void)system.launch_viewer_in_session(session, *viewer);
    record_installed(system, *stored);
}

Status register_updates(runtime::LaunchMode mode, UpdateSystem& system) {
    if (auto r = system.require_elevation(); !r) return r;
    if (auto r = require_installed_viewer(mode, system); !r) return r;
    const auto viewer = system.installed_viewer_path();
    if (!viewer) return fail(viewer.error());
    return system.register_update_task(*viewer);
}

Status unregister_updates(UpdateSystem& system) {
    if (auto r = system.require_elevation(); !r) return r;
    if (auto r = system.unregister_update_task(); !r) return r;
    // Reached only once the task is gone; if its removal fails, the record stays.
    system.delete_state();
    return {};
}

}  // namespace

std::string waiting_detail(std::uint32_t pid) {
    return "Waiting for the previous Viewer installer (process " + std::to_string(pid) +
           ") to finish before updating again";
}

Status run_job(std::string_view job, runtime::LaunchMode mode, UpdateSystem& system) {
    if (job == "--automatic-update") return automatic_update(mode, system);
    if (job == "--automatic-update-finished") {
        automatic_update_finished(system);
        return {};
    }
    if (job == "--register-automatic-updates") return register_updates(mode, system);
    if (job == "--unregister-automatic-updates") return unregister_updates(system);
    return fail("Unknown automatic-update job");
}

}  // namespace velmora::desktop::automatic
