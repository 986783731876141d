#pragma once
// Folders of the file area held open by descriptor. Windows pins a held
// folder chain so that nothing along it can be moved or swapped for a link
// while an operation runs; Linux cannot, so every operation here acts relative
// to the descriptor of the folder that was opened (openat, renameat2 and
// unlinkat with O_NOFOLLOW), never by resolving a path string again. A folder
// moved or replaced by a link after it was opened is still the one reached.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"

namespace velmora::platform::files {

using velmora::Fd;

// Which file an open descriptor is: device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

Result<FileIdentity> file_identity(int fd);

// A link, or a folder where a file is expected or the reverse, fails with
// "Unexpected file type"; so does anything that is neither a regular file nor
// a folder (devices, pipes, sockets), which a Windows folder cannot hold.
Status check_kind(int fd, bool directory_expected);

class HeldDirectory {
public:
    // Opens "/" and then each component of the absolute `path` in turn below
    // the one before, never following a link ("Absolute local directory
    // required" for a relative path, "Relative traversal is not allowed" for
    // ".."; empty and "." components are dropped). Every descriptor of the
    // chain is kept for the life of the object.
    static Result<HeldDirectory> open(std::string_view path);

    // Opens the folder `components` below the mount point `drive_root` as
    // `open` does, refusing with "Unexpected file type" a component that lies
    // on another file system: a mount inside a drive is a way out of it, as
    // a mount-point folder is on Windows. The path is the drive's own text.
    static Result<HeldDirectory> open_on_drive(std::string_view drive_root, const std::vector<std::string>& components,
                                               std::string display);

    // Opens the folder `path` inside the tree of the account `owner` for a process acting for
    // that account (root writing a user's files), as `open` does, refusing what the account could
    // have put in the way: above the account's first own folder every component is root's, and
    // from that folder down every one is the account's (EACCES otherwise; ELOOP or ENOTDIR for a
    // link or a file; ENOENT for a missing one). With `create`, a missing folder is made (0700,
    // then given to the account) below one of the account's own folders only, so nothing but a
    // folder this call made ever changes hands.
    static Result<HeldDirectory> open_for_account(std::string_view path, uid_t owner, bool create);

    // The path as it was given.
    const std::string& path() const noexcept { return path_; }
    // The descriptor of the folder itself.
    int fd() const noexcept { return chain_.back().get(); }
    Result<FileIdentity> identity() const { return file_identity(fd()); }

    // Opens the file `name` in this folder, a valid file name or a partial
    // transfer name ("Invalid file name" otherwise). A link or a non-file is
    // refused with "Unexpected file type". For writing the file is opened read
    // and write and locked against every other writer (EWOULDBLOCK when one
    // holds it), and must have exactly one link ("Hard-linked partial files are
    // not accepted"). With `create_new` the file is created and EEXIST is the
    // error when the name is taken.
    Result<Fd> open_file(std::string_view name, bool write, bool create_new) const;

    // Whether the entry `name` may be listed: a file or folder itself, not a
    // link, a special file or a mount of another file system (all of which
    // Windows shows as reparse points or not at all). Never fails: an entry
    // that cannot be read is left out.
    bool is_plain_entry(std::string_view name) const;

    // The operations below take single names, as open_file does ("Invalid file
    // name" for anything else, such as "../x").

    // Whether anything is at `name` in this folder, links followed.
    Result<bool> exists(std::string_view name) const;

    // Moves the open file `file`, now at `from`, to `to` in this folder without
    // ever replacing anything: EEXIST when `to` is taken. Fails with "File
    // changed while it was opened" when `from` no longer is that file.
    Status rename_open_file(int file, std::string_view from, std::string_view to) const;

    // Removes `name` from this folder when it still is the open file `file`
    // ("File changed while it was opened" otherwise).
    Status remove_open_file(int file, std::string_view name) const;

private:
    HeldDirectory(std::string path, std::vector<Fd> chain) : path_(std::move(path)), chain_(std::move(chain)) {}

    std::string path_;
    std::vector<Fd> chain_;  // from "/" down, in path order
};

// The product's folder `name` in `base`, taking over the folder of the former
// name: the path of `name` when anything is there already or when the former
// folder (a real folder, not a link) could be renamed to it; the path of the
// former folder when that rename failed; else the path of `name`, which need
// not exist. Paths are `base`'s path joined with "\\", or with "/" when that
// is a local path.
std::string migrate_product_folder(const HeldDirectory& base, std::string_view name, std::string_view former);

}  // namespace velmora::platform::files
