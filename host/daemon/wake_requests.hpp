#pragma once
// The wake step of the heartbeat answer: each signed wake request is checked,
// served once (the ids of the last 32 served are remembered for the daemon's
// run) and its MAC addresses handed to a detached job of the blocking pool that
// broadcasts the wake-on-LAN packets. Nothing goes back to the server.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "host/power/power_requests.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kWakeRejected = "Wake-up request rejected: ";
inline constexpr std::size_t kSeenWakes = 32;

// What serves one accepted request's addresses (on the blocking pool).
using WakeSender = std::function<void(std::vector<power::MacAddress>)>;
// The real one: power::send_wake_packets, its result dropped.
WakeSender wake_sender();

// `wakes` is the answer's member (null when absent or not an array); never ends the loop.
void handle_wake_requests(Daemon& daemon, const json::Value* wakes, const WakeSender& send);

}  // namespace velmora::daemon
