#pragma once
// The task of one live support session: it runs the session to its end, then
// closes its chat conversation and tells the server how it ended. A session
// the Host stopped ended ("session.ended"); one that failed or was cut off
// without the Host's say was interrupted ("session.interrupted"), and may
// later be resumed or handed over.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/live_session.hpp"
#include "host/daemon/session_events.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kSessionClosed = "Session closed";
inline constexpr std::string_view kEndedByTechnician = "Ended by technician";

struct SessionTaskArgs {
    security::Grant grant;
    std::shared_ptr<SessionControl> control;
    // Posts the events of the grant's session.
    SessionEventPost post;
    // The session itself: consent, workers and the engine, to their end.
    std::function<boost::asio::awaitable<Status>()> run;
    // The account (domain, backslash, user) signed in to the interactive Windows session, if any.
    std::function<std::optional<std::string>()> interactive_account;
};

// The end event's name and detail, from what the session left behind.
struct EndEvents {
    std::string name;
    std::string detail;
    // The second event of a sign-in screen session, when the grant had that permission.
    std::optional<std::string> signin_screen_detail;
};
EndEvents end_events(const security::Grant& grant, const Status& result, std::optional<std::string> stop_reason,
                     bool stopped_by_host, bool cancelled, const std::optional<std::string>& interactive_account);

// Runs the session, posts its end events (their failures dropped) and ends with the session's
// own result.
boost::asio::awaitable<Status> session_task(SessionTaskArgs args);

}  // namespace velmora::daemon
