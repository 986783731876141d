#include "host/manage/stop_check.hpp"

#include <string_view>

namespace velmora::manage {

StopCheck stop_check(async::CancellationToken token, std::chrono::steady_clock::time_point deadline, StopClock now) {
    return [token = std::move(token), deadline, now = std::move(now)] {
        if (token.is_cancelled()) return StopAnswer::cancelled;
        if (now() >= deadline) return StopAnswer::timed_out;
        return StopAnswer::go_on;
    };
}

Error stop_error(StopReason reason) {
    return Error(std::string(reason == StopReason::cancelled ? kStoppedCancelled : kStoppedTimedOut));
}

std::optional<StopReason> stop_reason_of(const Error& error) {
    if (error.cause() != nullptr || error.code()) return std::nullopt;
    if (error.message() == kStoppedCancelled) return StopReason::cancelled;
    if (error.message() == kStoppedTimedOut) return StopReason::timed_out;
    return std::nullopt;
}

GoAheadCheck go_ahead_of(StopCheck check) {
    return [check = std::move(check)]() -> Status {
        switch (check()) {
            case StopAnswer::go_on: return {};
            case StopAnswer::cancelled: return std::unexpected(stop_error(StopReason::cancelled));
            case StopAnswer::timed_out: return std::unexpected(stop_error(StopReason::timed_out));
        }
        return {};
    };
}

}  // namespace velmora::manage
