#include "desktop/automatic/task_definition.hpp"

namespace velmora::desktop::automatic {
namespace {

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

std::string update_task_xml(std::string_view viewer) {
    std::string text(kBeforeCommand);
    for (const char c : viewer) {
        switch (c) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            case '"': text += "&quot;"; break;
            default: text += c;
        }
    }
    text += kAfterCommand;
    return text;
}

}  // namespace velmora::desktop::automatic
