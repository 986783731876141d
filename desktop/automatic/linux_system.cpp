#include "desktop/automatic/linux_system.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "desktop/automatic/update_run.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"
#include "engine/paths/paths.hpp"
#include "platform/os/account.hpp"
#include "platform/os/installer_folder.hpp"
#include "platform/os/launch.hpp"
#include "platform/os/process.hpp"
#include "platform/services/systemd_manager.hpp"
#include "platform/state_files/state_file_system.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes `text` in place of `path` in one step, owner-only.
Status replace_with(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    auto& files = platform::posix_state_file_system();
    const fs::path temp = path.string() + ".new";
    std::error_code ec;
    fs::remove(temp, ec);
    if (auto r = platform::write_new_file_with_mode(temp, bytes_of(text), mode); !r) return r;
    if (auto r = files.replace_file(temp, path); !r) {
        fs::remove(temp, ec);
        return r;
    }
    return {};
}

fs::path wants_folder(const fs::path& folder) { return folder / "timers.target.wants"; }

platform::SystemdPlaces systemd_places(const LinuxLayout& layout) {
    platform::SystemdPlaces places;
    places.unit_dir = layout.unit_folder;
    places.bus_address = layout.systemd_bus;
    return places;
}

}  // namespace

LinuxLayout LinuxLayout::of_this_machine() {
    LinuxLayout l;
    l.registry = registry::default_locations();
    const char* units = std::getenv("VELMORA_SYSTEMD_UNIT_DIR");
    l.unit_folder = units != nullptr && units[0] == '/' ? fs::path(units) : fs::path("/etc/systemd/system");
    l.polkit_rules = "/etc/polkit-1/rules.d";
    l.installed_viewer = installed_viewer_file();
    l.running_program = "/proc/self/exe";
    l.boot_id_file = "/proc/sys/kernel/random/boot_id";
    std::error_code ec;
    l.temp = fs::temp_directory_path(ec);
    if (ec) l.temp = "/tmp";
    return l;
}

Status LinuxUpdateSystem::require_local_system() { return os::require_local_system(); }
Status LinuxUpdateSystem::require_elevation() { return os::require_elevation(); }

bool LinuxUpdateSystem::process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created) {
    return os::process_is_running(pid, created);
}

std::optional<std::uint64_t> LinuxUpdateSystem::process_creation_time(std::uint32_t pid) {
    return os::process_creation_time(pid);
}

Result<std::vector<RunningViewer>> LinuxUpdateSystem::running_viewers() {
    return automatic::running_viewers(*layout_.sessions, static_cast<std::uint32_t>(::getpid()),
                                      layout_.installed_viewer);
}

Result<fs::path> LinuxUpdateSystem::create_installer_folder(const fs::path& parent) {
    return os::create_installer_folder(parent);
}

bool LinuxUpdateSystem::is_installed_viewer() {
    std::error_code ec;
    const fs::path running = fs::canonical(layout_.running_program, ec);
    if (ec) return false;
    const fs::path installed = fs::weakly_canonical(layout_.installed_viewer, ec);
    if (ec) return false;
    return lower(running.string()) == lower(installed.string());
}

Result<fs::path> LinuxUpdateSystem::installed_viewer_path() {
    std::error_code ec;
    if (!fs::is_regular_file(layout_.installed_viewer, ec)) {
        return fail("The installed Viewer is missing: " + layout_.installed_viewer.string());
    }
    return layout_.installed_viewer;
}

std::optional<State> LinuxUpdateSystem::read_state() { return automatic::read_state(store_); }

Status LinuxUpdateSystem::write_state(const State& state) { return automatic::write_state(store_, state); }

void LinuxUpdateSystem::delete_state() { automatic::delete_state(store_); }

std::optional<std::uint32_t> LinuxUpdateSystem::boot_id() {
    std::ifstream in(layout_.boot_id_file);
    std::string id;
    if (!(in >> id) || id.size() < 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : id.substr(0, 8)) {
        const int digit = hex::digit_value(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

Status LinuxUpdateSystem::register_update_task(const fs::path& viewer) {
    const std::string path = viewer.string();
    // systemd reads the path between double quotes and expands "%" and "\": refuse such paths
    // rather than let a folder name change what root runs.
    if (path.empty() || path[0] != '/' || path.find_first_of("\"\\%\n\r$") != std::string::npos) {
        return fail("Task Scheduler refused the Viewer's update task", Error("The Viewer's path cannot be scheduled"));
    }
    const auto refused = [](const std::error_code& ec) {
        return fail("Task Scheduler refused the Viewer's update task", Error::platform(ec.message(), ec.value()));
    };
    std::error_code ec;
    for (const UnitFile& unit : update_task_units(path)) {
        const fs::path file = layout_.unit_folder / unit.path;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return refused(ec);
        if (auto r = replace_with(file, unit.text); !r) return fail("Task Scheduler refused the Viewer's update task", r.error());
    }
    // Every account may start it now (the front-end's "update now"), as the task's own access list lets them.
    fs::create_directories(layout_.polkit_rules, ec);
    if (ec) return refused(ec);
    if (auto r = replace_with(layout_.polkit_rules / std::string(kTaskStartRuleFile), update_task_start_rule(), 0644); !r)
        return fail("Task Scheduler refused the Viewer's update task", r.error());
    // Enabled as `systemctl enable` would: the timers are wanted by timers.target.
    fs::create_directories(wants_folder(layout_.unit_folder), ec);
    if (ec) return refused(ec);
    for (const std::string_view timer : kEnabledTimers) {
        const fs::path link = wants_folder(layout_.unit_folder) / timer;
        fs::remove(link, ec);
        fs::create_symlink(layout_.unit_folder / timer, link, ec);
        if (ec) return refused(ec);
    }
    // The daily timer counts from now; the boot timer waits for the next boot (started now, on a
    // machine up for longer than its delay, it would run the update at once). A machine whose
    // systemd is not running (a container, an image being prepared) takes both at its next boot.
    platform::SystemdServiceManager systemd(systemd_places(layout_));
    if (!systemd.manager_running()) return {};
    if (auto r = systemd.reload_units(); !r) return fail("Task Scheduler refused the Viewer's update task", r.error());
    if (auto r = systemd.start_unit(std::string(kUpdateUnit) + ".timer"); !r)
        return fail("Task Scheduler refused the Viewer's update task", r.error());
    return {};
}

Status LinuxUpdateSystem::unregister_update_task() {
    // The timers stop first, so that none starts the update once its files are gone; one that
    // does not run has nothing to stop.
    platform::SystemdServiceManager systemd(systemd_places(layout_));
    const bool running = systemd.manager_running();
    if (running)
        for (const UnitFile& unit : update_task_units(""))
            if (unit.path.ends_with(".timer")) (void)systemd.stop_unit(unit.path);
    // Nothing registered is nothing to remove: each file that is there goes.
    std::vector<fs::path> files;
    for (const std::string_view timer : kEnabledTimers) files.push_back(wants_folder(layout_.unit_folder) / timer);
    for (const UnitFile& unit : update_task_units("")) files.push_back(layout_.unit_folder / unit.path);
    files.push_back(layout_.polkit_rules / std::string(kTaskStartRuleFile));
    std::error_code ec;
    for (const fs::path& p : files) {
        fs::remove(p, ec);
        if (ec) return fail("Task Scheduler refused to remove the Viewer's update task", Error::platform(ec.message(), ec.value()));
    }
    // The drop-in's folder goes with its last file; one that holds drop-ins of others stays.
    for (const UnitFile& unit : update_task_units(""))
        if (fs::path(unit.path).has_parent_path()) ::rmdir((layout_.unit_folder / fs::path(unit.path).parent_path()).c_str());
    // The files are gone whatever systemd answers; it forgets them at its next reload at the latest.
    if (running) (void)systemd.reload_units();
    return {};
}

Status LinuxUpdateSystem::open_update_task() {
    platform::SystemdServiceManager systemd(systemd_places(layout_));
    // Registered: its unit file is in the unit folder; and loaded: systemd read that file.
    if (auto registered = systemd.query_config(kUpdateUnit); !registered) return fail(std::move(registered.error()));
    if (auto loaded = systemd.query_service(kUpdateUnit); !loaded) return fail(std::move(loaded.error()));
    return {};
}

Status LinuxUpdateSystem::run_update_task() {
    if (auto opened = open_update_task(); !opened)
        return fail("The Viewer's update task is missing", std::move(opened.error()));
    // systemd queues the start and answers at once: nothing waits for the run. A start while a
    // run goes on joins that run, so one runs at a time.
    platform::SystemdServiceManager systemd(systemd_places(layout_));
    if (auto started = systemd.start(kUpdateUnit); !started)
        return fail("systemd did not start the Viewer's update task", std::move(started.error()));
    return {};
}

Status LinuxUpdateSystem::launch_viewer_in_session(std::uint32_t session, const fs::path& viewer) {
    auto active = os::session_is_active(*layout_.sessions, session);
    if (!active) return fail(std::move(active.error()));
    if (!*active) return fail("That session is not signed in");
    auto token = os::session_user_token(*layout_.sessions, session);
    if (!token) return fail(std::move(token.error()));
    const std::string path = viewer.string();
    std::size_t characters = 0;
    if (!utf8::count(path, characters)) return fail("Invalid Viewer path", Error(std::string(kPathNotUnicode)));
    if (path.find('"') != std::string::npos || !viewer.has_parent_path() || viewer.parent_path() == viewer)
        return fail("Invalid Viewer path");
    // As the session's user with the session's own environment, in the Viewer's folder, left to
    // run on in the session once this run ends.
    auto started = os::start_in_session(*layout_.sessions, *token, viewer, "");
    if (!started) return fail(std::move(started.error()));
    return {};
}

Status LinuxUpdateSystem::run_update_once(boost::asio::io_context& io) {
    return run_update_with_machine_releases(io, *this, store_);
}

}  // namespace velmora::desktop::automatic
