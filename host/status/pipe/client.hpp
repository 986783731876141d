#pragma once
// The desktop program's side of the status pipe: one connection per request.
// It tries the Host's socket, then the former product's, or only the embedded
// Host's when the program was started with "--embedded-status"; checks that
// the socket is served by the installed Host service or by the Host that
// started this window (a service, from this program's folder) before writing;
// then writes the request, reads the reply, acknowledges it with one zero byte
// and closes. A server that cannot be examined is refused.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/json/value.hpp"
#include "host/ipc/framing.hpp"
#include "host/status/pipe/ends.hpp"
#include "host/status/pipe/protocol.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::status {

inline constexpr std::string_view kHostServiceNotRunning = "Host service is not running";
inline constexpr std::string_view kNotServedByHost =
    "The Host status pipe is not served by the installed Host or by the Host that started this window";
inline constexpr std::string_view kStarterNotService = "The Host that started this window is not running as a service";
inline constexpr std::string_view kStarterOtherFolder = "The Host that started this window runs from a different folder";
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

inline constexpr std::chrono::seconds kConnectLimit{3};
inline constexpr std::chrono::milliseconds kBusyPause{25};
inline constexpr std::chrono::seconds kExchangeLimit{5};

// Set once at start-up when "--embedded-status" is among the arguments.
void set_embedded_status(bool embedded);
bool embedded_status();
// The pipes tried, in order.
std::vector<std::string_view> status_pipe_names(bool embedded);

// What the server check asks of the system; each has its real default.
struct ServerCheck {
    // The installed Host service's manager; none: no installed service is asked.
    platform::ServiceManager* services = nullptr;
    std::function<pid_t()> parent_process;
    SessionOfProcess session_of;
    std::function<Result<std::filesystem::path>(pid_t)> image_of;
    std::function<Result<std::filesystem::path>()> own_image;
};
ServerCheck system_server_check(platform::ServiceManager* services);

// Accepts the connected socket's server, or says why not.
Status check_status_pipe_server(int fd, const ServerCheck& check);

struct ClientSetup {
    std::filesystem::path folder;  // empty: the system's
    bool embedded = false;
    ServerCheck check;
};
// The setup of this program: the system's folder, the start-up's flag, the real checks.
ClientSetup program_client_setup(platform::ServiceManager* services);

// One reply packet read from the stream, as one JSON value.
template <class Stream>
boost::asio::awaitable<Result<json::Value>> read_status_reply(Stream& stream) {
    auto reply = co_await ipc::read_packet(stream, kPacketLimit);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return json::read<json::Value>(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

// The reply as the Host sent it, or why there is none.
boost::asio::awaitable<Result<json::Value>> send_action(Action action, ClientSetup setup);

}  // namespace velmora::status
