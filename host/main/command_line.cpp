#include "host/main/command_line.hpp"

#include <array>
#include <string>
#include <utility>

#include "host/state/storage.hpp"

namespace velmora::main {
namespace {

constexpr std::array<std::pair<std::string_view, Role>, 10> kOneArgument{{
    {"--service", Role::Service},
    {"--maintenance-service", Role::MaintenanceService},
    {"--embedded", Role::Embedded},
    {"--purge-state", Role::PurgeState},
    {"--install-service", Role::InstallService},
    {"--remove-service", Role::RemoveService},
    {"--stop-service", Role::StopService},
    {"--prepare-install", Role::PrepareInstall},
    {"--adopt-legacy", Role::AdoptLegacy},
    {"--restore-wallpaper", Role::RestoreWallpaper},
}};

constexpr std::array<std::pair<std::string_view, Role>, 5> kTwoArguments{{
    {"--worker", Role::Worker},
    {"--embedded-worker", Role::EmbeddedWorker},
    {"--command-runner", Role::CommandRunner},
    {"--stage-enrollment-file", Role::StageEnrollmentFile},
    {"--stage-enrollment-name", Role::StageEnrollmentName},
}};

}  // namespace

Result<Invocation> parse_command_line(std::span<const std::string_view> args) {
    if (args.size() == 1) {
        for (const auto& [name, role] : kOneArgument) {
            if (args[0] == name) return Invocation{role, {}};
        }
    } else if (args.size() == 2) {
        if (args[0] == "--adopt-legacy") {
            if (args[1] == "--from-maintenance") return Invocation{Role::AdoptLegacyFromMaintenance, {}};
            return fail(std::string(kUsageFailure));
        }
        for (const auto& [name, role] : kTwoArguments) {
            if (args[0] == name) return Invocation{role, std::string(args[1])};
        }
    }
    return fail(std::string(kUsageFailure));
}

Status report_setup_failure(std::string_view verb, Status result, audit::EventLog& log) {
    if (!result) {
        // A log that fails does not change the result.
        (void)audit::report_event(log, "Velmora Host setup, " + std::string(verb) + ": " + state::error_text(result.error()));
    }
    return result;
}

std::string_view switch_name(Role role) {
    for (const auto& [name, r] : kOneArgument) {
        if (r == role) return name;
    }
    for (const auto& [name, r] : kTwoArguments) {
        if (r == role) return name;
    }
    return "--adopt-legacy";
}

}  // namespace velmora::main
