#pragma once
// The session's one writer of audit events. The engine never records an
// event itself: it hands each one to the sink its caller passed in and waits,
// for a bounded time, for the caller to say whether it was recorded. Waiting
// for room in a full sink has no limit; the reply limit starts once the
// request is queued.

#include <chrono>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/session/host/async.hpp"

namespace velmora::session::host {

inline constexpr std::string_view kAuditUnavailable = "Audit unavailable";
inline constexpr std::string_view kAuditSinkClosed = "The audit channel is closed";
inline constexpr std::string_view kAuditReplyDropped = "The audit channel dropped the request";
inline constexpr std::string_view kTimedOut = "deadline has elapsed";
inline constexpr auto kAuditReplyLimit = std::chrono::seconds(10);

struct AuditRequest {
    std::string name;    // dotted lower case, "session.privacy_on"
    std::string detail;  // as the calling step built it
    direct::OneShotSender<bool> reply;  // true: recorded
};

using AuditSink = async::Sender<AuditRequest>;

// Records one event: success when the caller answered true; "Audit
// unavailable" for false; a closed-channel error when the sink or the reply
// is gone; "deadline has elapsed" after `reply_limit` without an answer (a
// late answer is discarded).
asio::awaitable<Status> audit(std::string name, std::string detail, AuditSink& sink,
                              std::chrono::steady_clock::duration reply_limit = kAuditReplyLimit);

}  // namespace velmora::session::host
