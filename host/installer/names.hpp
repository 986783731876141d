#pragma once
// The current product name on what an installation shows outside its services: both
// services' display names, the Programs and Features entry and the shortcuts (`.desktop`
// files in the applications menu, its "Morvath" folder and on the public desktop).

#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "host/installer/services.hpp"
#include "platform/registry/store.hpp"

namespace velmora::installer {

inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr std::string_view kCurrentShortcut = "Velmora Host.desktop";
inline constexpr std::string_view kFormerShortcut = "Olvenar Host.desktop";

struct NameRefresh {
    ServiceControl& control;
    const registry::Store& registry;
    audit::EventLog& log;
    // The names table of the installation: the process's own.
    const os::InstallNames& names = os::install_names();
};

// Runs its three steps, each to its end or its first failure, then writes one event for each
// step that failed: "The Velmora name could not be applied to the …".
void apply_current_names(const NameRefresh& refresh);

// The shortcuts that exist, folder by folder, current name first.
Result<std::vector<std::filesystem::path>> shortcut_paths();
// Points the shortcuts whose program is `old_program` (ASCII case ignored) at `new_program`,
// renaming a former-named one; answers how many were changed. Unreadable ones are skipped.
Result<int> retarget_shortcuts(std::string_view old_program, const std::filesystem::path& new_program);

}  // namespace velmora::installer
