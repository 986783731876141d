#pragma once
// How a program's server requests back off: the server's Retry-After answer
// (never more than 15 minutes) and a random part that spreads many PCs' retries.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::retry {

using Duration = std::chrono::nanoseconds;
inline constexpr std::chrono::seconds kMaxRetryAfter{900};

// The delay a reply asks for: only 503 and 429 with a readable Retry-After, at least one second,
// with up to half again as jitter, never above 900 seconds.
std::optional<Duration> retry_after_delay(std::uint16_t status, std::optional<std::string_view> retry_after);
// Delay-seconds or an HTTP date, against `now`.
std::optional<Duration> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

// A duration d with 0 <= d < max (0 for 0), from the process-wide generator.
Duration jitter(Duration max);
// The same step over a given generator state (0: not seeded; seeded from `now` and `pid`).
Duration jitter(Duration max, std::uint64_t& state, std::chrono::system_clock::time_point now, std::uint32_t pid);

}  // namespace velmora::retry
