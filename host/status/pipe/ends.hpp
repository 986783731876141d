#pragma once
// Where the status pipes are and who is at the other end of one: both the
// service that serves them and the desktop program that asks through them
// name the sockets and identify their peers the same way.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::status {

inline constexpr std::string_view kStatusFolder = "/run/velmora";
inline constexpr std::string_view kHostStatusPipe = "VelmoraHostStatus";
inline constexpr std::string_view kEmbeddedStatusPipe = "VelmoraEmbeddedStatus";
inline constexpr std::string_view kFormerHostStatusPipe = "OlvenarHostStatus";

// The socket of a status pipe in `folder` (kStatusFolder in the service).
std::filesystem::path status_socket(const std::filesystem::path& folder, std::string_view pipe);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// SO_PEERCRED of a connected socket.
Result<PeerCredentials> peer_credentials(int fd);

// The logind session of a process by its id; none when it runs in no session.
using SessionOfProcess = std::function<Result<std::optional<std::string>>(pid_t)>;
Result<std::optional<std::string>> logind_session_of(pid_t pid);

}  // namespace velmora::status
