#pragma once
// The command line of Velmora-Service: which role or one-shot job a start asks for.

#include <span>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"

namespace velmora::main {

enum class Role {
    Service,
    MaintenanceService,
    Embedded,
    PurgeState,
    InstallService,
    RemoveService,
    StopService,
    PrepareInstall,
    AdoptLegacy,
    AdoptLegacyFromMaintenance,
    RestoreWallpaper,
    Worker,
    EmbeddedWorker,
    CommandRunner,
    StageEnrollmentFile,
    StageEnrollmentName,
};

struct Invocation {
    Role role;
    std::string value;  // the pipe name, path or file name of a two-argument form
};

// What a person who started the program by hand is told to use instead.
inline constexpr std::string_view kUsageFailure = "Use the Velmora Host installer and its Start menu shortcut";

// Matches the arguments after the program path: exactly one argument for the
// one-argument forms, exactly two for the two-argument forms, nothing else.
Result<Invocation> parse_command_line(std::span<const std::string_view> args);

// The switch that names a role, as typed on the command line.
std::string_view switch_name(Role role);

// The result of a setup job, unchanged; a failure is first written to the event log as
// "Velmora Host setup, <verb>: " and its message with every cause.
Status report_setup_failure(std::string_view verb, Status result, audit::EventLog& log);

}  // namespace velmora::main
