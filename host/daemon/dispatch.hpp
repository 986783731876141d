#pragma once
// The heartbeat answer taken apart in its fixed order: the enrolment first,
// then the signed Host policy that every answer must carry, the status line,
// and the handler of each kind of signed work behind the gates that decide
// which of them run. Between the handlers the identity's consumed request
// keys are pruned, and its policy revision follows the server's while no
// session is live.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kPausedLocally = "Remote access paused locally";
inline constexpr std::string_view kSessionInProgress = "Support session in progress";
inline constexpr std::string_view kLostAfterTpmReset =
    "This PC's identity was lost after a TPM reset; an administrator must confirm it again in Velmora";
inline constexpr std::string_view kShareCode = "Share the code with your technician";
inline constexpr std::string_view kReadyForSupport = "Ready for managed support";
inline constexpr std::string_view kNoSessionList = "Server response did not list sessions";

// Whether a consumed entry stays: one still in force always does; a spent one only when it is
// not a job, power request, Host action, PC password or command and is newer than the grant
// watermark. `now` is the current Unix time (0 before 1970).
bool keep_consumed_entry(std::string_view key, std::uint64_t time, std::uint64_t grant_watermark, std::uint64_t now);
// Applies the rule to the identity's list, keeping the survivors in order (not saved here).
void prune_consumed(identity::Config& config, std::uint64_t now);

// The text member "signed" of every object element of an array, in order; none for anything else.
std::vector<std::string> signed_texts(const json::Value* array);

// Handles one successful heartbeat answer; an error is one that ends the main loop.
boost::asio::awaitable<Status> dispatch_answer(Daemon& daemon, const json::Value& answer);

}  // namespace velmora::daemon
