#pragma once
// The definition of the scheduled task that installs Viewer updates, in the Task Scheduler's
// own XML, and the same task as the systemd units this machine registers: the XML is the one
// statement of the task's triggers, account and limits, and the units carry them out.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop::automatic {

inline constexpr std::string_view kUpdateUnit = "velmora-viewer-update";

// One file of the task's units: its path below the unit folder, and its text.
struct UnitFile {
    std::string path;
    std::string text;
};

// The task as systemd units, with `viewer` between ExecStart's double quotes as it is (the caller
// refuses a path systemd would expand): the one-shot service that runs the Viewer as root with
// "--automatic-update" and ends it after at most one hour (systemd keeps one run of a unit at a
// time: a start while it runs joins that run); a timer 10 minutes after boot; a daily one at
// 03:00 local time, up to 2 hours later at random, which catches up a day the machine was off;
// and a 5-minute timer that a user's sign-in starts, through a drop-in of user@.service. The
// service comes first.
std::vector<UnitFile> update_task_units(std::string_view viewer);
// The polkit rule that lets the person of an active session start the task's service now, and
// nothing else of it: the signed-in user's Viewer asks for an update at once, while a process in
// no session (any service account) cannot start it at will, and only root changes the task.
inline constexpr std::string_view kTaskStartRuleFile = "50-velmora-viewer-update.rules";
std::string update_task_start_rule();

// The timers enabled for timers.target, as `systemctl enable` would; the sign-in timer is no
// target's.
inline constexpr std::array<std::string_view, 2> kEnabledTimers = {"velmora-viewer-update-boot.timer",
                                                                   "velmora-viewer-update.timer"};

// The whole definition with `viewer` between the Command element's double quotes: "&", "<",
// ">" and the double quote escaped, the apostrophe kept. Ends with a line break.
std::string update_task_xml(std::string_view viewer);

}  // namespace velmora::desktop::automatic
