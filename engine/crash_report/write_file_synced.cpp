/*
 * Writes whole files through raw system calls so that both the bytes and the name survive a power
 * loss. The two write functions share one loop and differ only in how they treat a file that
 * already has the name. To replace a file, a caller writes a temporary one, then renames it with
 * rename_synced, which flushes the folder last; renaming before the bytes are flushed could leave
 * the name on incomplete contents.
 */
#include "engine/crash_report/write_file_synced.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::crash_report {
namespace {

std::unexpected<Error> failed(const char* what, const std::filesystem::path& path, int code) {
    return std::unexpected(Error::platform(std::string("Could not ") + what + " " + path.string(), code));
}

// `create` is the one flag that differs between callers: O_TRUNC empties an existing file, O_EXCL
// refuses one.
Status write_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, int create) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | create, 0600);
    if (fd < 0) return failed("create", path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so each turn resumes at `done`; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return failed("write", path, code);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return failed("flush", path, code);
    }
    if (::close(fd) != 0) return failed("close", path, errno);
    return {};
}

}  // namespace

Status write_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    return write_synced(path, bytes, O_TRUNC);
}

Status write_new_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // A missing file is the normal case. unlink removes a link itself, not its target, and if the
    // name is taken again before the open, O_EXCL makes that open fail.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove", path, errno);
    return write_synced(path, bytes, O_EXCL);
}

Status sync_folder_of(const std::filesystem::path& path) {
    // A bare name such as "a.dat" has no parent path, so the current folder is flushed.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed("open", folder, errno);
    const int synced = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (synced != 0) return failed("flush", folder, code);
    return {};
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) != 0) return failed("replace", to, errno);
    } else if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(
            Error::platform("Could not move " + from.string() + " to " + to.string(), errno));
    }
    // An error from here comes after the rename took effect: `to` already names the new file,
    // though perhaps not durably.
    return sync_folder_of(to);
}

}  // namespace velmora::crash_report
