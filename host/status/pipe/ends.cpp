#include "host/status/pipe/ends.hpp"

#include <sys/socket.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::status {

std::filesystem::path status_socket(const std::filesystem::path& folder, std::string_view pipe) {
    return folder / std::string(pipe);
}

Result<PeerCredentials> peer_credentials(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return fail(Error::platform("Could not identify the status pipe's client", errno));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<std::optional<std::string>> logind_session_of(pid_t pid) {
    char* name = nullptr;
    const int rc = sd_pid_get_session(pid, &name);
    if (rc == -ENODATA || rc == -ENXIO) return std::optional<std::string>{};
    if (rc < 0 || name == nullptr) return fail(Error::platform("Could not find the client's login session", -rc));
    std::string own(name);
    std::free(name);
    return std::optional<std::string>(std::move(own));
}

}  // namespace velmora::status
