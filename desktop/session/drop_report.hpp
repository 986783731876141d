#pragma once
// The report of a dropped session, repeated after a failed first report until the server takes
// it or six minutes have passed. Each report says anew how long ago the connection dropped.
//
// It carries the session's own access token when the session had one, else the sign-in token,
// and a refused token (401) ends the retries: a retry running in the background never signs
// the technician out.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/runtime/api_proxy.hpp"
#include "engine/core/blocking.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/secret.hpp"

namespace velmora::desktop::runtime {

inline constexpr std::chrono::seconds kDropReportLimit{360};
inline constexpr std::chrono::seconds kDropReportFirstWait{2};
inline constexpr std::chrono::seconds kDropReportLongestWait{15};

// Time as the retry sees it: the monotonic clock and a wait on the runtime, or a test's.
struct RetryClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};
RetryClock steady_retry_clock();

struct DropReport {
    std::string path;                  // "/v1/remote/sessions/<id>/disconnected"
    std::optional<SecretBytes> token;  // the session's own token, when it had one
    std::chrono::steady_clock::time_point dropped;
};

enum class DropReportEnd : std::uint8_t { reported, refused, gave_up };

// {"droppedSecondsAgo": seconds from `dropped` to `now`, with their fraction}
json::Value drop_report_body(std::chrono::steady_clock::time_point dropped, std::chrono::steady_clock::time_point now);

// Waits 2, 4, 8, 15, 15, ... seconds between reports; no report starts once the limit has passed.
boost::asio::awaitable<DropReportEnd> retry_drop_report(Runtime& rt, async::BlockingPool blocking,
                                                        ApiTransport api, DropReport report, RetryClock clock);

}  // namespace velmora::desktop::runtime
