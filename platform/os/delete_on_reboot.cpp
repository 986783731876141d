#include "platform/os/delete_on_reboot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "engine/paths/paths.hpp"
#include "platform/os/text_file.hpp"

namespace velmora::os {
namespace {

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

}  // namespace

std::filesystem::path reboot_list_path() { return paths::program_data() / "delete-on-reboot.list"; }

Status delete_on_reboot(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.find('\n') != std::string::npos || text.find('\t') != std::string::npos)
        return fail(Error::platform("A path with a line end cannot be listed for deletion", EINVAL));
    const std::string line = boot_id() + "\t" + text + "\n";
    const int fd = ::open(reboot_list_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::platform("Could not list " + text + " for deletion at restart", errno));
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int error = errno;
    ::close(fd);
    if (!written) return fail(Error::platform("Could not list " + text + " for deletion at restart", error));
    return {};
}

void work_through_reboot_list() {
    std::ifstream in(reboot_list_path());
    if (!in) return;
    const std::string now = boot_id();
    std::string kept;
    std::vector<std::string> doomed;
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        if (line.substr(0, tab) == now) kept += line + "\n";
        else doomed.push_back(line.substr(tab + 1));
    }
    in.close();
    // Files before the folders that held them: the list is worked from its end.
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
        if (::unlink(it->c_str()) == 0) continue;
        if (errno == EISDIR || errno == EPERM) ::rmdir(it->c_str());
    }
    if (replace_text_file(reboot_list_path(), kept, "Could not rewrite the restart deletion list"))
        ::chmod(reboot_list_path().c_str(), 0600);
}

}  // namespace velmora::os
