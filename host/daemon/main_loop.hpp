#pragma once
// The daemon's main loop: it waits for the first of four things (the service
// stopping, its timer, the long poll's wake-up, a local request), then runs
// one pass whose heartbeat answer carries the server's work. After a failed
// heartbeat it slows its timer exponentially (or as the server asked), stops
// a live session once the failures count, and an embedded Host gives up after
// its identity is refused three times in a row.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "engine/core/error.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/housekeeping.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kIdentityRejected = "The server no longer accepts this Host's identity";
inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kSessionTick{1};
// Failures that last this long stop a live session.
inline constexpr std::chrono::seconds kFailureGrace{10};
inline constexpr std::uint32_t kEmbeddedRejections = 3;

// A heartbeat error that refuses the identity: at least 8 bytes ending "HTTP 401" or "HTTP 403".
bool is_identity_rejection(std::string_view text);
// The wait after a failed heartbeat: the server's Retry-After exactly, else the back-off for the
// count of consecutive failures.
std::chrono::steady_clock::duration heartbeat_retry_delay(const ApiError& error, std::uint32_t failures);

// One pass; an error ends the loop.
boost::asio::awaitable<Status> run_pass(Daemon& daemon);
// Success once the service's token is cancelled, else the error that ended the loop.
boost::asio::awaitable<Status> main_loop(Daemon& daemon);

}  // namespace velmora::daemon
