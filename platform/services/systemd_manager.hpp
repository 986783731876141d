#pragma once
// The Host's services as systemd units: a definition is the unit file `<name>.service` in the
// unit folder, automatic start is the unit enabled in multi-user.target, and the unit's state
// and main pid come from systemd over D-Bus (the system bus, or the private socket of a
// systemd of its own).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/services/service_manager.hpp"

namespace velmora::platform {

// Every call on the machine's own systemd fails so where the machine was not booted with one.
inline constexpr std::string_view kNoSystemd = "This machine runs no systemd; the Host installs as a systemd service";

struct SystemdPlaces {
    // Where the unit files are written, as this process reaches it.
    std::filesystem::path unit_dir = "/etc/systemd/system";
    // The D-Bus address of systemd; empty: the system bus.
    std::string bus_address;
    // Where the processes that systemd names are seen, as this process reaches it.
    std::filesystem::path proc_root = "/proc";
    // A systemd of its own boots no basic system, so its units take no default dependencies.
    bool default_dependencies = true;
};

class SystemdServiceManager final : public ServiceManager {
public:
    explicit SystemdServiceManager(SystemdPlaces places = {}) : places_(std::move(places)) {}

    Result<ServiceConfig> query_config(std::string_view name) override;
    Result<ServiceStatus> query_status(std::string_view name) override;
    bool delete_flag(std::string_view name) override;
    Result<std::string> query_description(std::string_view name) override;
    Result<FailureActions> query_failure_actions(std::string_view name) override;
    Status create(std::string_view name, const ServiceConfig& config) override;
    Status change_config(std::string_view name, const ServiceConfig& config) override;
    Status set_description(std::string_view name, std::string_view description) override;
    Status set_failure_actions(std::string_view name, const FailureActions& actions) override;
    Status start(std::string_view name) override;
    Status stop(std::string_view name) override;
    Status remove(std::string_view name) override;
    Result<std::vector<ServiceEntry>> list_services() override;
    Result<ServiceEntry> query_service(std::string_view name) override;
    bool process_ended_within(std::uint32_t pid, std::chrono::milliseconds limit) override;

    // Whether a systemd manages this machine, or the one at the places' own address: a machine
    // that was not booted with systemd (a container, an image being prepared) has none to ask.
    bool manager_running() const;
    // systemd reads its unit files again (`systemctl daemon-reload`).
    Status reload_units();
    // Queue the start or the stop of `unit`, a whole unit name ("x.timer"), and answer without
    // waiting for it.
    Status start_unit(std::string_view unit);
    Status stop_unit(std::string_view unit);

private:
    SystemdPlaces places_;
};

}  // namespace velmora::platform
