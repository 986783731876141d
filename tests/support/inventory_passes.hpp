#pragma once
// Report-task parts for tests that drive the passes on a manual clock: each collection gives the
// test's record as it is then (with the update status put in), the update check finds nothing,
// the record always arrives within the collection's limit, and each pause moves the clock by
// `pause`; after `passes` passes the token is cancelled.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <vector>

#include "engine/core/cancel_token.hpp"
#include "engine/core/clock.hpp"
#include "host/inventory/report_task.hpp"

namespace velmora::testing {

struct ManualPasses {
    ManualClock& clock;
    const inventory::InventoryReport& record;
    std::vector<Status>& outcomes;
    std::size_t passes = 1;
    std::chrono::seconds pause = inventory::kPassPause;
    std::function<void(std::size_t pass)> after;
};

inline inventory::ReportParts manual_passes(ManualPasses m, async::CancellationToken stop) {
    namespace asio = boost::asio;
    inventory::ReportParts parts;
    parts.clock = &m.clock;
    parts.collect = [&record = m.record](const inventory::UpdateStatus& u) {
        inventory::InventoryReport r = record;
        r.updates = u;
        return r;
    };
    parts.check_updates = [] { return inventory::UpdateStatus{}; };
    parts.sleep = [&clock = m.clock, pause = m.pause](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        const bool collecting = d == inventory::kCollectionLimit;
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 collecting ? std::chrono::steady_clock::duration(std::chrono::hours(1))
                                            : std::chrono::steady_clock::duration::zero());
        if (!collecting) clock.advance(pause);
        co_await timer.async_wait(asio::use_awaitable);
    };
    parts.on_pass = [&outcomes = m.outcomes, passes = m.passes, after = m.after, stop](const Status& s) {
        outcomes.push_back(s);
        if (after) after(outcomes.size());
        if (outcomes.size() == passes) stop.cancel();
    };
    return parts;
}

}  // namespace velmora::testing
