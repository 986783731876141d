#pragma once
// The pipe between the service and a command runner: its name, the one
// request the service sends and the frames that come back. Each frame is one
// IPC packet of at most 262,144 bytes: a kind byte, then its payload.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/commands/shell.hpp"
#include "engine/core/error.hpp"
#include "engine/json/codec.hpp"

namespace velmora::commands {

inline constexpr std::string_view kRunnerPipePrefix = "VelmoraCommand-";
inline constexpr std::size_t kRunnerFrameLimit = 262144;
inline constexpr std::size_t kHelperTextLimit = 16384;

inline constexpr std::string_view kInvalidRunnerPipeName = "Invalid command runner pipe name";
inline constexpr std::string_view kInvalidCommandRequest = "Invalid command request";
inline constexpr std::string_view kUnknownFrame = "Unknown frame from the helper";
inline constexpr std::string_view kNoRequest = "The service did not start with a request";
inline constexpr std::size_t kFailureTextCharacters = 300;

enum class FrameKind : std::uint8_t { request = 0, output = 1, exit = 2, failure = 3, started = 4 };

struct HelperRequest {
    std::uint32_t version = 1;
    std::string shell;  // "powershell" or "cmd"
    std::string text;
    friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};
constexpr auto json_schema(std::type_identity<HelperRequest>) {
    return json::record<HelperRequest>("struct HelperRequest", json::field("version", &HelperRequest::version),
                                       json::field("shell", &HelperRequest::shell),
                                       json::field("text", &HelperRequest::text));
}

// "VelmoraCommand-" and the 32 bytes as 64 lower-case hex digits.
std::string runner_pipe_name(std::span<const std::uint8_t, 32> random);
// The prefix and exactly 64 hex digits of either case, else "Invalid command runner pipe name".
Status check_runner_pipe_name(std::string_view name);

// The request of a run in `shell` (this PC's two consoles; an offer for zsh never reaches here).
Result<HelperRequest> helper_request(Shell shell, std::string_view text);
// Version 1, shell "powershell" or "cmd" exactly, 1 to 16,384 bytes of text without NUL.
Status validate_helper_request(const HelperRequest& request);
// The request as an object (other members skipped) or as [version, shell, text].
Result<HelperRequest> parse_helper_request(std::span<const std::uint8_t> bytes);
// Compact JSON, members in the order version, shell, text.
std::string helper_request_json(const HelperRequest& request);

// The kind byte followed by the payload.
std::vector<std::uint8_t> runner_frame(FrameKind kind, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> exit_frame_payload(std::int32_t code);

Error invalid_exit_frame_error(std::vector<std::uint8_t> payload);

// A frame from the runner as the service reads it.
struct RunnerFrame {
    FrameKind kind = FrameKind::output;
    std::span<const std::uint8_t> output;  // output: the bytes, within the frame read
    std::int32_t exit_code = 0;            // exit
    std::string failure;                   // failure: its first 300 characters, ill-formed bytes as U+FFFD
};
// Output, started, a 4-byte exit code or a failure text; "Invalid exit frame" or "Unknown frame
// from the helper" else.
Result<RunnerFrame> read_runner_frame(std::span<const std::uint8_t> frame);
// The runner's first frame: the request kind and a request, else "The service did not start with
// a request" or the reading's error.
Result<HelperRequest> read_request_frame(std::span<const std::uint8_t> frame);

// One frame as one packet; "IPC packet exceeds its channel limit" past 262,144 bytes.
boost::asio::awaitable<Status> write_runner_frame(boost::asio::local::stream_protocol::socket& pipe, FrameKind kind,
                                                  std::span<const std::uint8_t> payload);

}  // namespace velmora::commands
