#pragma once
// What every signed command run shares, whether a console runs its text or a
// tool answers it inside the service: its fixed timings, its outcome and the
// result body the server receives, and the outcomes more than one kind of run
// ends with.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/commands/output_limits.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::commands {

using std::chrono::milliseconds;

struct CommandTimings {
    // Between the attempts of one output send.
    std::array<milliseconds, 4> send_delays{milliseconds(1000), milliseconds(2000), milliseconds(5000),
                                            milliseconds(10000)};
    // Between the attempts of the result post.
    std::array<milliseconds, 3> result_delays{milliseconds(5000), milliseconds(10000), milliseconds(20000)};
    milliseconds tick{100};
    milliseconds control_interval{2000};
    milliseconds control_read_timeout{1500};
    milliseconds output_period{1000};
    milliseconds kill_grace{10000};
    milliseconds output_drain{60000};
};

inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

inline constexpr std::string_view kCodeCancelled = "cancelled";
inline constexpr std::string_view kCodeOther = "other";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeRefusedPolicy = "refused_policy";
inline constexpr std::string_view kCodeUserNotSignedIn = "user_not_signed_in";
inline constexpr std::string_view kCodeSpawnFailed = "spawn_failed";

// Nothing of a signed run or a script job runs without its audit line.
inline constexpr std::string_view kAuditFailed = "Windows audit failed: ";
inline constexpr std::string_view kStoppedOnThisPc =
    "Stopped on this PC: remote access was paused or the client's policy changed";

// A tool's rows go out within these limits (1 MiB less room for the rest of the body).
inline constexpr std::size_t kMaxToolRows = 2000;
inline constexpr std::size_t kMaxToolRowBytes = 1047552;

struct RunOutcome {
    std::optional<std::string> reason;
    std::optional<std::int32_t> exit_code;
    std::optional<json::Value> tool_result;
    std::string state;
    std::optional<std::string> reason_code;
    bool timed_out = false;
    // The command ran on this PC, so the person at the console may be told; never sent.
    bool notify = false;

    friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

// Codes from 0x80000000 up are the negative ones the server expects.
constexpr std::int32_t signed_exit_code(std::uint32_t code) { return static_cast<std::int32_t>(code); }

// The result the server receives; the buffer's two counts are read at one moment.
json::Value run_result_body(const RunOutcome& outcome, RunOutput* output);

// An outcome with its reason and code, and nothing else.
RunOutcome ended_outcome(std::string_view state, std::string reason, std::string_view code);
// "Stopped at the N s timeout": the reason of a run its timeout ended.
std::string timeout_reason(std::uint32_t timeout_seconds);
RunOutcome cancelled_outcome();
// A listing tool's rows within the limits, with their total and whether any was left out.
RunOutcome rows_outcome(Result<std::vector<json::Value>> rows);
// The outcome of a failed change: the given maker's for a cancelled run, the timeout's for a run
// whose time passed, else the error's own text.
RunOutcome timeout_outcome(Error error, const std::function<RunOutcome()>& cancelled);

}  // namespace velmora::commands
