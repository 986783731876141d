#pragma once
// The daemon record of the fuzz targets' fixed identity (host_policy.hpp's:
// tenant "t", client "c", Host "h", key text "k") trusting this run's issuer,
// on the target's clock; the run of one piece of its work on a runtime of its
// own, to the end of everything that work started; and the check of what the
// work left of the identity's consumed keys.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/clock.hpp"
#include "fuzz/support/run_issuer.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/dispatch.hpp"

namespace velmora::fuzzing {

inline void fixed_daemon(daemon::Daemon& d, const Clock& clock) {
    d.config.tenant_id = "t";
    d.config.client_id = "c";
    d.config.host_id = "h";
    d.config.public_key = "k";
    d.config.issuer = run_issuer().key_text;
    d.status = std::make_shared<Guarded<daemon::HostStatus>>();
    d.times.clock = &clock;
}

// Aborts when `work` itself did not finish once the runtime ran out of things to do.
inline void run_to_end(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> work) {
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await work();
            done = true;
        },
        boost::asio::detached);
    io.run();
    if (!done) std::abort();
}

// How many of the entries `config.consumed` starts with are those of `before` that the pruning rule
// keeps at `now`, in their order; aborts when it lost one the rule keeps. What follows them the
// work added.
inline std::size_t kept_consumed(const std::vector<identity::Consumed>& before, const identity::Config& config,
                                 std::uint64_t now) {
    std::size_t next = 0;
    for (const identity::Consumed& c : before) {
        if (next < config.consumed.size() && config.consumed[next] == c) {
            ++next;
        } else if (daemon::keep_consumed_entry(c.key, c.until, config.grant_watermark, now)) {
            std::abort();
        }
    }
    return next;
}

}  // namespace velmora::fuzzing
