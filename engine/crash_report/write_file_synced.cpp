#include "engine/crash_report/write_file_synced.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::crash_report {
namespace {

std::unexpected<Error> failed(const char* what, const std::filesystem::path& path, int code) {
    return std::unexpected(Error::platform(std::string("Could not ") + what + " " + path.string(), code));
}

Status write_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, int create) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | create, 0600);
    if (fd < 0) return failed("create", path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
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
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove", path, errno);
    return write_synced(path, bytes, O_EXCL);
}

}  // namespace velmora::crash_report
