#pragma once
// The in-process Host's long poll: one request that the server holds until
// the Host's event version moves, kept going while the Host runs. It only
// wakes the Host's event handling; it fetches and reports nothing itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/host_requests.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/core/cancel_token.hpp"

namespace velmora::desktop::runtime {

inline constexpr std::chrono::seconds kHostWaitTimeout{40};
inline constexpr std::chrono::seconds kHostWaitBadBody{30};
inline constexpr std::chrono::seconds kHostWaitUnknownHost{600};

// Wakes one waiting task, or, when none waits, keeps one wake-up for the next wait.
// Belongs to one executor's thread.
class HostWake {
public:
    explicit HostWake(const boost::asio::any_io_executor& ex) : signal_(ex, boost::asio::steady_timer::time_point::max()) {}
    void notify_one();
    boost::asio::awaitable<void> wait();
    bool pending() const { return pending_; }

private:
    boost::asio::steady_timer signal_;
    bool pending_ = false;
    unsigned waiting_ = 0;
};

// The wait after `failures` failed polls in a row: a value in [base / 2, base), base = 2.5 s * 2^n
// for n = min(failures, 20), at most 300 s.
retry::Duration host_wait_backoff_base(std::uint32_t failures);
retry::Duration host_wait_backoff(std::uint32_t failures);

// The poll for `seen` (-1 while no version is known): the server's origin, the Host id as one
// path segment, and the Host's headers. Fails on a server that is no HTTPS origin or a header
// value that would break the request.
Result<ApiRequest> host_wait_request(const HostConfig& config, std::int64_t seen);

// How the watcher sends a poll and sleeps; replaced by tests. `sleep` ends early when cancelled.
struct HostWaitClient {
    std::function<boost::asio::awaitable<Result<ApiReply>>(const ApiRequest&)> send;
    std::function<boost::asio::awaitable<void>(retry::Duration)> sleep;
};

// The watcher over HTTPS with a 40-second limit per poll. Ends when `cancel` is cancelled, or at
// once when its client cannot be made.
boost::asio::awaitable<void> watch_host_events(HostConfig config, async::CancellationToken cancel,
                                               std::shared_ptr<HostWake> wake);
boost::asio::awaitable<void> watch_host_events(HostConfig config, async::CancellationToken cancel,
                                               std::shared_ptr<HostWake> wake, HostWaitClient client);

}  // namespace velmora::desktop::runtime
