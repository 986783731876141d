/*
 * Maps the known folders onto the roots that engine/paths reports, and picks the current or the
 * former name table for an installation from the name of a folder. The table for this process
 * comes from the folder of its running executable, through the program lookup and then the folder
 * lookup. What the lookups return refers to the constant tables, so it stays valid for the life of
 * the program.
 */
#include "platform/os/known_folders.hpp"

#include <cerrno>
#include <system_error>

#include "engine/paths/paths.hpp"

namespace velmora::os {

bool equal_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bytes outside A to Z pass through unchanged, so accented letters in UTF-8 must match
        // byte for byte.
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Result<std::filesystem::path> known_folder_path(KnownFolder folder) {
    const paths::Roots r = paths::roots();
    std::filesystem::path p;
    switch (folder) {
        // Windows' own tools and its own folder are one place here.
        case KnownFolder::system:
        case KnownFolder::windows: p = r.system_folder; break;
        case KnownFolder::common_programs: p = r.start_menu_programs; break;
        case KnownFolder::public_desktop: p = r.public_desktop; break;
        case KnownFolder::program_files_x64: p = r.program_files; break;
    }
    // An unset root surfaces here as ENOENT, so callers are not handed an empty path.
    if (p.empty()) return fail(Error::platform("The known folder is not set", ENOENT));
    return p;
}

Result<std::filesystem::path> program_files_path(std::string_view folder_name) {
    auto root = known_folder_path(KnownFolder::program_files_x64);
    if (!root) return fail(std::move(root.error()));
    if (!root->is_absolute()) return fail("Invalid installation root");
    return *root / folder_name;
}

bool InstallNames::is_legacy() const noexcept { return *this == kFormerNames; }

const InstallNames& install_names_for_folder(const std::filesystem::path& folder) {
    const std::string name = folder.filename().string();
    // Either folder name selects the whole former table: "olvenar maintenance" matches, while any
    // other name falls through to the current one.
    if (equal_ascii_case(name, kFormerNames.host_folder) || equal_ascii_case(name, kFormerNames.maintenance_folder))
        return kFormerNames;
    return kCurrentNames;
}

const InstallNames& install_names_for_program(const std::filesystem::path& program) {
    if (program.empty() || !program.has_parent_path()) return kCurrentNames;
    return install_names_for_folder(program.parent_path());
}

const InstallNames& install_names() {
    static const InstallNames& names = []() -> const InstallNames& {
        std::error_code ec;
        // When the link can't be read the path is empty, which yields the current table instead of
        // an exception.
        return install_names_for_program(std::filesystem::read_symlink("/proc/self/exe", ec));
    }();
    return names;
}

}  // namespace velmora::os
