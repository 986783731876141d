#pragma once
// The power step of the heartbeat answer: each signed power request is
// verified, consumed once, acknowledged with the server (which must echo the
// request it signed), and then completed at once with this PC's reason to
// decline it, or carried out by its own task, which posts the completion. A PC
// that is not enrolled takes a request only with the PC's password, sealed for
// this Host, which the step checks itself (wrong passwords count with those of
// session requests).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/power_jobs_step.hpp"
#include "host/power/power_actions.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kPowerRejected = "Power request rejected: ";
inline constexpr std::string_view kPowerNotAcknowledged = "Power request not acknowledged: ";
inline constexpr std::string_view kPowerAckDiffers = "Power request acknowledgement differs";
inline constexpr std::uint64_t kPowerKeyLifetime = 3600;
inline constexpr std::string_view kPowerNoPasswordEmbedded =
    "This PC's Host is run by an integration and does not take its password";
inline constexpr std::string_view kPowerPasswordTooOld = "The password was entered too long ago; try again";
inline constexpr std::string_view kPowerPasswordUsed = "This password was already used; try again";

// {"completed", "detail"}: true and null on success, else false and the error's message.
json::Value completion_body(const Status& outcome);

// Starts the task of an accepted request: the identity copy, the request and its path.
using PowerRequestStarter = std::function<void(const boost::asio::any_io_executor&, Daemon&, identity::Config,
                                               power::Offer, std::string path)>;

// The task: the request carried out on the blocking pool, then its completion posted.
boost::asio::awaitable<void> run_request_task(identity::Config config, HttpClient client, std::string host_id,
                                              power::Offer request, std::string path, async::BlockingPool pool,
                                              std::shared_ptr<const power::PowerRequestServices> services,
                                              RetryWait wait);

PowerRequestStarter power_request_starter(std::shared_ptr<const power::PowerRequestServices> services,
                                          RetryWait wait = {});

// `power` is the answer's array; an error (a failed save) ends the loop.
boost::asio::awaitable<Status> handle_power_requests(Daemon& daemon, const json::Value* power,
                                                     const PowerRequestStarter& start);

}  // namespace velmora::daemon
