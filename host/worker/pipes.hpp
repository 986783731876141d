#pragma once
// The pipes between the service and its helper processes (the desktop
// workers and the command runner): Unix path sockets in a root-owned folder.
// The service makes the socket and its helper connects; only the helper's
// account and root may open it, the name can be bound only once (so nobody
// else can have claimed it first), one client is accepted and then the
// listener is closed. Each end checks the process at the other end through
// SO_PEERCRED before anything is sent.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "platform/os/sessions.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::ipc {

// Root-owned, 0711: anyone may reach a socket whose name they know, nobody but root lists or adds.
inline constexpr std::string_view kPipeFolder = "/run/velmora";

inline constexpr std::string_view kInvalidWorkerSid = "Invalid worker SID";
inline constexpr std::string_view kNotInstalledService = "Desktop worker did not connect to the installed service";
inline constexpr std::string_view kNotBroker = "Desktop worker did not connect to the broker that started it";
inline constexpr std::string_view kParentUnknown = "This worker's parent process is unknown";
inline constexpr std::string_view kBrokerOtherProgram = "Desktop worker's broker runs a different program";
inline constexpr std::string_view kBrokerNotService = "Desktop worker's broker is not running as a service";
inline constexpr std::string_view kHelperOtherSession = "The helper connected from another Windows session";
inline constexpr std::string_view kHelperOtherUser = "The helper runs as another user";

// "Invalid worker SID" unless at least 4 characters, "S-1-" first and only "S", "-" and digits.
Status check_worker_sid(std::string_view sid);

// The process at the other end of a connected socket.
struct PeerProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
Result<PeerProcess> peer_process(int socket);

// The listening end of one pipe, before its one client came. Dropping it
// removes the name.
class PipeServer {
public:
    PipeServer(PipeServer&&) noexcept = default;
    PipeServer& operator=(PipeServer&&) noexcept = default;
    ~PipeServer();

    const std::filesystem::path& path() const noexcept { return path_; }
    // The first client's connection; then the listener is closed and the name
    // removed, so there is never a second one.
    boost::asio::awaitable<Result<Fd>> accept(boost::asio::any_io_executor executor);

private:
    friend Result<PipeServer> create_pipe_server(const std::filesystem::path&, std::string_view, uid_t);
    PipeServer(Fd listener, std::filesystem::path path) : listener_(std::move(listener)), path_(std::move(path)) {}
    void close() noexcept;

    Fd listener_;
    std::filesystem::path path_;
};

// The socket `name` in `folder` (made, or set, 0711 by os::make_pipe_folder), mode 0600 and
// owned by `owner`; fails when the name exists already, whoever made it.
Result<PipeServer> create_pipe_server(const std::filesystem::path& folder, std::string_view name, uid_t owner);

// A worker or command-runner pipe for LocalSystem ("S-1-5-18", root) and the
// one account `account_sid`.
Result<PipeServer> create_worker_pipe(const std::filesystem::path& folder, std::string_view pipe_name,
                                      std::string_view account_sid);

// The client end. Windows lets the client cap what the server may do with
// its identity (identification only); a Unix socket lends the server no
// identity at all, so there is nothing to cap here.
Result<Fd> open_pipe(const std::filesystem::path& folder, std::string_view pipe_name);

// Client side: the server is the running installed Host service (its main
// process, running as root).
Status check_server_is_installed_service(int socket, platform::ServiceManager& services);

// The logind session a process runs in, as the session number; none when it
// runs in none (a service's process: session 0).
using ProcessSession = std::function<Result<std::optional<std::uint32_t>>(pid_t)>;
// sd_pid_get_session, numbered by the provider's records.
ProcessSession logind_process_session(os::SessionProvider& sessions);

// Server side of a helper pipe: the client runs in `session_id` as `account_sid`.
Status check_helper_client(int socket, std::uint32_t session_id, std::string_view account_sid,
                           const ProcessSession& session_of);

}  // namespace velmora::ipc

namespace velmora::worker {

// Client side for an embedded worker: the server is this process's parent,
// runs the same program and, unless this worker runs as root, in no user
// session when its program cannot be read.
Status check_pipe_broker(int socket, const ipc::ProcessSession& session_of);

}  // namespace velmora::worker
