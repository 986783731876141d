#pragma once
// Installed apps for management: the uninstall entries of the registry store
// (the machine's in both views and the signed-in user's), and removal through
// the app's own uninstaller, run unattended only when it is an MSI product, a
// quiet uninstall command or a bare program whose files only administrators
// can change. Programs are named in the Windows form ("C:\..."): the file
// area's drive letters say where they are.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/list.hpp"
#include "host/manage/jobs.hpp"
#include "platform/registry/store.hpp"

namespace velmora::manage {

inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::size_t kUninstallEntries = 4000;
inline constexpr std::string_view kNoSilentUninstaller =
    "This app has no silent uninstaller Velmora can run safely; remove it from Programs and Features on the desktop";

struct UninstallEntry {
    std::optional<std::string> quiet;      // "QuietUninstallString"
    std::optional<std::string> uninstall;  // "UninstallString"
    bool windows_installer = false;        // "WindowsInstaller" is the number 1
};
UninstallEntry read_uninstall_entry(const registry::Store& store, const registry::Key& key);

// Where a Windows path's file is on this machine; nothing when no drive has its letter.
using ProgramPlace = std::function<std::optional<std::filesystem::path>(std::string_view windows_path)>;
// Through the file area's drive map.
ProgramPlace drive_map_programs();

std::optional<std::string> normalize_product_code(std::string_view text);
std::optional<std::string> find_product_code(std::string_view text);
// The program (its local path) and the trimmed argument text of a command line, or a refusal.
Result<UninstallProgram> parse_uninstall_command(std::string_view text, const ProgramPlace& place);
Result<UninstallCommand> choose_uninstaller(const UninstallEntry& entry, std::string_view key_name,
                                            const ProgramPlace& place);

// A page of the apps cached under `key`; never fails.
Result<json::Value> list_apps(const registry::Store& store, ManageState& state, std::string_view key,
                              std::uint32_t offset, const std::optional<std::string>& sid, const ProgramPlace& place);
// A machine app's removal with a time limit of 900 seconds.
Result<json::Value> uninstall_app(const registry::Store& store, std::string_view id, const ProgramPlace& place,
                                  const JobClock& now = {});
// A per-user app's removal in the user's worker, from HKEY_CURRENT_USER, with 100 seconds.
Result<json::Value> uninstall_user_app(const registry::Store& store, std::string_view key_name,
                                       const ProgramPlace& place, const JobClock& now = {});

}  // namespace velmora::manage
