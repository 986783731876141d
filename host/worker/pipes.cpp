#include "host/worker/pipes.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/transport/async.hpp"
#include "platform/os/account.hpp"
#include "platform/os/pipe_folder.hpp"

namespace velmora::ipc {
namespace {

namespace asio = boost::asio;

// Windows' answer for a SID that names no account of this machine.
constexpr int kErrorNoneMapped = 1332;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof address.sun_path) return fail("Invalid pipe name");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

Result<std::filesystem::path> pipe_path(const std::filesystem::path& folder, std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return fail("Invalid pipe name");
    return folder / std::string(name);
}

// The program file a process runs, as the kernel names it.
Result<std::filesystem::path> process_program(pid_t pid) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return fail(Error::platform("Cannot read the program of process " + std::to_string(pid), ec.value()));
    return path;
}

Result<std::filesystem::path> canonical_program(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail(Error::platform("Cannot resolve " + path.string(), ec.value()));
    return canonical;
}

}  // namespace

Status check_worker_sid(std::string_view sid) {
    bool fine = sid.size() >= 4 && sid.substr(0, 4) == "S-1-";
    for (const char c : sid) fine = fine && (c == 'S' || c == '-' || (c >= '0' && c <= '9'));
    if (!fine) return fail(std::string(kInvalidWorkerSid));
    return {};
}

Result<PeerProcess> peer_process(int socket) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return fail_errno("Cannot read the process at the other end of the pipe");
    return PeerProcess{cred.pid, cred.uid, cred.gid};
}

PipeServer::~PipeServer() { close(); }

void PipeServer::close() noexcept {
    if (!listener_) return;
    listener_ = Fd();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

asio::awaitable<Result<Fd>> PipeServer::accept(asio::any_io_executor executor) {
    if (!listener_) co_return fail("The pipe's one connection was made already");
    asio::local::stream_protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), ::dup(listener_.get()), ec);
    if (ec) co_return fail(transport::net_error(ec));
    asio::local::stream_protocol::socket client(executor);
    auto [accepted] = co_await acceptor.async_accept(client, transport::use_tuple);
    acceptor.close(ec);
    close();
    if (accepted) co_return fail(transport::net_error(accepted));
    co_return Fd(client.release());
}

Result<PipeServer> create_pipe_server(const std::filesystem::path& folder, std::string_view name, uid_t owner) {
    auto path = pipe_path(folder, name);
    if (!path) return fail(std::move(path.error()));
    auto address = socket_address(*path);
    if (!address) return fail(std::move(address.error()));
    if (Status made = os::make_pipe_folder(folder); !made)
        return fail(Error::platform("Cannot make the pipe folder " + folder.string(), made.error().code().value_or(EIO)));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail_errno("Cannot create the pipe");
    // The mode is the socket's before it has a name, so nobody but root can
    // connect in the moment before the owner changes.
    if (::fchmod(listener.get(), 0600) != 0) return fail_errno("Cannot create the pipe");
    // Binding fails on a name that exists: this is always the first instance.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return fail_errno("Cannot create the pipe " + path->string());
    PipeServer server(std::move(listener), *path);
    if (::lchown(path->c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::chmod(path->c_str(), 0600) != 0)
        return fail_errno("Cannot give the pipe to its account");
    if (::listen(server.listener_.get(), 1) != 0) return fail_errno("Cannot create the pipe");
    return server;
}

Result<PipeServer> create_worker_pipe(const std::filesystem::path& folder, std::string_view pipe_name,
                                      std::string_view account_sid) {
    if (auto r = check_worker_sid(account_sid); !r) return fail(std::move(r.error()));
    const auto uid = os::account_uid(account_sid);
    if (!uid) return fail(Error::platform("No mapping between account names and security IDs was done", kErrorNoneMapped));
    return create_pipe_server(folder, pipe_name, *uid);
}

Result<Fd> open_pipe(const std::filesystem::path& folder, std::string_view pipe_name) {
    auto path = pipe_path(folder, pipe_name);
    if (!path) return fail(std::move(path.error()));
    auto address = socket_address(*path);
    if (!address) return fail(std::move(address.error()));
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail_errno("Cannot open the pipe");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return fail_errno("Cannot open the pipe " + path->string());
    return socket;
}

Status check_server_is_installed_service(int socket, platform::ServiceManager& services) {
    auto server = peer_process(socket);
    if (!server) return fail(std::move(server.error()));
    auto service = os::service_process_id(services);
    if (!service) return fail(std::move(service.error()));
    if (static_cast<std::uint32_t>(server->pid) != *service || server->uid != 0)
        return fail(std::string(kNotInstalledService));
    return {};
}

ProcessSession logind_process_session(os::SessionProvider& sessions) {
    return [&sessions](pid_t pid) { return os::process_session_id(sessions, pid); };
}

Status check_helper_client(int socket, std::uint32_t session_id, std::string_view account_sid,
                           const ProcessSession& session_of) {
    auto client = peer_process(socket);
    if (!client) return fail(std::move(client.error()));
    auto session = session_of(client->pid);
    if (!session) return fail(std::move(session.error()));
    if (session->value_or(0) != session_id) return fail(std::string(kHelperOtherSession));
    if (os::account_sid(client->uid) != account_sid) return fail(std::string(kHelperOtherUser));
    return {};
}

}  // namespace velmora::ipc

namespace velmora::worker {

Status check_pipe_broker(int socket, const ipc::ProcessSession& session_of) {
    using namespace ipc;
    auto server = peer_process(socket);
    if (!server) return fail(std::move(server.error()));
    if (server->pid == 0) return fail(std::string(kNotBroker));
    // The kernel keeps the parent; a worker whose parent ended has been
    // handed to another process, which then no longer matches.
    const pid_t parent = ::getppid();
    if (parent <= 0) return fail(std::string(kParentUnknown));
    if (parent != server->pid) return fail(std::string(kNotBroker));
    auto broker = process_program(server->pid);
    if (broker) {
        auto own_path = process_program(::getpid());
        if (!own_path) return fail(std::move(own_path.error()));
        auto own = canonical_program(*own_path);
        if (!own) return fail(std::move(own.error()));
        auto theirs = canonical_program(*broker);
        if (!theirs) return fail(std::move(theirs.error()));
        if (*theirs != *own) return fail(std::string(kBrokerOtherProgram));
        return {};
    }
    // Another account's program cannot be read: the broker must then be a service.
    if (::geteuid() == 0) return fail(std::move(broker.error()));
    auto session = session_of(server->pid);
    if (!session) return fail(std::move(session.error()));
    if (session->value_or(0) != 0) return fail(std::string(kBrokerNotService));
    return {};
}

}  // namespace velmora::worker
