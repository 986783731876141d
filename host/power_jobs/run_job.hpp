#pragma once
// The task of one accepted scheduled power job: the audit event, the update
// install for "update-restart", the ten-minute notice with its one
// postponement, and the restart or shut down; each stage reported to the
// server, which may stop the job between stages.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/blocking.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/power_jobs/offer.hpp"
#include "host/power_jobs/windows_updates.hpp"

namespace velmora::power_jobs {

inline constexpr std::uint32_t kQuestionSeconds = 600;
inline constexpr std::chrono::seconds kPostponedFirstWait{3000};
inline constexpr std::chrono::seconds kPostponedLastWait{600};
inline constexpr std::uint32_t kShutdownGrace = 60;

// What the job does outside itself; the blocking ones run on `pool`.
struct JobServices {
    async::BlockingPool pool;
    // Posts one report (with its own retries) and gives the server's answer or the last error.
    std::function<boost::asio::awaitable<Result<json::Value>>(std::string state, std::optional<std::string> detail,
                                                              std::vector<std::string> installed,
                                                              std::vector<std::string> failed)>
        report;
    std::function<bool()> paused;
    std::function<Status(const std::string& title)> audit;
    std::function<Result<InstallOutcome>()> install;                    // blocking
    std::function<bool()> reboot_pending;
    std::function<Result<std::vector<std::uint32_t>>()> signed_in_sessions;
    std::function<bool(const std::string& text, std::uint32_t timeout)> ask_people_at_pc;  // blocking
    std::function<void(const std::string& text, std::uint32_t timeout)> tell_people_at_pc;
    std::function<void(std::chrono::seconds)> sleep;                                      // blocking
    // Shows the final notice and asks Windows to act; blocking.
    std::function<Status(const std::string& kind)> shut_down_as_scheduled;
    // Deletes "power-job.dpapi"; its error is ignored.
    std::function<void()> remove_record;
};

boost::asio::awaitable<void> run_job(Offer job, JobServices services);

}  // namespace velmora::power_jobs
