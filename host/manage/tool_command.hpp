#pragma once
// The built-in tools of signed commands that the service answers itself: the
// process and service lists, ending one process, controlling one service, the
// people's PowerShell histories, and the refusal of the Mac-only fix steps.
// Every tool ends in the run's outcome; nothing here fails or throws.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/commands/tool_arguments.hpp"
#include "engine/core/error.hpp"
#include "host/commands/run_outcome.hpp"
#include "host/manage/stop_check.hpp"
#include "platform/os/profiles.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::manage {

inline constexpr std::string_view kProcessStillThere = "The process did not end within 5 seconds";
inline constexpr std::string_view kFixStepsMacOnly = "Send fix steps is for Macs only";
inline constexpr std::string_view kLinkOnTheWay = "A folder on the way is a link";

using ProfileSource = std::function<Result<std::vector<os::ProfileEntry>>()>;
using DriveLookup = std::function<std::optional<std::string>()>;

// The service's "SystemDrive" variable when it is set and valid UTF-8.
std::optional<std::string> environment_system_drive();

// What the tools reach of the PC besides its processes, so tests can put
// fixtures in place of the machine's services and accounts.
struct ToolPlatform {
    platform::ServiceManager& services;
    // An error stands for a profile list that cannot be opened.
    ProfileSource profiles = [] { return os::profile_list(); };
    DriveLookup system_drive = environment_system_drive;
};

// Blocking: the listings and the history run to their end, while ending a
// process and controlling a service ask `stop` once before they change anything.
// `notify` is left false for the caller to set.
commands::RunOutcome run_tool_command(const commands::ToolRequest& request, const StopCheck& stop,
                                      const ToolPlatform& platform);

// A profile list subkey of a person: a domain or local account ("S-1-5-21-")
// or an Entra ID one ("S-1-12-1-"), not the copy Windows keeps as ".bak".
bool is_profile_subkey(std::string_view name);

struct PersonFolder {
    std::filesystem::path folder;
    std::string user;
    friend bool operator==(const PersonFolder&, const PersonFolder&) = default;
};
// The profile folder with "%SystemDrive%" replaced by `drive` ("C:" when none),
// and the person named after its last component (the subkey's name without one).
PersonFolder person_folder(std::string_view image_path, std::string_view subkey,
                           const std::optional<std::string>& drive);

// "powershell" for ConsoleHost's history file, "powershell (<host>)" for any other.
std::string history_shell_label(std::string_view file_name);

}  // namespace velmora::manage
