#pragma once
// The three kinds of failed Host request of the program, and the reply
// sorted into them (the back-off itself is engine/retry's).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/retry/retry.hpp"

namespace velmora::desktop::retry {

using Duration = velmora::retry::Duration;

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
// The failure as the person reads it: a transient error's own message, "Host server rejected
// request (403)", "Host server asked to wait 120 s".
std::string failure_message(const HostPostError& e);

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
