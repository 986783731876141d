#include "platform/files/drives.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace velmora::platform::files {
namespace {

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ') ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// mountinfo writes space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool parse_device(std::string_view text, unsigned& major, unsigned& minor) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const char* end = text.data() + text.size();
    const auto a = std::from_chars(text.data(), text.data() + colon, major);
    const auto b = std::from_chars(text.data() + colon + 1, end, minor);
    return a.ec == std::errc{} && a.ptr == text.data() + colon && b.ec == std::errc{} && b.ptr == end;
}

bool one_of(std::string_view type, std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, type) != names.end();
}

bool read_flag(const std::string& path) {
    std::ifstream in(path);
    char c = 0;
    return in.get(c) && c == '1';
}

bool sysfs_removable(unsigned major, unsigned minor) {
    const std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    // A partition has no flag of its own; its disk is the folder above.
    return read_flag(base + "/removable") || read_flag(base + "/../removable");
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::vector<std::string_view> fields = split_spaces(text.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        const auto dash = std::ranges::find(fields, std::string_view("-"));
        if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 2) continue;
        MountEntry entry;
        if (!parse_device(fields[2], entry.major, entry.minor)) continue;
        entry.root = unescape(fields[3]);
        entry.mount_point = unescape(fields[4]);
        entry.fs_type = std::string(*(dash + 1));
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<DriveType> drive_type_of(const MountEntry& mount, const RemovableOf& removable) {
    const std::string_view type = mount.fs_type;
    if (one_of(type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "davfs",
                      "fuse.sshfs", "fuse.rclone", "fuse.glusterfs", "fuse.davfs2"}))
        return DriveType::remote;
    if (one_of(type, {"tmpfs", "ramfs"})) return DriveType::ramdisk;
    if (one_of(type, {"iso9660", "udf"})) return DriveType::cdrom;
    if (one_of(type, {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs", "jfs", "reiserfs", "bcachefs", "overlay",
                      "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus"}))
        return mount.major != 0 && removable(mount.major, mount.minor) ? DriveType::removable : DriveType::fixed;
    return std::nullopt;
}

std::vector<Drive> assign_drives(const std::vector<MountEntry>& mounts, const RemovableOf& removable) {
    std::vector<const MountEntry*> last;  // the visible mount of each mount point
    for (const MountEntry& mount : mounts) {
        std::erase_if(last, [&](const MountEntry* seen) { return seen->mount_point == mount.mount_point; });
        last.push_back(&mount);
    }
    std::ranges::sort(last, {}, &MountEntry::mount_point);
    // Mounts inside kernel pseudo file systems (/dev/shm, /sys/fs/cgroup) are no volumes of their own.
    std::vector<std::string_view> pseudo;
    for (const MountEntry* mount : last) {
        if (!drive_type_of(*mount, removable)) pseudo.push_back(mount->mount_point);
    }
    const auto inside_pseudo = [&](std::string_view point) {
        return std::ranges::any_of(pseudo, [&](std::string_view outer) {
            return outer != "/" && point.size() > outer.size() && point.starts_with(outer) && point[outer.size()] == '/';
        });
    };
    std::vector<Drive> drives;
    char next = 'D';
    for (const MountEntry* mount : last) {
        if (mount->root != "/" || !mount->mount_point.starts_with('/')) continue;  // bind mounts of parts
        const std::optional<DriveType> type = drive_type_of(*mount, removable);
        if (!type || inside_pseudo(mount->mount_point)) continue;
        char letter = 0;
        if (mount->mount_point == "/")
            letter = 'C';
        else if (next <= 'Z')
            letter = next++;
        else
            continue;
        drives.push_back(Drive{letter, mount->mount_point, *type, mount->major, mount->minor});
    }
    std::ranges::sort(drives, {}, &Drive::letter);
    return drives;
}

namespace {

Result<HeldDirectory> open_drive_folder(const DriveMap& drives, const DrivePath& path, std::string display) {
    const Drive* drive = drives.drive(path.drive);
    if (drive == nullptr) return std::unexpected(Error::platform("Cannot open folder \"" + display + "\"", ENOENT));
    return HeldDirectory::open_on_drive(drive->mount_point, path.components, std::move(display));
}

}  // namespace

Result<HeldDirectory> open_drive_folder(const DriveMap& drives, const DrivePath& path) {
    std::string display{path.drive, ':', '\\'};
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        if (i > 0) display += '\\';
        display += path.components[i];
    }
    return open_drive_folder(drives, path, std::move(display));
}

Result<HeldDirectory> open_absolute_directory(const DriveMap& drives, std::string_view path) {
    Result<DrivePath> parts = velmora::files::storage::split_absolute_path(path);
    if (!parts) return fail(parts.error());
    return open_drive_folder(drives, *parts, std::string(path));
}

Result<HeldDirectory> resolve_directory(const DriveMap& drives, std::string_view root, std::string_view path) {
    if (path.empty()) return open_absolute_directory(drives, root);
    Result<DrivePath> parts =
        velmora::files::storage::check_requested_path(path, [&](char letter) { return drives.type_of(letter); });
    if (!parts) return fail(parts.error());
    return open_drive_folder(drives, *parts, std::string(path));
}

Result<DriveMap> DriveMap::current() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return fail_errno("Cannot read the mount table");
    std::ostringstream text;
    text << in.rdbuf();
    return DriveMap(assign_drives(parse_mountinfo(text.str()), sysfs_removable));
}

const Drive* DriveMap::drive(char letter) const {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    const auto it = std::ranges::find(drives_, letter, &Drive::letter);
    return it == drives_.end() ? nullptr : &*it;
}

DriveType DriveMap::type_of(char letter) const {
    const Drive* found = drive(letter);
    return found == nullptr ? DriveType::no_root : found->type;
}

std::optional<std::string> DriveMap::windows_path(std::string_view local) const {
    const Drive* best = nullptr;
    for (const Drive& drive : drives_) {
        const std::string_view mount = drive.mount_point;
        const bool inside = mount == "/" || (local.starts_with(mount) && (local.size() == mount.size() ||
                                                                          local[mount.size()] == '/'));
        if (inside && local.starts_with('/') && (best == nullptr || mount.size() > best->mount_point.size()))
            best = &drive;
    }
    if (best == nullptr) return std::nullopt;
    std::string out{best->letter, ':', '\\'};
    std::string_view rest = local.substr(best->mount_point == "/" ? 0 : best->mount_point.size());
    bool first = true;
    for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = rest.find('/', at);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view part = rest.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!first) out += '\\';
            out += part;
            first = false;
        }
        at = end + 1;
    }
    return out;
}

}  // namespace velmora::platform::files
