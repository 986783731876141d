#include "platform/os/pipe_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::os {

Status make_pipe_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return fail(Error::platform("Cannot make the folder " + folder.parent_path().string(), ec.value()));
    if (::mkdir(folder.c_str(), 0711) != 0 && errno != EEXIST)
        return fail(Error::platform("Cannot make the folder " + folder.string(), errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(Error::platform("Cannot read the folder " + folder.string(), errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::platform(folder.string() + " is not a folder", ENOTDIR));
    // The umask may have taken bits off a new folder; an old one may have been made 0755.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0711 && ::chmod(folder.c_str(), 0711) != 0)
        return fail(Error::platform("Cannot set the mode of the folder " + folder.string(), errno));
    return {};
}

}  // namespace velmora::os
