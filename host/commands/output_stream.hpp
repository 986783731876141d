#pragma once
// The two tasks that run beside a signed command: the output stream, which
// posts the run's output to the command's output resource in base64 chunks of
// at most 64 KiB with their offsets (retrying, following the server's offset,
// stopping when the server wants no more), and the control reads, which read
// the command's control resource every interval and hand each result to the
// run. Also how one control read is read: as a verdict while the command runs,
// and as the go-ahead of a launch.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/commands/run_outcome.hpp"
#include "host/daemon/api_client.hpp"

namespace velmora::commands {

inline constexpr std::string_view kControlReadTimedOut = "The control read timed out";
inline constexpr std::string_view kLaunchUnconfirmed = "Could not confirm the launch with the server";
inline constexpr std::string_view kLaunchNotAllowed = "The server did not allow the launch";
inline constexpr std::uint32_t kLostContactReads = 5;

// One read of a resource: its status and its body as JSON (null when it is none), or the error.
using ControlRead = Result<std::pair<std::uint16_t, json::Value>>;

enum class Verdict : std::uint8_t { keep_running, stopped, revoked, lost_contact };

// 2xx resets the count (and stops on "cancel": true), 401/403/404 revoke, 409/410 stop; anything
// else counts as a failure, the fifth in a row losing contact.
Verdict control_answer(std::uint32_t& failures, const ControlRead& read);

struct Launch {
    friend bool operator==(const Launch&, const Launch&) = default;
};
struct LaunchCancelled {
    friend bool operator==(const LaunchCancelled&, const LaunchCancelled&) = default;
};
struct LaunchRefused {
    std::string reason;
    // "refused_policy" for the server's refusal; "other" when no answer came at all.
    std::string_view code = kCodeRefusedPolicy;
    friend bool operator==(const LaunchRefused&, const LaunchRefused&) = default;
};
using LaunchAnswer = std::variant<Launch, LaunchCancelled, LaunchRefused>;

// Never fails: every problem becomes a refusal text. A read without an answer (a transport
// error, or no answer within the read's limit) is kLaunchUnconfirmed followed by ": " and the
// read's error, with the code "other": the network failed, the server refused nothing.
LaunchAnswer launch_answer(const ControlRead& read);

// One read of `path` within `limit` (on the real clock); a read that takes longer fails with
// kControlReadTimedOut.
boost::asio::awaitable<ControlRead> read_control(const daemon::HostApi& api, const std::string& path,
                                                 std::chrono::milliseconds limit);

// The offset a 409's "message" names after its first "byte ", trailing full stops left out.
std::optional<std::uint64_t> server_output_offset(const json::Value& body);

// The pause between sends and attempts and between control reads; tests pass one that only
// records what was asked.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
boost::asio::awaitable<void> real_sleep(std::chrono::milliseconds d);

// Ends on its own once the run finished and what may be sent was accepted, when the server
// wants no more, or when `token` is cancelled.
boost::asio::awaitable<void> output_stream(std::string path, CommandTimings timings, daemon::HostApi api,
                                           std::shared_ptr<RunOutput> output, async::CancellationToken token,
                                           Sleep sleep = real_sleep);

// Ends when `token` is cancelled or the run's receiving end is gone. Each read has the
// timings' read timeout, on the real clock.
boost::asio::awaitable<void> control_reads(std::string path, CommandTimings timings, async::CancellationToken token,
                                           daemon::HostApi api, async::Sender<ControlRead> sender,
                                           Sleep sleep = real_sleep);

// While a tool runs: cancels `token` when the server stops or no longer allows the command
// (any answer below 500 but 429 that is no go-ahead); failed reads are only tried again.
boost::asio::awaitable<void> watch_control(std::string path, CommandTimings timings, async::CancellationToken token,
                                           daemon::HostApi api, Sleep sleep = real_sleep);

}  // namespace velmora::commands
