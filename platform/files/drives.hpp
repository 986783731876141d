#pragma once
// Drive letters over the mounts of this machine, so that the file area keeps
// the protocol's Windows-shaped paths: "/" is C:, every other mounted volume
// (a mount of a file system's own root) gets the next free letter from D in
// mount-point order. Each drive has the type Windows would report: network
// file systems are remote, tmpfs and ramfs RAM disks, ISO 9660 and UDF
// CD-ROMs, block devices that sysfs marks removable removable, other disk
// file systems fixed. Kernel pseudo file systems get no letter.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/files/storage/paths.hpp"
#include "platform/files/held_directory.hpp"

namespace velmora::platform::files {

using velmora::files::storage::DrivePath;
using velmora::files::storage::DriveType;

// One line of /proc/self/mountinfo, the fields used here.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;         // the folder of the file system mounted here
    std::string mount_point;  // octal escapes ("\040") undone
    std::string fs_type;
};

struct Drive {
    char letter = 0;  // upper case
    std::string mount_point;
    DriveType type = DriveType::unknown;
    unsigned major = 0;
    unsigned minor = 0;
};

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether the block device major:minor (or the disk it is a partition of) is removable.
using RemovableOf = std::function<bool(unsigned major, unsigned minor)>;

// The type of a mounted file system; none for a kernel pseudo file system.
std::optional<DriveType> drive_type_of(const MountEntry& mount, const RemovableOf& removable);

// Letters for the mounts, in the order described above. A mount point mounted
// over again keeps only its last mount.
std::vector<Drive> assign_drives(const std::vector<MountEntry>& mounts, const RemovableOf& removable);

class DriveMap {
public:
    explicit DriveMap(std::vector<Drive> drives) : drives_(std::move(drives)) {}

    // This machine's mounts, from /proc/self/mountinfo and /sys/dev/block.
    static Result<DriveMap> current();

    const std::vector<Drive>& drives() const noexcept { return drives_; }
    // The drive with this letter in either case, or none.
    const Drive* drive(char letter) const;
    // `no_root` for a letter no drive has, as Windows reports it.
    DriveType type_of(char letter) const;

    // "D:\a\b" for the local path /mnt/d/a/b: the drive whose mount point is
    // the longest leading part of the absolute `local` path.
    std::optional<std::string> windows_path(std::string_view local) const;

private:
    std::vector<Drive> drives_;
};

// Opens the folder of a drive path below its drive's mount point, held as
// `HeldDirectory::open_on_drive` holds it, with the path's own text ("C:\a")
// as its path. A letter that no drive has fails with ENOENT.
Result<HeldDirectory> open_drive_folder(const DriveMap& drives, const DrivePath& path);

// An absolute Windows-shaped folder path ("C:\Users\me") opened component by
// component and held, with the text as given as its path. The path's names
// are not judged: the Host's own folders are opened this way too.
Result<HeldDirectory> open_absolute_directory(const DriveMap& drives, std::string_view path);

// A folder the technician asked for: the file area's root when `path` is
// empty, else `path` after the checks of files::storage::check_requested_path
// against this machine's drive types.
Result<HeldDirectory> resolve_directory(const DriveMap& drives, std::string_view root, std::string_view path);

}  // namespace velmora::platform::files
