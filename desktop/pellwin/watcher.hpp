#pragma once
// A colleague who asks to watch the running session, view only: the grant the support loop
// checked (or why it failed), the person at the PC asked when the grant wants it while the
// technician's input is held, the grant queued on the session's watcher channel, and one
// closing event to the server: "session.started" or "consent.denied" with the reason.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/pellwin/host_run.hpp"
#include "desktop/pellwin/session_events.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/security/policy.hpp"

namespace velmora::desktop::pellwin {

inline constexpr std::string_view kWatcherDeclined = "Local user declined or the request timed out";
inline constexpr std::string_view kWatcherTooLate = "The session ended or the request expired before it was answered";
inline constexpr std::string_view kWatcherRefused = "The session cannot take another watcher now";
inline constexpr std::string_view kWatcherAllowed = "The person at the PC allowed this colleague to watch (view only)";
inline constexpr std::string_view kWatcherWatching = "Colleague watching, view only, over their own encrypted channel";

struct WatcherServices {
    HostServices* host = nullptr;
    SessionEventServices events;
    // Waits this long; the question is looked at after each wait.
    std::function<boost::asio::awaitable<void>(retry::Duration wait)> sleep;
    session::host::PromptHoldLimits hold;
};

// What the support loop hands one watcher task.
struct WatcherRequest {
    std::shared_ptr<HostApp> app;
    security::HostConfig config;
    std::string watcher_id;
    Result<security::Grant> grant = fail("Missing watcher grant");
    std::optional<async::Sender<security::Grant>> sender;
    async::CancellationToken session_stop;
    std::shared_ptr<SessionLock> lock;
};

// The watcher entry's grant, checked for this Host, the running session and the policy.
Result<security::Grant> check_watcher_entry(const json::Value& entry, const security::HostConfig& config,
                                            const std::string& session_id, const security::Policy& policy,
                                            std::uint64_t now);

boost::asio::awaitable<void> run_watcher(WatcherServices& services, WatcherRequest request);

}  // namespace velmora::desktop::pellwin
