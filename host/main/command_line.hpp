#pragma once
// The command line of Velmora-Service: which role or one-shot job a start asks for.

#include <span>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"

namespace velmora::main {

enum class Role {
    Help,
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

// What a person who started the program by hand is told to use instead: the command that
// installs the Host, and the window that shows it.
inline constexpr std::string_view kUsageFailure =
    "Install the Velmora Host as root with \"/opt/velmora/Velmora Host/Velmora-Service --install-service\" and "
    "open its window with \"/opt/velmora/Velmora Host/Velmora-Host --installed-host\"; the service itself is "
    "started by systemd";

// What --help prints on standard output, and a refused command line on standard error after
// its error.
inline constexpr std::string_view kUsage =
    "usage: Velmora-Service --install-service | --stop-service | --remove-service | --purge-state\n"
    "       Velmora-Service --prepare-install | --restore-wallpaper | --adopt-legacy [--from-maintenance]\n"
    "       Velmora-Service --stage-enrollment-file FILE | --stage-enrollment-name NAME\n"
    "       Velmora-Service --service | --maintenance-service | --embedded\n"
    "       Velmora-Service --worker PIPE | --embedded-worker PIPE | --command-runner PIPE\n"
    "\n"
    "The installed Host's program. Run as root from the installed folder (\"/opt/velmora/Velmora Host\"):\n"
    "  --install-service         installs and starts the Host and Maintenance services (systemd units)\n"
    "  --stop-service            stops both services so that the program files can be replaced\n"
    "  --remove-service          stops and deletes both services and cleans up the installation\n"
    "  --purge-state             after --remove-service: removes every file the Host keeps in /var/lib/velmora\n"
    "  --prepare-install         creates the protected installation folder (run from a folder only root may change)\n"
    "  --restore-wallpaper       puts back the wallpapers saved by an earlier session\n"
    "  --adopt-legacy            moves an installation under the former names to the current ones\n"
    "  --stage-enrollment-file FILE, --stage-enrollment-name NAME   stages an enrolment\n"
    "Started by systemd, an integration program or the service itself, never by hand: --service,\n"
    "--maintenance-service, --embedded, --worker, --embedded-worker and --command-runner.\n"
    "  --help, -h                this text\n"
    "\n"
    "A form that succeeds prints nothing and exits 0; one that fails prints its error and exits 1;\n"
    "a command line that is none of these forms prints this text after its error and exits 2.\n";

// Matches the arguments after the program path: exactly one argument for the
// one-argument forms (--help and -h among them), exactly two for the two-argument forms,
// nothing else.
Result<Invocation> parse_command_line(std::span<const std::string_view> args);

// The switch that names a role, as typed on the command line.
std::string_view switch_name(Role role);

// The result of a setup job, unchanged; a failure is first written to the event log as
// "Velmora Host setup, <verb>: " and its message with every cause.
Status report_setup_failure(std::string_view verb, Status result, audit::EventLog& log);

}  // namespace velmora::main
