#include "desktop/automatic/linux_system.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "engine/core/hex.hpp"
#include "engine/paths/paths.hpp"
#include "platform/os/account.hpp"
#include "platform/os/installer_folder.hpp"
#include "platform/os/process.hpp"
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
Status replace_with(const fs::path& path, std::string_view text) {
    auto& files = platform::posix_state_file_system();
    const fs::path temp = path.string() + ".new";
    std::error_code ec;
    fs::remove(temp, ec);
    if (auto r = files.write_new_file(temp, bytes_of(text)); !r) return r;
    if (auto r = files.replace_file(temp, path); !r) {
        fs::remove(temp, ec);
        return r;
    }
    return {};
}

fs::path unit_file(const fs::path& folder, std::string_view suffix) {
    return folder / (std::string(kUpdateUnit) + std::string(suffix));
}

fs::path wants_link(const fs::path& folder) {
    return folder / "timers.target.wants" / (std::string(kUpdateUnit) + ".timer");
}

}  // namespace

LinuxLayout LinuxLayout::of_this_machine() {
    LinuxLayout l;
    l.registry = registry::default_locations();
    const char* units = std::getenv("VELMORA_SYSTEMD_UNIT_DIR");
    l.unit_folder = units != nullptr && units[0] == '/' ? fs::path(units) : fs::path("/etc/systemd/system");
    l.installed_viewer = paths::program_files() / "Velmora Viewer" / std::string(kViewerProgram);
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
    return automatic::running_viewers(*layout_.sessions, static_cast<std::uint32_t>(::getpid()));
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
    const std::string service = "[Unit]\nDescription=Velmora Viewer automatic update\n\n[Service]\nType=oneshot\n"
                                "User=root\nExecStart=\"" + path + "\" --automatic-update\n";
    const std::string timer = "[Unit]\nDescription=Velmora Viewer automatic update\n\n[Timer]\nOnBootSec=15min\n"
                              "OnUnitActiveSec=1d\nRandomizedDelaySec=1h\nPersistent=true\n\n[Install]\n"
                              "WantedBy=timers.target\n";
    std::error_code ec;
    fs::create_directories(wants_link(layout_.unit_folder).parent_path(), ec);
    if (ec) return fail("Task Scheduler refused the Viewer's update task", Error::platform(ec.message(), ec.value()));
    for (const auto& [suffix, text] : {std::pair{".service", &service}, std::pair{".timer", &timer}}) {
        if (auto r = replace_with(unit_file(layout_.unit_folder, suffix), *text); !r) {
            return fail("Task Scheduler refused the Viewer's update task", r.error());
        }
    }
    // Enabled as `systemctl enable` would: the timer is wanted by timers.target.
    const fs::path link = wants_link(layout_.unit_folder);
    fs::remove(link, ec);
    fs::create_symlink(unit_file(layout_.unit_folder, ".timer"), link, ec);
    if (ec) return fail("Task Scheduler refused the Viewer's update task", Error::platform(ec.message(), ec.value()));
    return {};
}

Status LinuxUpdateSystem::unregister_update_task() {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(unit_file(layout_.unit_folder, ".timer"), ec))) {
        return fail("The Viewer's update task is not registered");
    }
    for (const fs::path& p : {wants_link(layout_.unit_folder), unit_file(layout_.unit_folder, ".timer"),
                              unit_file(layout_.unit_folder, ".service")}) {
        fs::remove(p, ec);
        if (ec) return fail("Task Scheduler refused to remove the Viewer's update task", Error::platform(ec.message(), ec.value()));
    }
    return {};
}

Status LinuxUpdateSystem::launch_viewer_in_session(std::uint32_t, const fs::path&) {
    // Starting a program as another signed-in user is not part of this build.
    return fail("Cannot start the Viewer in another user's session on this system");
}

Status LinuxUpdateSystem::run_update_once(boost::asio::io_context&) {
    State checking = State::make("checking");
    if (auto r = write_state(checking); !r) return r;
    // The signed release feed and the installer this run would download are not part of this build.
    return fail("The automatic update could not check for a newer Viewer",
                Error("This build has no signed release feed for the Viewer"));
}

}  // namespace velmora::desktop::automatic
