#pragma once
// The automatic update's machine on Linux: root stands for LocalSystem and for an elevated
// administrator, the stored state is the HKLM value of the registry store (which every account
// reads and only root writes, so the signed-in user's Viewer can follow the update), the scheduled
// task is a systemd service with its timers (update_task_units), the installed Viewer lives
// below the program files folder.

#include <filesystem>
#include <memory>

#include "desktop/automatic/jobs.hpp"
#include "desktop/automatic/task_definition.hpp"
#include "platform/os/sessions.hpp"
#include "platform/registry/store.hpp"

namespace velmora::desktop::automatic {

struct LinuxLayout {
    registry::Locations registry;            // the registry store's hives; the record is in HKLM
    std::filesystem::path unit_folder;       // $VELMORA_SYSTEMD_UNIT_DIR, else /etc/systemd/system
    std::string systemd_bus;                 // systemd's D-Bus address; empty: the system bus
    std::filesystem::path polkit_rules;      // /etc/polkit-1/rules.d
    std::filesystem::path installed_viewer;  // <program files>/Velmora Viewer/Velmora-Viewer
    std::filesystem::path running_program;   // /proc/self/exe
    std::filesystem::path boot_id_file;      // /proc/sys/kernel/random/boot_id
    std::filesystem::path temp;              // the process's temporary folder
    // Where the sessions of the open Viewers are looked up: logind's records.
    std::shared_ptr<os::SessionProvider> sessions = std::make_shared<os::LogindSessionProvider>();

    static LinuxLayout of_this_machine();
};

class LinuxUpdateSystem final : public UpdateSystem {
public:
    explicit LinuxUpdateSystem(LinuxLayout layout) : layout_(std::move(layout)), store_(layout_.registry) {}

    Status require_local_system() override;
    Status require_elevation() override;
    bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created) override;
    std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) override;
    Result<std::vector<RunningViewer>> running_viewers() override;
    Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& parent) override;
    bool is_installed_viewer() override;
    Result<std::filesystem::path> installed_viewer_path() override;
    std::optional<State> read_state() override;
    Status write_state(const State& state) override;
    void delete_state() override;
    // The first 32 bits of the kernel's random boot id, which is new at every boot.
    std::optional<std::uint32_t> boot_id() override;
    Status register_update_task(const std::filesystem::path& viewer) override;
    Status unregister_update_task() override;
    Status open_update_task() override;
    Status run_update_task() override;
    Status launch_viewer_in_session(std::uint32_t session, const std::filesystem::path& viewer) override;
    Status run_update_once(boost::asio::io_context& io) override;
    std::filesystem::path temp_folder() override { return layout_.temp; }

private:
    LinuxLayout layout_;
    registry::Store store_;
};

}  // namespace velmora::desktop::automatic
