#pragma once
// The Host's long poll: one task that keeps a GET open at the server's wait
// resource with the last event version it has seen, and wakes the daemon's
// main loop when the version moves. It carries no events (the heartbeat's
// answer does): its outputs are the `events_changed` signal and the
// `server_online` flag. It paces itself to one poll a second after success,
// backs off after failures and honours Retry-After on 429 and 503.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/cancel_token.hpp"
#include "engine/core/secret.hpp"
#include "engine/core/watch.hpp"
#include "engine/json/value.hpp"
#include "engine/retry/retry.hpp"
#include "engine/transport/environment.hpp"
#include "host/daemon/api_client.hpp"
#include "host/identity/config.hpp"

namespace velmora::daemon {

inline constexpr std::chrono::seconds kLongPollLimit{40};
inline constexpr std::chrono::seconds kPollPace{1};
inline constexpr std::chrono::seconds kBadAnswerWait{30};
inline constexpr std::chrono::seconds kNotFoundWait{600};

// The four identity texts the long poll polls with, published by the daemon whenever the
// identity changes.
struct IdentitySnapshot {
    std::string server;
    std::string tenant_id;
    std::string host_id;
    SecretBytes credential;
    friend bool operator==(const IdentitySnapshot&, const IdentitySnapshot&) = default;
};
IdentitySnapshot identity_snapshot(const identity::Config& config);

// What the task waits with. The defaults are the real ones; tests shorten the waits and note
// what was asked.
struct LongPollTimes {
    std::chrono::steady_clock::duration request_limit = kLongPollLimit;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Given the wait the task means to make, the time it really waits.
    std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> wait =
        [](std::chrono::steady_clock::duration asked) { return asked; };
    transport::Environment env;
};

// A wait answer's "version": an integer that fits 64 signed bits (a fraction, a string, null or
// a missing member is none).
std::optional<std::int64_t> wait_version(const json::Value& answer);
// The back-off delay after `failures` counted failures: d = 2.5 s * 2^min(max(f, 1), 20), at most
// 300 s, and the delay is in [d/2, d).
retry::Duration long_poll_backoff(std::uint32_t failures);

// Runs until `cancel` fires (or the snapshot channel closes), or ends at once when its HTTP
// client cannot be built. No error leaves it.
boost::asio::awaitable<void> long_poll(async::WatchReceiver<IdentitySnapshot> snapshots,
                                       std::shared_ptr<async::Notify> events_changed,
                                       std::shared_ptr<std::atomic<bool>> server_online,
                                       async::CancellationToken cancel, LongPollTimes times = {});

}  // namespace velmora::daemon
