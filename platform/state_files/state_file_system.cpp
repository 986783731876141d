/*
 * Creates, renames and removes state files, and places or queries one-byte locks on them. A new
 * file is written and flushed before success is reported, and both renames go through
 * rename_synced, differing only in its last argument. The locks belong to the open file
 * description behind the caller's descriptor, so they last no longer than that description.
 */
#include "platform/state_files/state_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/fd.hpp"
#include "engine/crash_report/write_file_synced.hpp"

namespace velmora::platform {

Status write_new_file_with_mode(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    // O_EXCL fails on any existing name, a link included. Starting at 0600 keeps other accounts
    // out until the bytes are written and the final mode is set.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail_errno("Could not create " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Could not write " + path.string());
        // Zero bytes written sets no errno and would repeat the loop forever, so EIO stands in.
        if (n == 0) return std::unexpected(Error::platform("Could not write " + path.string(), EIO));
        done += static_cast<std::size_t>(n);
    }
    // Set on the descriptor, where the umask does not narrow it, and flushed with the bytes.
    if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return fail_errno("Could not set the mode of " + path.string());
    if (::fsync(fd.get()) != 0) return fail_errno("Could not flush " + path.string());
    return {};
}

Status PosixStateFileSystem::write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    return write_new_file_with_mode(path, bytes, 0600);
}

Status PosixStateFileSystem::replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return crash_report::rename_synced(from, to, true);
}

Status PosixStateFileSystem::move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return crash_report::rename_synced(from, to, false);
}

Status PosixStateFileSystem::remove_file(const std::filesystem::path& path) {
    // A link is removed itself, not its target; a missing name is a failure.
    if (::unlink(path.c_str()) != 0) return fail_errno("Could not remove " + path.string());
    return {};
}

namespace {

struct flock byte_at(off_t offset, short type) noexcept {
    // Zeroing matters beyond tidiness: the F_OFD commands demand l_pid 0.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = 1;
    return range;
}

}  // namespace

Status PosixStateFileSystem::lock_byte_shared(int fd, off_t offset) {
    struct flock range = byte_at(offset, F_RDLCK);
    // Does not wait: a conflicting write lock fails the call at once. The descriptor must be open
    // for reading.
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) return fail_errno("Could not lock");
    return {};
}

Result<bool> PosixStateFileSystem::byte_locked(int fd, off_t offset) {
    // Asking for a write lock finds shared holders too, as it conflicts with both kinds. Nothing
    // is locked, and locks held through this same description do not count.
    struct flock range = byte_at(offset, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return fail_errno("Could not ask about a lock");
    // The kernel sets l_type to F_UNLCK when the lock could be placed, otherwise it describes a
    // conflicting one.
    return range.l_type != F_UNLCK;
}

bool locks_unsupported(int code) noexcept {
    // EINVAL: a kernel without locks of open file descriptions; ENOLCK: no lock manager (NFS
    // without lockd); EOPNOTSUPP (ENOTSUP is the same number here): a file system that refuses them.
    static_assert(ENOTSUP == EOPNOTSUPP);
    return code == ENOLCK || code == EOPNOTSUPP || code == EINVAL;
}

StateFileSystem& posix_state_file_system() {
    static PosixStateFileSystem files;
    return files;
}

}  // namespace velmora::platform
