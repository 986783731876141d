/*
 * Sends one action to a local status server over a Unix socket and returns its JSON reply.
 * send_action serializes the action, tries the candidate sockets until one accepts or the connect
 * limit is reached, has check_status_pipe_server identify the process at the other end, and only
 * then writes the request. That order matters: nothing of the request is sent before the server is
 * accepted. The embedded flag is shared by the whole process, but program_client_setup copies it,
 * so a later change does not alter a setup already made.
 */
#include "host/status/pipe/client.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/core/fd.hpp"
#include "engine/json/json.hpp"
#include "engine/transport/async.hpp"
#include "host/ipc/framing.hpp"

namespace velmora::status {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_embedded_status{false};

Result<fs::path> process_image(pid_t pid) {
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return fail(Error::platform("Could not read the program of process " + std::to_string(pid), ec.value()));
    return image;
}

enum class Opened { socket, missing, busy };

// A non-blocking connect: a name without a server is missing, a full queue busy.
Result<Opened> open_socket(const fs::path& path, Fd& out) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // A path that exactly fills sun_path is refused too, because the copy below includes the
    // terminating zero: with Linux's 108 bytes, the longest path is 107.
    if (text.size() >= sizeof address.sun_path) return fail("The status pipe's name is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail(Error::platform("Could not open the status pipe", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        out = std::move(fd);
        return Opened::socket;
    }
    const int error = errno;
    // ECONNREFUSED means the socket file exists but nobody listens on it, as when a server ended
    // without removing it; counting it as missing lets the next name be tried.
    if (error == ENOENT || error == ECONNREFUSED) return Opened::missing;
    if (error == EAGAIN) return Opened::busy;
    return fail(Error::platform("Could not open the status pipe " + text, error));
}

// Both arguments are references, so the caller must keep them alive until this coroutine ends;
// send_action holds them in its own frame.
asio::awaitable<Result<json::Value>> request_and_reply(stream::socket& socket, const std::string& body) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (auto written = co_await ipc::write_packet(socket, bytes, kPacketLimit); !written)
        co_return fail(std::move(written.error()));
    auto value = co_await read_status_reply(socket);
    if (!value) co_return fail(std::move(value.error()));
    // The reply is already in hand, so a failed acknowledgement does not turn it into an error.
    const std::uint8_t ack = 0;
    (void)co_await asio::async_write(socket, asio::buffer(&ack, 1), transport::use_tuple);
    co_return std::move(*value);
}

}  // namespace

void set_embedded_status(bool embedded) { g_embedded_status.store(embedded); }
bool embedded_status() { return g_embedded_status.load(); }

std::vector<std::string_view> status_pipe_names(bool embedded) {
    if (embedded) return {kEmbeddedStatusPipe};
    return {kHostStatusPipe, kFormerHostStatusPipe};
}

ServerCheck system_server_check(platform::ServiceManager* services) {
    return ServerCheck{services, [] { return ::getppid(); }, logind_session_of, process_image,
                       [] { return process_image(::getpid()); }};
}

ClientSetup program_client_setup(platform::ServiceManager* services) {
    return ClientSetup{fs::path(std::string(kStatusFolder)), embedded_status(), system_server_check(services)};
}

Status check_status_pipe_server(int fd, const ServerCheck& check) {
    auto server = peer_credentials(fd);
    if (!server) return fail(std::move(server.error()));
    const auto server_pid = static_cast<std::uint32_t>(server->pid);

    // (A) The installed Host service.
    std::optional<Error> remembered;
    if (check.services != nullptr) {
        auto service = os::service_process_id(*check.services);
        if (service && *service == server_pid) return {};
        // A failed query is not final, since the server may still pass as the parent; refused()
        // reports this error in place of the general text.
        if (!service) remembered = std::move(service.error());
    }
    const auto refused = [&]() -> Status {
        if (remembered) return std::unexpected(std::move(*remembered));
        return fail(std::string(kNotServedByHost));
    };
    // getppid gives 0 for a parent outside this PID namespace, so without this line a server with
    // pid 0 could match it below.
    if (server_pid == 0) return refused();

    // (B) The Host that started this window: a service, from this program's folder.
    if (!check.parent_process || static_cast<std::uint32_t>(check.parent_process()) != server_pid) return refused();
    auto session = check.session_of(server->pid);
    if (!session) return fail(std::move(session.error()));
    if (*session) return fail(std::string(kStarterNotService));
    // A server that cannot be examined proves nothing about itself.
    auto image = check.image_of(server->pid);
    if (!image) return fail(std::string(kNotServedByHost));
    auto own = check.own_image();
    if (!own) return fail(std::move(own.error()));
    std::error_code ec;
    // Links are resolved on both sides so that one folder reached by two routes compares equal.
    // Linux appends " (deleted)" to the exe link of a removed program, so resolving such a path
    // normally fails and the server is refused.
    const fs::path own_path = fs::canonical(*own, ec);
    if (ec) return fail(Error::platform("Could not resolve this program's path", ec.value()));
    const fs::path server_path = fs::canonical(*image, ec);
    if (ec) return fail(Error::platform("Could not resolve the Host's program path", ec.value()));
    if (own_path.has_parent_path() && server_path.has_parent_path() &&
        own_path.parent_path() == server_path.parent_path())
        return {};
    return fail(std::string(kStarterOtherFolder));
}

asio::awaitable<Result<json::Value>> send_action(Action action, ClientSetup setup) {
    auto ex = co_await asio::this_coro::executor;
    std::string body = write_action(action);
    wipe_action(action);
    struct Wipe {
        std::string& text;
        ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
    } wipe{body};
    const fs::path folder = setup.folder.empty() ? fs::path(std::string(kStatusFolder)) : setup.folder;

    // 1: connect, retrying while a name is busy, for at most 3 s.
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    Fd connected;
    for (;;) {
        std::optional<Error> missing;
        bool busy = false;
        for (std::string_view name : status_pipe_names(setup.embedded)) {
            const fs::path path = status_socket(folder, name);
            auto opened = open_socket(path, connected);
            if (!opened) co_return fail(std::move(opened.error()));
            if (*opened == Opened::socket) break;
            if (*opened == Opened::busy) {
                busy = true;
            } else if (!missing) {
                // Only the first absent name is kept, so with both absent the error shows the
                // Host's socket, not the former one.
                missing = Error::platform("The status pipe " + path.string() + " does not exist", 2);
            }
        }
        if (connected) break;
        // Neither connected nor busy means each name was missing, and the list is never empty, so
        // the optional holds an error here.
        if (!busy) co_return std::unexpected(std::move(*missing));
        // Gives up before a pause that would reach the limit: at 2.98 s, 2.98 + 0.025 = 3.005, so
        // it ends without sleeping.
        if (std::chrono::steady_clock::now() + kBusyPause >= deadline) co_return fail(std::string(kDeadlineElapsed));
        asio::steady_timer timer(ex, kBusyPause);
        co_await timer.async_wait(transport::use_tuple);
    }

    // 2: who serves it.
    if (auto checked = check_status_pipe_server(connected.get(), setup.check); !checked)
        co_return fail(std::move(checked.error()));

    // 3: the exchange, within 5 s.
    if (body.empty() || body.size() > kPacketLimit) co_return fail(std::string(ipc::kPacketTooLarge));
    // From here the asio socket owns the descriptor and closes it; on the earlier returns that was
    // left to the Fd.
    stream::socket socket(ex, stream(), connected.release());
    auto done = co_await transport::with_timeout(request_and_reply(socket, body), kExchangeLimit);
    if (!done) co_return fail(std::string(kDeadlineElapsed));
    co_return std::move(*done);
}

}  // namespace velmora::status
