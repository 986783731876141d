#pragma once
// Moving the user's Host launchers from the former product's program to the current one: the
// launchers (`.desktop` files) on the Desktop and among the user's own applications that start
// "Olvenar Host/Olvenar-Host" are pointed at "Velmora Host/Velmora-Host", "Olvenar
// Host.desktop" is renamed "Velmora Host.desktop", and a marker keeps it to once a profile.
// Taskbar pins have no file form on this system, so they are not searched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/launch_mode.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::desktop::shortcuts {

inline constexpr std::string_view kMarkerFileName = "shortcuts-moved";
// Below the user's own applications, three levels of subfolders are searched; the Desktop's
// own entries only.
inline constexpr int kApplicationsDepth = 3;

// The text paths are compared by: ill-formed UTF-8 as U+FFFD, "/" as "\", trailing "\"
// dropped, lower case by the Unicode rules.
std::string shortcut_path_key(std::string_view path);
// The first is not empty and both have the same comparison text.
bool same_shortcut_path(std::string_view first, std::string_view second);

// The launchers in `folder` and, `depth` levels down, in its subfolders, in listing order;
// links are never followed and files above the size limit are left out. Empty when the folder
// is no folder (or a link) or cannot be read.
std::vector<std::filesystem::path> collect_shortcut_files(const std::filesystem::path& folder, int depth);

// Runs the move to its end on the calling thread and reports nothing: what it cannot change it
// leaves. The marker (the running version) is written into `data_folder`, made when missing,
// once the launchers were searched; not when the current Host program is missing.
void migrate_host_shortcuts(const std::filesystem::path& data_folder, const std::filesystem::path& marker);

struct MigrationPlace {
    std::filesystem::path data_folder;
    std::filesystem::path marker;
};
// Where the move would run for a process of `mode` under `names`: only the installed Host's
// status window under the current names, with a known data folder holding nothing named
// "shortcuts-moved".
std::optional<MigrationPlace> migration_place(runtime::LaunchMode mode, const os::InstallNames& names);
// The set-up step's start: the move on a thread of its own, not waited for; nothing when
// migration_place gives none.
void start_host_shortcut_migration(runtime::LaunchMode mode, const os::InstallNames& names = os::install_names());

}  // namespace velmora::desktop::shortcuts
