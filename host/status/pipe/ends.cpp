/*
 * Builds the path of a status socket and identifies the process at its other end by credentials
 * and login session.
 */
#include "host/status/pipe/ends.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/os/sessions.hpp"

namespace velmora::status {

std::filesystem::path status_socket(const std::filesystem::path& folder, std::string_view pipe) {
    return folder / std::string(pipe);
}

Result<PeerCredentials> peer_credentials(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // The kernel records these at connect for the accepting side and at listen for the connecting
    // side; they do not follow later changes.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return fail(Error::platform("Could not identify the status pipe's client", errno));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<std::optional<std::string>> logind_session_of(pid_t pid) {
    auto name = os::logind_session_of(pid);
    if (!name)
        return fail(Error::platform("Could not find the client's login session", name.error().code().value_or(EIO)));
    return name;
}

}  // namespace velmora::status
