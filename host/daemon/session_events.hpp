#pragma once
// The session events of one support session as the tasks around it post
// them: each task is given a poster bound to the session, so it needs neither
// the identity nor the client of its own.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "engine/audit/event_log.hpp"
#include "host/daemon/api_client.hpp"
#include "host/identity/config.hpp"

namespace velmora::daemon {

// Posts one event (kind, detail) of the session it was made for.
using SessionEventPost = std::function<boost::asio::awaitable<ApiResult<void>>(std::string kind, std::string detail)>;

// A poster over post_session_event with its own copy of the identity; the log must outlive it.
SessionEventPost session_event_poster(audit::EventLog& log, const identity::Config& config, HttpClient client,
                                      std::string session_id);

}  // namespace velmora::daemon
