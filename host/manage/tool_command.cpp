#include "host/manage/tool_command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/history/history.hpp"
#include "host/manage/processes.hpp"
#include "host/manage/services.hpp"
#include "platform/os/account.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;
using commands::RunOutcome;

constexpr std::size_t kProfilesLookedAt = 200;
constexpr std::size_t kFilesPerPerson = 5;
constexpr std::string_view kDrivePlaceholder = "%SystemDrive%";
constexpr std::string_view kDefaultDrive = "C:";
constexpr std::string_view kHistorySuffix = "_history.txt";
constexpr std::string_view kConsoleHost = "ConsoleHost";
constexpr std::string_view kShell = "powershell";
// PSReadLine's history folder below a home.
constexpr std::array<std::string_view, 4> kFoldersOnTheWay{".local", "share", "powershell", "PSReadLine"};

RunOutcome failed(std::string_view reason) {
    RunOutcome o;
    o.state = std::string(commands::kFailed);
    o.reason = std::string(reason);
    o.reason_code = std::string(commands::kCodeOther);
    return o;
}

RunOutcome done(json::Value result) {
    RunOutcome o;
    o.state = std::string(commands::kDone);
    o.tool_result = std::move(result);
    return o;
}

ServiceAction action_of(commands::ServiceAction action) {
    switch (action) {
        case commands::ServiceAction::start: return ServiceAction::start;
        case commands::ServiceAction::stop: return ServiceAction::stop;
        case commands::ServiceAction::restart: return ServiceAction::restart;
    }
    return ServiceAction::start;
}

RunOutcome end_process_outcome(const commands::EndProcessTool& tool, const StopCheck& stop) {
    auto answer = end_process(tool.pid, tool.name, std::optional<std::string>(tool.start_time), go_ahead_of(stop));
    if (!answer) return commands::timeout_outcome(std::move(answer.error()), commands::cancelled_outcome);
    const json::Value* ended = answer->find("ended");
    const bool* gone = ended != nullptr ? ended->as_bool() : nullptr;
    // An answer that does not say the process is gone is dropped, whatever else it holds.
    if (gone == nullptr || !*gone) return failed(kProcessStillThere);
    return done(std::move(*answer));
}

RunOutcome service_outcome(const commands::ServiceTool& tool, const StopCheck& stop, const ToolPlatform& platform) {
    auto answer = control_service(platform.services, tool.name, action_of(tool.action), go_ahead_of(stop));
    if (!answer) return commands::timeout_outcome(std::move(answer.error()), commands::cancelled_outcome);
    return done(std::move(*answer));
}

enum class EntryKind { missing, folder, other };

// The entry itself, never what a link names: a link is "other", as a Windows
// reparse point fails the directory test.
EntryKind entry_kind(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return EntryKind::missing;
    return S_ISDIR(status.st_mode) ? EntryKind::folder : EntryKind::other;
}

// The history files of one folder in directory order; none when the folder
// cannot be opened. A folder named like a history file is passed on too, for the
// reader to refuse as not a plain file.
std::optional<std::vector<fs::path>> history_files(const fs::path& folder) {
    // Not followed, should the checked folder have been swapped for a link since.
    Fd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(handle.get()), ::closedir);
    if (!listing) return std::nullopt;
    handle.release();
    std::vector<fs::path> files;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view raw(entry->d_name);
        const std::string name = utf8::sanitized(raw);
        if (name.size() >= kHistorySuffix.size() && name.ends_with(kHistorySuffix)) files.push_back(folder / raw);
    }
    return files;
}

// Adds the person's entries: none when the profile cannot be read, the link
// entry when a folder on the way is not a plain folder, else one per history
// file (the first five by name).
void add_person(const os::ProfileEntry& profile, const std::optional<std::string>& drive,
                std::vector<json::Value>& entries) {
    if (!is_profile_subkey(profile.subkey) || !profile.image_path) return;
    const PersonFolder person = person_folder(*profile.image_path, profile.subkey, drive);
    // A profile folder that is missing, or is itself a link, is not looked into at all.
    fs::path path = person.folder;
    if (entry_kind(path) != EntryKind::folder) return;
    for (const std::string_view step : kFoldersOnTheWay) {
        path /= step;
        switch (entry_kind(path)) {
            case EntryKind::missing: return;
            case EntryKind::other:
                entries.push_back(history::skipped_entry(person.user, kShell, kLinkOnTheWay));
                return;
            case EntryKind::folder: break;
        }
    }
    auto files = history_files(path);
    if (!files) return;
    std::sort(files->begin(), files->end());
    if (files->size() > kFilesPerPerson) files->resize(kFilesPerPerson);

    // The file's owner must be the account the subkey's SID names.
    const std::optional<std::uint32_t> uid = os::account_uid(profile.subkey);
    const history::OwnerCheck owner = [uid](int, const struct stat& status) {
        return uid.has_value() && status.st_uid == *uid;
    };
    for (const fs::path& file : *files) {
        const std::string label = history_shell_label(utf8::sanitized(file.filename().native()));
        entries.push_back(history::read_person_history(person.user, label, file, owner));
    }
}

RunOutcome shell_history_outcome(const ToolPlatform& platform) {
    auto profiles = platform.profiles();
    if (!profiles) return failed(profiles.error().message());
    const std::optional<std::string> drive = platform.system_drive ? platform.system_drive() : std::nullopt;
    std::vector<json::Value> entries;
    const std::size_t looked_at = std::min(profiles->size(), kProfilesLookedAt);
    for (std::size_t i = 0; i < looked_at; ++i) add_person((*profiles)[i], drive, entries);
    return done(history::history_answer(std::move(entries)));
}

}  // namespace

std::optional<std::string> environment_system_drive() {
    const char* value = std::getenv("SystemDrive");
    if (value == nullptr) return std::nullopt;
    std::size_t scalars = 0;
    if (!utf8::count(value, scalars)) return std::nullopt;
    return std::string(value);
}

bool is_profile_subkey(std::string_view name) {
    return (name.starts_with("S-1-5-21-") || name.starts_with("S-1-12-1-")) && !name.ends_with(".bak");
}

PersonFolder person_folder(std::string_view image_path, std::string_view subkey,
                           const std::optional<std::string>& drive) {
    const std::string_view with = drive ? std::string_view(*drive) : kDefaultDrive;
    std::string text;
    std::size_t at = 0;
    for (std::size_t found; (found = image_path.find(kDrivePlaceholder, at)) != std::string_view::npos;) {
        text.append(image_path.substr(at, found - at));
        text.append(with);
        at = found + kDrivePlaceholder.size();
    }
    text.append(image_path.substr(at));

    PersonFolder person{fs::path(text), std::string(subkey)};
    // The last named component: a trailing "/" or "." names none, and a path
    // ending in ".." or a root alone has no name to give.
    fs::path last;
    for (const fs::path& part : person.folder) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last.empty() && last != ".." && last != last.root_path()) person.user = utf8::sanitized(last.native());
    return person;
}

std::string history_shell_label(std::string_view file_name) {
    std::string_view host = file_name;
    while (host.ends_with(kHistorySuffix)) host.remove_suffix(kHistorySuffix.size());
    if (host == kConsoleHost) return std::string(kShell);
    return std::string(kShell) + " (" + std::string(host) + ")";
}

RunOutcome run_tool_command(const commands::ToolRequest& request, const StopCheck& stop,
                            const ToolPlatform& platform) {
    return std::visit(
        [&](const auto& tool) -> RunOutcome {
            using Tool = std::decay_t<decltype(tool)>;
            if constexpr (std::is_same_v<Tool, commands::ProcessesTool>) {
                return commands::rows_outcome(collect_processes());
            } else if constexpr (std::is_same_v<Tool, commands::ServicesTool>) {
                return commands::rows_outcome(collect_services(platform.services));
            } else if constexpr (std::is_same_v<Tool, commands::EndProcessTool>) {
                return end_process_outcome(tool, stop);
            } else if constexpr (std::is_same_v<Tool, commands::ServiceTool>) {
                return service_outcome(tool, stop, platform);
            } else if constexpr (std::is_same_v<Tool, commands::ShellHistoryTool>) {
                return shell_history_outcome(platform);
            } else {
                static_assert(std::is_same_v<Tool, commands::FixStepsTool>);
                return failed(kFixStepsMacOnly);
            }
        },
        request);
}

}  // namespace velmora::manage
