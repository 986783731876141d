#include "platform/os/installer_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>

#include "engine/core/fd.hpp"

namespace velmora::os {
namespace {

// 0 before 1970, as the name's rule says.
std::uint32_t subsecond_nanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint32_t>(now.tv_nsec);
}

// At least 8 lower-case hexadecimal digits.
std::string hex_nanoseconds(std::uint32_t nanoseconds) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, nanoseconds, 16).ptr;
    const auto written = static_cast<std::size_t>(end - digits);
    return std::string(8 - written, '0') + std::string(digits, written);
}

}  // namespace

Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& parent) {
    return create_installer_folder(parent, static_cast<std::uint32_t>(::getpid()), subsecond_nanoseconds());
}

Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& parent, std::uint32_t pid,
                                                      std::uint32_t nanoseconds) {
    const std::filesystem::path folder =
        parent / (std::string(kInstallerFolderPrefix) + std::to_string(pid) + "-" + hex_nanoseconds(nanoseconds));
    // mkdir refuses an existing name, a link of that name included.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return fail(std::string(kCannotCreateInstallerFolder), Error::platform(folder.string(), errno));
    // The umask may have taken bits off; the owner's own rights are set exactly on what was made.
    const Fd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), 0700) != 0) {
        const int code = errno;
        ::rmdir(folder.c_str());
        return fail(std::string(kCannotCreateInstallerFolder), Error::platform(folder.string(), code));
    }
    return folder;
}

}  // namespace velmora::os
