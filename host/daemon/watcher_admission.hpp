#pragma once
// A colleague who asks to watch the running session: asked of the person at
// the PC when the watcher grant wants consent, held to three colleagues at
// once, then handed to the session's engine over its watcher queue. The task
// ends after exactly one closing event: "session.started" for an admitted
// colleague, "consent.denied" with the reason for a refused one.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/live_session.hpp"
#include "host/daemon/prompts.hpp"
#include "host/daemon/session_events.hpp"
#include "host/os/session_messages.hpp"

namespace velmora::daemon {

inline constexpr std::uint64_t kMaxWatchers = 3;
inline constexpr std::string_view kNotLiveYet = "The session is not live yet";
inline constexpr std::string_view kColleagueDeclined = "Local user declined or the request timed out";
inline constexpr std::string_view kColleagueTooLate = "The session ended or the request expired before it was answered";
inline constexpr std::string_view kWatcherQueueRefused = "The session cannot take another watcher now";
inline constexpr std::string_view kColleagueAllowed = "The person at the PC allowed this colleague to watch (view only)";
inline constexpr std::string_view kColleagueWatching = "Colleague watching, view only, over their own encrypted channel";

struct WatcherAdmission : PromptPlace {
    // The verified watcher grant, or why it was not.
    Result<security::Grant> verified = fail("Missing watcher grant");
    SessionEventPost post;
    const Clock* clock = &system_clock();
};

boost::asio::awaitable<void> admit_watcher(WatcherAdmission admission);

}  // namespace velmora::daemon
