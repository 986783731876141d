#pragma once
// What the Host does with one status request: who asks (the peer's login
// session and sign-in, its account, root as the administrator), what that
// requester may see and do, and the hand-over of every change to the main
// loop as a local request. Chat goes straight to the session's hub.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/host_status.hpp"
#include "host/status/pipe/ends.hpp"
#include "host/status/pipe/protocol.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::status {

using Socket = boost::asio::local::stream_protocol::socket;

inline constexpr std::string_view kInactiveSession = "Host controls are available only in the active session on this PC";
inline constexpr std::string_view kWindowsSessionChanged = "Windows session changed";
inline constexpr std::string_view kSessionEnded = "Session ended";
inline constexpr std::string_view kSessionEndedOrPaused = "Session ended or paused";
inline constexpr std::string_view kPauseRefused =
    "Another user of this PC is receiving support. Only they or an administrator can pause remote access now.";
inline constexpr std::string_view kHostBusy = "Host is busy; try again";
inline constexpr std::string_view kNoAnswer = "The Host did not answer; try again";

Error host_busy_error();

struct Account {
    std::string sid;
    bool administrator = false;
};

// Who is at the other end of a connection.
class PeerIdentifier {
public:
    virtual ~PeerIdentifier() = default;
    // The peer's session id; 0 for a peer in no login session.
    virtual Result<std::uint32_t> client_session(int fd) = 0;
    virtual Result<security::WindowsTarget> client_target(int fd) = 0;
    virtual Result<Account> client_account(int fd) = 0;
};

// Peers as SO_PEERCRED and the session table see them: the peer's uid with its session's logon.
class SessionPeers final : public PeerIdentifier {
public:
    explicit SessionPeers(os::SessionProvider& sessions, SessionOfProcess session_of = logind_session_of)
        : sessions_(sessions), session_of_(std::move(session_of)) {}
    Result<std::uint32_t> client_session(int fd) override;
    Result<security::WindowsTarget> client_target(int fd) override;
    Result<Account> client_account(int fd) override;

private:
    os::SessionProvider& sessions_;
    SessionOfProcess session_of_;
};

// What every request is served with. The pointers outlive the server.
struct StatusContext {
    daemon::SharedStatus status;
    // Offering takes the channel's lock only; a shared context offers too.
    mutable async::Sender<daemon::LocalRequest> commands;
    os::SessionProvider* sessions = nullptr;
    PeerIdentifier* peers = nullptr;
};

// The target is given, is the requester's and still holds; a failed check is false.
bool requester_is_target(os::SessionProvider& sessions, const std::optional<security::WindowsTarget>& target,
                         const daemon::Requester& requester);
Status check_pause_allowed(const std::optional<security::WindowsTarget>& target, const daemon::Requester& requester);
json::Value activity_json(const std::vector<daemon::ActivityEntry>& entries);
// "session", "canPause" and "canResume".
void write_session_fields(const daemon::HostStatus& status, const daemon::Requester& requester, json::Object& out);
// {"status": …} as the requester may see it, read under the record's lock.
json::Value status_reply(const StatusContext& context, const daemon::Requester& requester);

// One request packet read from the stream and parsed; the body is zeroed once read.
template <class Stream>
boost::asio::awaitable<Result<Action>> read_request(Stream& stream) {
    auto body = co_await ipc::read_packet(stream, kPacketLimit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto action = read_action(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    std::fill(body->begin(), body->end(), std::uint8_t{0});
    co_return action;
}

// One request from an identified requester.
boost::asio::awaitable<Result<json::Value>> carry_out(Action action, const daemon::Requester& requester,
                                                      const StatusContext& context);
// Identifies the peer, reads one request and carries it out.
boost::asio::awaitable<Result<json::Value>> handle_request(Socket& socket, const StatusContext& context);

}  // namespace velmora::status
