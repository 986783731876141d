#include "platform/files/held_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/files/storage/paths.hpp"

namespace velmora::platform::files {
namespace {

std::unexpected<Error> os_error(std::string what, std::string_view name, int code) {
    return std::unexpected(Error::platform(std::move(what) + " \"" + std::string(name) + "\"", code));
}

Status check_mode(mode_t mode, bool directory_expected) {
    const bool right = directory_expected ? S_ISDIR(mode) : S_ISREG(mode);
    if (!right) return fail("Unexpected file type");
    return {};
}

// The identity of whatever is at `name` now, the entry itself, never a link's target.
Result<FileIdentity> entry_identity(int dir, std::string_view name) {
    struct stat st{};
    if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return os_error("Cannot read", name, errno);
    return FileIdentity{st.st_dev, st.st_ino};
}

// Names given to the folder operations are single names inside the folder,
// never a way into another one.
Status check_name(std::string_view name) {
    if (!velmora::files::storage::is_openable_name(name)) return fail("Invalid file name");
    return {};
}

Status check_still(int dir, int file, std::string_view name) {
    if (Status valid = check_name(name); !valid) return valid;
    const Result<FileIdentity> open = file_identity(file);
    if (!open) return fail(open.error());
    const Result<FileIdentity> entry = entry_identity(dir, name);
    if (!entry) return fail(entry.error());
    if (*entry != *open) return fail("File changed while it was opened");
    return {};
}

}  // namespace

Result<FileIdentity> file_identity(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_errno("Cannot read file information");
    return FileIdentity{st.st_dev, st.st_ino};
}

Status check_kind(int fd, bool directory_expected) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_errno("Cannot read file information");
    return check_mode(st.st_mode, directory_expected);
}

namespace {

Result<std::vector<std::string>> split_absolute(std::string_view path) {
    if (!path.starts_with('/')) return fail("Absolute local directory required");
    std::vector<std::string> names;
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "..") return fail("Relative traversal is not allowed");
        if (!part.empty() && part != ".") names.emplace_back(part);
        at = end + 1;
    }
    return names;
}

// Opens each of `names` below the last folder of `chain`. O_PATH opens a link
// itself instead of following it, so the kind check sees and refuses it.
Status walk(std::vector<Fd>& chain, const std::vector<std::string>& names, const dev_t* device) {
    for (const std::string& name : names) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return fail("Invalid path component");
        Fd next(::openat(chain.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return os_error("Cannot open folder", name, errno);
        struct stat st{};
        if (::fstat(next.get(), &st) != 0) return os_error("Cannot read", name, errno);
        if (Status kind = check_mode(st.st_mode, true); !kind) return kind;
        if (device != nullptr && st.st_dev != *device) return fail("Unexpected file type");
        chain.push_back(std::move(next));
    }
    return {};
}

// The components of the absolute `path`, and a chain that holds "/" so far.
Status start_chain(std::string_view path, std::vector<std::string>& names, std::vector<Fd>& chain) {
    Result<std::vector<std::string>> split = split_absolute(path);
    if (!split) return fail(split.error());
    names = std::move(*split);
    chain.reserve(names.size() + 1);
    chain.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!chain.back()) return os_error("Cannot open folder", "/", errno);
    return {};
}

}  // namespace

Result<HeldDirectory> HeldDirectory::open(std::string_view path) {
    std::vector<std::string> names;
    std::vector<Fd> chain;
    if (Status started = start_chain(path, names, chain); !started) return fail(started.error());
    if (Status walked = walk(chain, names, nullptr); !walked) return fail(walked.error());
    return HeldDirectory(std::string(path), std::move(chain));
}

Result<HeldDirectory> HeldDirectory::open_on_drive(std::string_view drive_root,
                                                   const std::vector<std::string>& components, std::string display) {
    Result<HeldDirectory> root = open(drive_root);
    if (!root) return root;
    struct stat st{};
    if (::fstat(root->fd(), &st) != 0) return os_error("Cannot read", drive_root, errno);
    std::vector<Fd> chain = std::move(root->chain_);
    if (Status walked = walk(chain, components, &st.st_dev); !walked) return fail(walked.error());
    return HeldDirectory(std::move(display), std::move(chain));
}

Result<HeldDirectory> HeldDirectory::open_for_account(std::string_view path, uid_t owner, bool create) {
    std::vector<std::string> names;
    std::vector<Fd> chain;
    if (Status started = start_chain(path, names, chain); !started) return fail(started.error());
    bool owners = false;  // inside the account's own folders
    for (const std::string& name : names) {
        const int parent = chain.back().get();
        Fd next(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        bool made = false;
        if (!next && errno == ENOENT && create && owners) {
            if (::mkdirat(parent, name.c_str(), 0700) == 0) made = true;
            else if (errno != EEXIST) return os_error("Cannot create folder", name, errno);
            next = Fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) return os_error("Cannot open folder", name, errno);
        struct stat st{};
        if (::fstat(next.get(), &st) != 0) return os_error("Cannot read", name, errno);
        if (S_ISLNK(st.st_mode)) return os_error("A link is in the way at", name, ELOOP);
        if (!S_ISDIR(st.st_mode)) return os_error("Not a folder:", name, ENOTDIR);
        // Only a folder made here, still root's, is handed over.
        if (made && st.st_uid == ::geteuid() && st.st_uid != owner) {
            if (::fchownat(next.get(), "", owner, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
                return os_error("Cannot give the folder to its account", name, errno);
            st.st_uid = owner;
        }
        if (st.st_uid == owner) owners = true;
        else if (owners || st.st_uid != 0) return os_error("The folder belongs to another account:", name, EACCES);
        chain.push_back(std::move(next));
    }
    if (!owners) return os_error("The folder is not the account's own:", path, EACCES);
    return HeldDirectory(std::string(path), std::move(chain));
}

Result<Fd> HeldDirectory::open_file(std::string_view name, bool write, bool create_new) const {
    if (!velmora::files::storage::is_openable_name(name)) return fail("Invalid file name");
    // O_NONBLOCK keeps a pipe put in the file's place from stalling the open;
    // the kind check then refuses it.
    int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (create_new) flags |= O_CREAT | O_EXCL;
    const std::string text(name);
    Fd file(::openat(fd(), text.c_str(), flags, 0666));
    if (!file) {
        if (errno == ELOOP) return fail("Unexpected file type");
        return os_error("Cannot open", name, errno);
    }
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return os_error("Cannot read", name, errno);
    if (Status kind = check_mode(st.st_mode, false); !kind) return fail(kind.error());
    if (::fcntl(file.get(), F_SETFL, 0) != 0) return os_error("Cannot open", name, errno);
    if (write) {
        // Writers exclude each other as Windows' share mode none would.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return os_error("Cannot lock", name, errno);
        if (st.st_nlink != 1) return fail("Hard-linked partial files are not accepted");
    }
    return file;
}

bool HeldDirectory::is_plain_entry(std::string_view name) const {
    struct stat folder{};
    struct stat entry{};
    if (::fstat(fd(), &folder) != 0) return false;
    if (::fstatat(fd(), std::string(name).c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return (S_ISREG(entry.st_mode) || S_ISDIR(entry.st_mode)) && entry.st_dev == folder.st_dev;
}

Result<bool> HeldDirectory::exists(std::string_view name) const {
    if (Status valid = check_name(name); !valid) return fail(valid.error());
    struct stat st{};
    if (::fstatat(fd(), std::string(name).c_str(), &st, 0) == 0) return true;
    if (errno == ENOENT) return false;
    return os_error("Cannot read", name, errno);
}

Status HeldDirectory::rename_open_file(int file, std::string_view from, std::string_view to) const {
    if (Status valid = check_name(to); !valid) return valid;
    if (Status same = check_still(fd(), file, from); !same) return same;
    const std::string from_text(from);
    const std::string to_text(to);
    if (::renameat2(fd(), from_text.c_str(), fd(), to_text.c_str(), RENAME_NOREPLACE) != 0)
        return os_error("Cannot rename", from, errno);
    // Another process may have put a file at `from` between the check and the
    // rename; then that file is moved back and nothing else is touched.
    if (Status moved = check_still(fd(), file, to); !moved) {
        if (::renameat2(fd(), to_text.c_str(), fd(), from_text.c_str(), RENAME_NOREPLACE) != 0)
            return os_error("Cannot rename back", to, errno);
        return fail("File changed while it was opened");
    }
    return {};
}

Status HeldDirectory::remove_open_file(int file, std::string_view name) const {
    if (Status same = check_still(fd(), file, name); !same) return same;
    if (::unlinkat(fd(), std::string(name).c_str(), 0) != 0) return os_error("Cannot delete", name, errno);
    return {};
}

std::string migrate_product_folder(const HeldDirectory& base, std::string_view name, std::string_view former) {
    std::string prefix = base.path();
    if (!prefix.ends_with('\\') && !prefix.ends_with('/')) prefix += prefix.starts_with('/') ? '/' : '\\';
    const std::string current(name);
    const std::string old(former);
    struct stat st{};
    if (::fstatat(base.fd(), current.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return prefix + current;
    if (::fstatat(base.fd(), old.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (::renameat2(base.fd(), old.c_str(), base.fd(), current.c_str(), RENAME_NOREPLACE) != 0)
            return prefix + old;
    }
    return prefix + current;
}

}  // namespace velmora::platform::files
