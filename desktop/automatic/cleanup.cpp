/*
 * Path checks and the deletion itself are kept apart. The checks compare only names and parents
 * and never touch the disk, while the deletion walks down from "/" holding an open descriptor for
 * each folder. clean_update_folders joins the two: it derives the installer's folder from the
 * scratch path, then passes on to remove_tree only those recorded folders that the checks accept.
 */
#include "desktop/automatic/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velmora::desktop::automatic {
namespace {

bool has_dot_component(const std::filesystem::path& p) {
    for (const auto& part : p) {
        if (part == "." || part == "..") return true;
    }
    return false;
}

// Removes `name` in the folder `dir` and, when it is a folder (not a link to one), everything in it.
void remove_entry(int dir, const char* name, int depth) noexcept {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dir, name, 0);
        return;
    }
    // Only folders are stopped here. One left at depth 257 keeps its parents non-empty, so their
    // final AT_REMOVEDIR fails and they stay too.
    if (depth > 256) return;  // deeper than any update folder; refuse rather than exhaust descriptors
    // The entry may have been swapped since fstatat; with O_NOFOLLOW a link put in its place makes
    // the open fail.
    const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    DIR* listing = ::fdopendir(sub);
    if (listing == nullptr) {
        ::close(sub);
        return;
    }
    // Names are collected before anything is deleted, because removing entries during readdir
    // leaves it unspecified what the listing still returns.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const std::string& n : names) remove_entry(sub, n.c_str(), depth + 1);
    ::closedir(listing);  // closes `sub`
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

std::optional<std::filesystem::path> installer_folder(const std::optional<std::filesystem::path>& scratch,
                                                      const std::filesystem::path& temp) {
    if (!scratch || !scratch->has_parent_path()) return std::nullopt;
    if (scratch->parent_path() != temp || !scratch->filename().string().starts_with("Velmora-setup-")) return std::nullopt;
    return scratch;
}

bool is_update_folder(const std::filesystem::path& folder, const std::filesystem::path& temp,
                      const std::optional<std::filesystem::path>& installer) {
    if (!folder.has_parent_path() || !folder.has_filename() || has_dot_component(folder)) return false;
    const std::string name = folder.filename().string();
    const auto parent = folder.parent_path();
    if (name.starts_with("Velmora-setup-")) return parent == temp;
    // With temp "/tmp" and installer "/tmp/Velmora-setup-7",
    // "/tmp/Velmora-setup-7/Velmora-update-1" passes; without an installer folder it is refused.
    if (name.starts_with("Velmora-update-")) return parent == temp || (installer && parent == *installer);
    return false;
}

void remove_tree(const std::filesystem::path& path) noexcept {
    if (!path.is_absolute() || !path.has_filename()) return;
    // Every folder on the way is opened without following a link: in the shared temporary
    // folder anyone may plant a link where an update folder used to be.
    int parent = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    // For "/tmp/Velmora-setup-7" this opens "tmp" below "/", and remove_entry then gets that
    // descriptor with the last name.
    for (const auto& part : path.parent_path().relative_path()) {
        const int next = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(parent);
        if (next < 0) return;
        parent = next;
    }
    remove_entry(parent, path.filename().c_str(), 0);
    ::close(parent);
}

void clean_update_folders(const std::filesystem::path& temp, const std::optional<std::filesystem::path>& staging,
                          const std::optional<std::filesystem::path>& scratch) {
    const auto installer_dir = installer_folder(scratch, temp);
    for (const auto& folder : {staging, scratch}) {
        if (folder && is_update_folder(*folder, temp, installer_dir)) remove_tree(*folder);
    }
}

}  // namespace velmora::desktop::automatic
