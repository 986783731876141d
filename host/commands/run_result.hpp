#pragma once
// Posting a command run's result: a few attempts, the waits between them from
// the run's timings. Any answer below 500 other than 429 is final, a refusal
// as much as a success; a post that keeps failing is given up silently.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "engine/json/value.hpp"
#include "host/commands/output_stream.hpp"

namespace velmora::commands {

// The number of attempts made.
boost::asio::awaitable<std::size_t> post_run_result(const daemon::HostApi& api, std::string result_path,
                                                    json::Value body, CommandTimings timings,
                                                    Sleep sleep = real_sleep);

}  // namespace velmora::commands
