#pragma once
// The go-ahead of a signed tool run that changes the PC (ending a process,
// controlling a service): asked once, just before the change, it stops the
// change when the run was cancelled or its timeout passed. The token is looked
// at first, so a cancelled run is never reported as timed out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/core/cancel_token.hpp"
#include "engine/core/error.hpp"
#include "host/manage/processes.hpp"

namespace velmora::manage {

enum class StopAnswer : std::uint8_t { go_on, cancelled, timed_out };
enum class StopReason : std::uint8_t { cancelled, timed_out };

// Only these two texts mark a stop; the operations' own refusals never use them.
inline constexpr std::string_view kStoppedCancelled = "Stopped before any change was made";
inline constexpr std::string_view kStoppedTimedOut = "The run's timeout passed before any change was made";

using StopCheck = std::function<StopAnswer()>;
using StopClock = std::function<std::chrono::steady_clock::time_point()>;

StopCheck stop_check(async::CancellationToken token, std::chrono::steady_clock::time_point deadline,
                     StopClock now = [] { return std::chrono::steady_clock::now(); });

// The error an operation gives when the check stopped it, and which stop it was.
Error stop_error(StopReason reason);
std::optional<StopReason> stop_reason_of(const Error& error);

// The check as the go-ahead that ending a process and controlling a service ask.
GoAheadCheck go_ahead_of(StopCheck check);

}  // namespace velmora::manage
