#pragma once
// Every audit event of a session of the in-process Host: one line to the PC's event log first,
// then the event posted to the session's events on the support server as the Host. Nothing is
// retried; the callers decide what a failed post means to them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "desktop/pellwin/in_process_host.hpp"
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

}  // namespace velmora::desktop::pellwin
