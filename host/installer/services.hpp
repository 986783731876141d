#pragma once
// The Host's two services: their definitions, the check that a registered service of the
// Host's name belongs to this program, the configuration every registration receives, and
// start and stop with the installer's time limits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::installer {

inline constexpr std::string_view kHostDisplayName = "Velmora Host";
inline constexpr std::string_view kServiceDescription =
    "Velmora installed support and signed automatic Host maintenance. Local users can pause access from the Host "
    "window.";
inline constexpr platform::FailureActions kFailureActions{86400, {10000, 30000, 60000}};
inline constexpr std::string_view kForeignService = "A different service already uses the Host service's name";
inline constexpr std::string_view kStillStopping =
    "Host service is still stopping; installer will not replace running files";

struct ServiceDefinition {
    std::string service_name;
    std::string display_name;
    std::filesystem::path program_path;
    std::vector<std::string> arguments;
    std::vector<std::string> dependencies;  // always empty
    std::optional<std::string> account;     // none: LocalSystem
    std::optional<std::string> password;    // always none
    std::uint32_t error_control = 1;        // normal
    platform::StartType start_type = platform::StartType::automatic;
    std::uint32_t service_type = 0x10;      // own process

    // The program path and the arguments as the service manager registers them.
    std::string command_line() const;
    platform::ServiceConfig config() const;
};

// The service manager and the time the waits run on; tests give their own.
struct ServiceControl {
    explicit ServiceControl(platform::ServiceManager& manager) : services(manager) {}
    ServiceControl(platform::ServiceManager& manager, const Clock& time,
                   std::function<void(std::chrono::milliseconds)> pause)
        : services(manager), clock(time), sleep(std::move(pause)) {}

    platform::ServiceManager& services;
    const Clock& clock = system_clock();
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    // Whether this boot is a safe-mode boot; none: it is not.
    std::function<Result<bool>()> safe_mode_boot;
};

// The installation folder: Program Files joined with the Host folder of `names`.
Result<std::filesystem::path> installation_root(const os::InstallNames& names);
// The Host's definition; the installation folder and the program must exist and pass the
// lenient storage check.
Result<ServiceDefinition> host_service_info(const os::InstallNames& names);

// Opens the registered service of the definition's name and checks that it is this program's:
// the registered command line is the quoted program path and the first argument (ASCII case
// ignored) and the account is LocalSystem. The lookup's own failure (1060) passes unchanged.
Result<platform::ServiceConfig> open_host_service(ServiceControl& control, const ServiceDefinition& definition);
// Creates the service, or brings a registration of ours up to the definition, then sets the
// description and the failure actions again.
Status configure_service(ServiceControl& control, const ServiceDefinition& definition);
Status start_service_if_stopped(ServiceControl& control, const ServiceDefinition& definition);
// Stops the service within 45 s (180 s for the Maintenance service of `names`) and waits for
// its process; deletes it when `remove` is set. A service that is not registered is done.
Status stop_and_remove_service(ServiceControl& control, const ServiceDefinition& definition, bool remove,
                               const os::InstallNames& names);

// Creates a program folder (only root may change it, users read and execute) unless it
// exists, then checks it with the lenient storage check.
Status create_program_dir(const std::filesystem::path& path);

// Whether the Maintenance service of `names` is gone: not registered, or marked for deletion
// (going away while it still runs, or carrying the deletion flag). False while it is
// registered, and also when the service manager cannot be asked: the error is dropped.
bool maintenance_service_gone(ServiceControl& control, const os::InstallNames& names = os::install_names());

}  // namespace velmora::installer
