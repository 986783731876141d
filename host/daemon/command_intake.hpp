#pragma once
// The command step of the heartbeat answer: each offer of the round (the
// answer's, then the kept ones) is verified, refused with a skip report or
// reported as started, and a started one is registered and handed to the run
// step. Starts the server did not answer are kept and tried again next round;
// no more than two commands run at a time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/security/policy.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kOfferRejected = "A command offer was rejected: it is not valid for this PC";
inline constexpr std::string_view kStartUnanswered = "Command not started: no answer from the server; retrying";
inline constexpr std::string_view kStartRefused = "Command not started: the server refused it";
inline constexpr std::uint64_t kCommandKeyLifetime = 3600;

// `ids` is the round's set of offer ids; an error (a failed save) ends the loop. Without a run
// step no offer is taken.
boost::asio::awaitable<Status> take_command_offers(Daemon& daemon, std::vector<std::string> texts,
                                                   std::set<std::string>& ids);

// The answer handler's cancellation: without a policy every run stops.
void cancel_command_runs(Daemon& daemon, const security::Policy* policy);

}  // namespace velmora::daemon
