#include "desktop/shortcuts/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/core/thread.hpp"
#include "engine/core/utf8.hpp"
#include "engine/core/version.hpp"
#include "engine/paths/paths.hpp"
#include "platform/os/text_file.hpp"
#include "platform/shortcuts/desktop_entry.hpp"

namespace velmora::desktop::shortcuts {
namespace {

namespace fs = std::filesystem;
using platform::shortcuts::DesktopEntry;
using platform::shortcuts::kMaxShortcutBytes;
using platform::shortcuts::read_launcher;

constexpr std::string_view kExtension = "desktop";

std::string shortcut_name(const os::InstallNames& names) { return std::string(names.start_menu_name) + ".desktop"; }

// A launcher's file name: an extension "desktop" in any ASCII case after at least one character.
bool launcher_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && os::equal_ascii_case(name.substr(dot + 1), kExtension);
}

struct HostPrograms {
    fs::path former;
    fs::path current;
};

// Points one launcher at the current program when it starts the former one, and renames a
// former-named one in a folder that allows it. Every failure leaves the launcher as it was.
void rewrite_launcher(const fs::path& path, const HostPrograms& programs, bool renaming) {
    mode_t mode = 0644;
    const auto text = read_launcher(path, mode);
    if (!text) return;
    auto entry = DesktopEntry::read(*text);
    if (!entry || entry->program().empty() ||
        shortcut_path_key(entry->program()) != shortcut_path_key(programs.former.string()))
        return;
    const std::string former_folder = programs.former.parent_path().string();
    if (same_shortcut_path(entry->working_folder(), former_folder) &&
        !entry->set_working_folder(programs.current.parent_path().string()))
        return;
    if (same_shortcut_path(entry->icon(), programs.former.string()) && !entry->set_icon(programs.current.string()))
        return;
    if (!entry->set_program(programs.current.string())) return;
    if (!os::replace_text_file(path, entry->text(), "Could not save the launcher " + path.string())) return;
    // The new file was made with the default mode: a launcher marked executable (trusted) stays so.
    (void)::chmod(path.c_str(), mode);

    if (!renaming || path.filename() != shortcut_name(os::kFormerNames)) return;
    const fs::path renamed = path.parent_path() / shortcut_name(os::kCurrentNames);
    struct stat st {};
    if (::lstat(renamed.c_str(), &st) == 0 || errno != ENOENT) return;
    // Never over a launcher that appeared in the meantime.
    (void)::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, renamed.c_str(), RENAME_NOREPLACE);
}

struct SearchedFolder {
    Result<fs::path> (*folder)();
    int depth;
    bool renaming;
};

constexpr SearchedFolder kSearched[] = {
    {&paths::desktop_folder, 0, true},
    {&paths::user_applications_folder, kApplicationsDepth, true},
};

}  // namespace

std::string shortcut_path_key(std::string_view path) {
    std::string key = utf8::sanitized(path);
    for (char& c : key)
        if (c == '/') c = '\\';
    while (!key.empty() && key.back() == '\\') key.pop_back();
    return utf8::lowered(key);
}

bool same_shortcut_path(std::string_view first, std::string_view second) {
    return !first.empty() && shortcut_path_key(first) == shortcut_path_key(second);
}

std::vector<fs::path> collect_shortcut_files(const fs::path& folder, int depth) {
    std::vector<fs::path> found;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        if (::lstat(entry.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth <= 0) continue;
            auto below = collect_shortcut_files(entry, depth - 1);
            found.insert(found.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
        } else if (S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxShortcutBytes) &&
                   launcher_name(entry.filename().string())) {
            found.push_back(entry);
        }
    }
    return found;
}

void migrate_host_shortcuts(const fs::path& data_folder, const fs::path& marker) {
    auto former_folder = os::program_files_path(os::kFormerNames.host_folder);
    auto current_folder = os::program_files_path(os::kCurrentNames.host_folder);
    if (!former_folder || !current_folder) return;
    const HostPrograms programs{*former_folder / os::kFormerNames.status_program,
                                *current_folder / os::kCurrentNames.status_program};
    // Without the current program there is nothing to point at: no marker, so the next start
    // tries again.
    struct stat st {};
    if (::stat(programs.current.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;

    for (const SearchedFolder& searched : kSearched) {
        auto folder = searched.folder();
        if (!folder) continue;
        for (const fs::path& launcher : collect_shortcut_files(*folder, searched.depth))
            rewrite_launcher(launcher, programs, searched.renaming);
    }

    std::error_code ec;
    paths::create_private_folders(data_folder, ec);
    if (ec) return;
    (void)os::replace_text_file(marker, kProductVersion, "Could not write " + marker.string());
}

std::optional<MigrationPlace> migration_place(runtime::LaunchMode mode, const os::InstallNames& names) {
    if (mode != runtime::LaunchMode::installed_host || names.is_legacy()) return std::nullopt;
    auto folder = paths::local_app_data();
    if (!folder) return std::nullopt;
    MigrationPlace place{*folder, *folder / kMarkerFileName};
    struct stat st {};
    // Anything of that name counts, a folder or a dangling link too; an unreadable one as well.
    if (::lstat(place.marker.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    return place;
}

void start_host_shortcut_migration(runtime::LaunchMode mode, const os::InstallNames& names) {
    auto place = migration_place(mode, names);
    if (!place) return;
    (void)spawn_named_thread("shortcut-move",
                             [place = std::move(*place)] { migrate_host_shortcuts(place.data_folder, place.marker); });
}

}  // namespace velmora::desktop::shortcuts
