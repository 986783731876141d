#include "desktop/clipboard_transfer/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/fd.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

// The folder at `path` itself, refused when it is a link, no folder, another account's or open
// to others.
Result<Fd> open_checked_folder(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    Fd held(fd);
    struct stat st {};
    if (::fstat(held.get(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(Error::platform(path.string() + " is not a private folder of this user", EPERM));
    return held;
}

}  // namespace

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::unexpected<Error> os_failure(int code) { return std::unexpected(Error::platform(os_error_text(code), code)); }

Result<std::filesystem::path> staging_folder(std::string_view name) {
    Result<std::filesystem::path> temp = paths::user_temp_folder();
    if (!temp) return fail(std::move(temp.error()));
    const std::filesystem::path folder = *temp / std::string(name);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
    Result<Fd> checked = open_checked_folder(folder);
    if (!checked) return fail(std::move(checked.error()));
    return folder;
}

Result<std::filesystem::path> clipboard_temp_folder() { return staging_folder(kClipboardStaging); }

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view name) {
    Result<Fd> held = open_checked_folder(parent);
    if (!held) return fail(std::move(held.error()));
    const std::string text(name);
    if (::mkdirat(held->get(), text.c_str(), 0700) != 0) return os_failure(errno);
    return parent / text;
}

Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder,
                                             const std::function<std::string(unsigned)>& candidate,
                                             std::span<const std::uint8_t> bytes) {
    Result<Fd> held = open_checked_folder(folder);
    if (!held) return fail(std::move(held.error()));
    for (unsigned n = 1; n <= 1000; ++n) {
        const std::string name = candidate(n);
        const int fd = ::openat(held->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return os_failure(errno);
        }
        Fd file(fd);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                const int code = wrote < 0 ? errno : EIO;
                // Ours alone: made by this call a moment ago in a folder only this user writes.
                (void)::unlinkat(held->get(), name.c_str(), 0);
                return os_failure(code);
            }
            done += static_cast<std::size_t>(wrote);
        }
        return folder / name;
    }
    return os_failure(EEXIST);
}

StagedFile::~StagedFile() {
    // Made new by this program in a folder only this user writes: nobody else's file.
    (void)::unlink(path_.c_str());
}

Result<std::vector<std::uint8_t>> read_at_most(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    Fd file(fd);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    while (bytes.size() <= limit) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return os_failure(errno);
        if (got == 0) break;
        const std::size_t room = static_cast<std::size_t>(limit + 1 - bytes.size());
        bytes.insert(bytes.end(), chunk, chunk + std::min(room, static_cast<std::size_t>(got)));
    }
    return bytes;
}

std::string picture_file_name(std::uint64_t seconds) {
    static std::atomic<std::uint64_t> next{0};
    return std::string(kPictureNamePrefix) + std::to_string(seconds) + "-" +
           std::to_string(next.fetch_add(1, std::memory_order_relaxed) + 1) + ".bmp";
}

}  // namespace velmora::desktop::clipboard_transfer
