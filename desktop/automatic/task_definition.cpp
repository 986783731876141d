/*
 * Assembles the texts that define the scheduled update: the Task Scheduler XML, the polkit rule
 * and the systemd units. Nothing is written to disk or registered here; callers receive strings.
 * The XML and the units spell out the same schedule separately, so a changed delay or limit has to
 * be changed in both. The rule works only while the service it names matches the one in the units,
 * which is why both build that name from kUpdateUnit.
 */
#include "desktop/automatic/task_definition.hpp"

#include "engine/core/markup.hpp"

namespace velmora::desktop::automatic {
namespace {

// Ends with the opening quote that kAfterCommand closes, so a path with spaces stays one program.
// The durations are ISO 8601: PT10M here is OnBootSec=10min in the units, and PT2H is
// RandomizedDelaySec=2h.
constexpr std::string_view kBeforeCommand =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Caldrith</Author>\n"
    "    <Description>Installs signed Velmora Viewer updates while no Viewer is open, or when an open Viewer "
    "asks.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <BootTrigger><Delay>PT10M</Delay></BootTrigger>\n"
    "    <LogonTrigger><Delay>PT5M</Delay></LogonTrigger>\n"
    "    <CalendarTrigger>\n"
    "      <StartBoundary>2026-01-01T03:00:00</StartBoundary>\n"
    "      <RandomDelay>PT2H</RandomDelay>\n"
    "      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\n"
    "    </CalendarTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"System\">\n"
    "      <UserId>S-1-5-18</UserId>\n"
    "      <RunLevel>HighestAvailable</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"System\">\n"
    "    <Exec>\n"
    "      <Command>\"";

constexpr std::string_view kAfterCommand =
    "\"</Command>\n"
    "      <Arguments>--automatic-update</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

}  // namespace

// The path becomes XML text, so an ampersand in a folder name would make the document malformed if
// it were not escaped.
std::string update_task_xml(std::string_view viewer) {
    return std::string(kBeforeCommand) + markup::escaped(viewer) + std::string(kAfterCommand);
}

// All conditions must hold together. For another unit, another verb such as "stop", or an inactive
// subject, the function returns nothing, and polkit goes on to its other rules and the action's
// defaults.
std::string update_task_start_rule() {
    return "// Velmora Viewer: the person of an active session (signed in, in front) may start the Viewer's\n"
           "// update now; a process in no session, or in one not in front, may not; only root changes it.\n"
           "polkit.addRule(function(action, subject) {\n"
           "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
           "        action.lookup(\"unit\") == \"" + std::string(kUpdateUnit) + ".service\" &&\n"
           "        action.lookup(\"verb\") == \"start\" &&\n"
           "        subject.active) {\n"
           "        return polkit.Result.YES;\n"
           "    }\n"
           "});\n";
}

std::vector<UnitFile> update_task_units(std::string_view viewer) {
    // The timers name this service in Unit= because systemd otherwise starts the service that
    // shares the timer's own name, and the boot and sign-in timers have no such service.
    const std::string service = std::string(kUpdateUnit) + ".service";
    // The drop-in sits in the folder of the template user@.service, so it applies to each user's
    // instance. Wants= is a weak dependency: a timer that fails to start does not make the sign-in
    // fail.
    return {
        {service,
         "[Unit]\nDescription=Velmora Viewer automatic update\n\n[Service]\nType=oneshot\nUser=root\n"
         "ExecStart=\"" + std::string(viewer) + "\" --automatic-update\nTimeoutStartSec=1h\n"},
        {std::string(kEnabledTimers[0]),
         "[Unit]\nDescription=Velmora Viewer automatic update after boot\n\n[Timer]\nOnBootSec=10min\nUnit=" +
             service + "\n\n[Install]\nWantedBy=timers.target\n"},
        {std::string(kEnabledTimers[1]),
         "[Unit]\nDescription=Velmora Viewer automatic update every day\n\n[Timer]\nOnCalendar=*-*-* 03:00:00\n"
         "RandomizedDelaySec=2h\nPersistent=true\nUnit=" + service + "\n\n[Install]\nWantedBy=timers.target\n"},
        // Elapsed, it stops, so that the next sign-in starts it again.
        {std::string(kUpdateUnit) + "-signin.timer",
         "[Unit]\nDescription=Velmora Viewer automatic update after a sign-in\n\n[Timer]\nOnActiveSec=5min\n"
         "RemainAfterElapse=no\nUnit=" + service + "\n"},
        {"user@.service.d/" + std::string(kUpdateUnit) + ".conf",
         "[Unit]\nWants=" + std::string(kUpdateUnit) + "-signin.timer\n"},
    };
}

}  // namespace velmora::desktop::automatic
