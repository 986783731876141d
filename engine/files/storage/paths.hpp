#pragma once
// Folder paths a technician may name in a session's file area, and the names
// of partial-transfer files. Paths keep the Windows shape the protocol uses
// ("C:\Users\me", either separator); the drive map turns them into local
// folders. The ".." and link refusals keep paths unambiguous and stop link
// swaps; they are not a confinement: any local folder may be named.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::files::storage {

inline constexpr std::size_t kDirectoryPathBytes = 2048;
inline constexpr std::string_view kPartialPrefix = ".kz4w-";
inline constexpr std::string_view kPartialSuffix = ".part";
inline constexpr std::size_t kPartialNameBytes = 75;

// ".kz4w-", 64 hexadecimal digits of either case, ".part": exactly 75 bytes.
bool is_partial_transfer_name(std::string_view name);

// A name that may be opened inside a held folder: a valid file name or a
// partial-transfer name.
bool is_openable_name(std::string_view name);

// The drive kinds as Windows numbers them.
enum class DriveType : std::uint8_t { unknown = 0, no_root = 1, removable = 2, fixed = 3, remote = 4, cdrom = 5, ramdisk = 6 };

// Only removable, fixed and CD-ROM drives may hold requested folders.
constexpr bool is_requestable_drive(DriveType type) {
    return type == DriveType::removable || type == DriveType::fixed || type == DriveType::cdrom;
}

// An absolute local path taken apart: the drive letter as written and the
// folder names below the drive's root, in order.
struct DrivePath {
    char drive = 0;
    std::vector<std::string> components;
    friend bool operator==(const DrivePath&, const DrivePath&) = default;
};

// The type of the drive with this letter (any case).
using DriveTypeOf = std::function<DriveType(char drive)>;

// The checks on a requested folder path, in this order: at most 2048 bytes and
// no control character ("Invalid directory path"); a letter, ":" and a
// separator ("Only absolute local drive paths are supported"); a requestable
// drive ("Network and device paths are not allowed"); no ".." ("Relative
// traversal is not allowed") and only valid names ("Invalid path component").
// Repeated and trailing separators and "." components are dropped.
Result<DrivePath> check_requested_path(std::string_view path, const DriveTypeOf& drive_type);

// An absolute path ("Absolute local directory required" otherwise) split into
// its components; ".." fails with "Relative traversal is not allowed". Names
// are not judged here: the folder may be one the Host chose itself.
Result<DrivePath> split_absolute_path(std::string_view path);

// The text of a path as the Host shows it to the Viewer: ill-formed UTF-8
// replaced, a leading verbatim prefix "\\?\" removed.
std::string display_path(std::string_view path);

}  // namespace velmora::files::storage
