#pragma once
// The owner and access entries of a file or folder, read without following a
// final symbolic link, and the few changes the Host makes to them: taking a
// folder over for root and creating a root-only folder.
//
// Who may act maps to POSIX as follows: LocalSystem and Administrators are
// uid 0 (and gid 0 for a group); an access entry is an entry of the POSIX
// access list (or of the mode bits, which are its three base entries) that
// grants any permission. A folder's default list only says what new files
// inherit, so its entries are reported as inherit-only.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::platform {

struct AccessEntry {
    enum class Kind : std::uint8_t { owner, owning_group, other, named_user, named_group };
    Kind kind = Kind::owner;
    std::uint32_t id = 0;     // uid or gid the entry names (owner and group: the file's)
    unsigned permissions = 0; // r = 4, w = 2, x = 1
    bool inherit_only = false;

    // The entry names root (LocalSystem or Administrators).
    bool names_root() const noexcept { return id == 0 && kind != Kind::other; }
};

struct FileSecurity {
    bool is_link = false;
    bool is_directory = false;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    // Only entries that grant something, access list first, then the default list.
    std::vector<AccessEntry> entries;
};

// Fails with the errno of lstat or of reading the access lists. A link is
// reported without its access entries.
Result<FileSecurity> read_file_security(const std::filesystem::path& path);

// Makes root the owner and group of `path` itself (a link is changed, not its
// target), and for a file or folder removes every access but the owner's, all
// through one descriptor of the entry. Fails with "Could not take over {path}
// ({code})", or when the name no longer names that entry afterwards.
Status take_over_for_root(const std::filesystem::path& path);

// What restrict_entry makes of an entry: root its owner and group (or the owner kept), and
// the mode of a folder or of a file.
struct TakeOver {
    bool to_root = true;
    mode_t folder_mode = 0700;
    mode_t file_mode = 0600;
};
// take_over_for_root with another owner rule and modes; the same failures.
Status restrict_entry(const std::filesystem::path& path, const TakeOver& how);

// Creates one folder owned by root with the given group, mode 0700 and no
// extended entries; parents are not created. Fails with the errno of the call.
Status create_root_folder(const std::filesystem::path& path, std::uint32_t group);

// Whether this process may change owners of files of other accounts
// (CAP_CHOWN and CAP_FOWNER in its effective set).
bool holds_take_over_capabilities();

}  // namespace velmora::platform
