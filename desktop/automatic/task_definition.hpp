#pragma once
// The definition of the scheduled task that installs Viewer updates, in the Task Scheduler's
// own XML. The systemd units of linux_system.hpp are what this machine registers; the text is
// kept as the one statement of the task's triggers, account and limits.

#include <string>
#include <string_view>

namespace velmora::desktop::automatic {

// The whole definition with `viewer` between the Command element's double quotes: "&", "<",
// ">" and the double quote escaped, the apostrophe kept. Ends with a line break.
std::string update_task_xml(std::string_view viewer);

}  // namespace velmora::desktop::automatic
