#pragma once
// How the program's Host requests back off: the server's Retry-After answer
// (never more than 15 minutes), a random part that spreads many PCs' retries,
// and the three kinds of failed Host request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::retry {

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

struct Transient {
    Error error;
};
struct Rejected {
    std::uint16_t status;
};
struct RetryAfter {
    Duration delay;
};
using HostPostError = std::variant<Transient, Rejected, RetryAfter>;
// "Transient(...)", "Rejected(403)", "RetryAfter(120s)"
std::string debug_text(const HostPostError& e);

// What one Host request's reply comes to: its JSON body, or the kind of failure.
struct HostReply {
    std::uint16_t status = 0;
    std::optional<std::string> retry_after;
    std::string body;
};
std::expected<json::Value, HostPostError> classify_host_reply(const Result<HostReply>& reply);

// The standard reason phrase of a status ("Service Unavailable"), "<unknown status code>" otherwise.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace velmora::desktop::retry
