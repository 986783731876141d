#pragma once
// Every audit event of a session of the in-process Host: one line to the PC's event log first,
// then the event posted to the session's events on the support server as the Host. Nothing is
// retried; the callers decide what a failed post means to them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/pellwin/in_process_host.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/audit/event_log.hpp"

namespace velmora::desktop::pellwin {

struct SessionEventServices {
    audit::EventLog* log = nullptr;
    runtime::ApiTransport api;
    async::BlockingPool blocking;
    const Clock* clock = &system_clock();  // its monotonic time measures droppedSecondsAgo
};

// {"detail", "droppedSecondsAgo" (only with a drop time; 0 when it lies ahead), "kind"}.
json::Value session_event_body(std::string_view kind, std::string_view detail,
                               std::optional<std::chrono::steady_clock::time_point> dropped_at,
                               std::chrono::steady_clock::time_point now);

// Writes "tenant=T host=H session=S event=K D" to the event log (an error there posts nothing),
// then POSTs the body to /v1/remote/hosts/H/sessions/S/events.
boost::asio::awaitable<Status> post_session_event(const SessionEventServices& services, const security::HostConfig& config,
                                                  std::string_view session_id, std::string_view kind,
                                                  std::string_view detail,
                                                  std::optional<std::chrono::steady_clock::time_point> dropped_at = {});

// The waits between the tries of tell_end_until_heard: 2, 4, 8, then 15 seconds.
retry::Duration end_retry_wait(std::uint32_t tries);

// "session.ended" with `detail`, posted until the server takes it or `until` (seconds since
// 1970) has passed. For a run-once support session that the person at the PC ended while the
// server could not be reached: once it hears, its technician's resume is refused there instead
// of waiting for a PC that is gone. `config` needs no private key.
boost::asio::awaitable<void> tell_end_until_heard(SessionEventServices services, security::HostConfig config,
                                                  std::string session_id, std::string detail, std::uint64_t until,
                                                  std::function<boost::asio::awaitable<void>(retry::Duration)> sleep);

}  // namespace velmora::desktop::pellwin
