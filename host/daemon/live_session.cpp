#include "host/daemon/live_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::daemon {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// One prompt less; the hold falls when this was the last one (or none was counted).
void lower_hold(SessionControl& control, InputHold& hold) {
    if (lower_count(control.open_prompts) <= 1) hold.value = false;
}

asio::awaitable<Status> release_input(SessionControl& control, InputHold& hold, session::HostDesktop& desktop,
                                      HoldLimits limits, bool& raised) {
    {
        auto taken = co_await (hold.mutex.lock() || sleep_for(limits.take));
        if (taken.index() == 1) co_return fail(std::string(kHoldTimedOut));
        hold.value = true;
        ++control.open_prompts;
        raised = true;
    }
    auto released = co_await (desktop.release_input() || sleep_for(limits.release));
    if (released.index() == 1) co_return fail(std::string(kReleaseTimedOut));
    co_return std::move(std::get<0>(released));
}

}  // namespace

std::uint64_t lower_count(std::atomic<std::uint64_t>& count) {
    std::uint64_t before = count.load();
    while (before != 0 && !count.compare_exchange_weak(before, before - 1)) {
    }
    return before;
}

void end_session_locally(SessionControl& control, std::string reason) {
    *control.stop_reason.lock() = std::move(reason);
    control.stopped_by_host = true;
    control.cancel.cancel();
}

void end_session_target_lost(SessionControl& control, std::string reason) {
    *control.stop_reason.lock() = std::move(reason);
    control.cancel.cancel();
}

asio::awaitable<Status> release_worker_input(SessionControl& control, InputHold& hold, session::HostDesktop& desktop,
                                             HoldLimits limits) {
    bool raised = false;
    co_return co_await release_input(control, hold, desktop, limits, raised);
}

asio::awaitable<void> end_input_hold(SessionControl& control, InputHold& hold) {
    auto guard = co_await hold.mutex.lock();
    lower_hold(control, hold);
}

InputHoldScope::~InputHoldScope() {
    if (!raised_) return;
    // Nobody holds the lock between waits on this thread but a waiter that is about to give it
    // back: end the hold at once when it is free, else as a task of its own once it is.
    if (!hold_->mutex.locked()) {
        lower_hold(*control_, *hold_);
        return;
    }
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<SessionControl> control, std::shared_ptr<InputHold> hold) -> asio::awaitable<void> {
            co_await end_input_hold(*control, *hold);
        }(control_, hold_),
        asio::detached);
}

asio::awaitable<Status> InputHoldScope::release(session::HostDesktop& desktop, HoldLimits limits) {
    co_return co_await release_input(*control_, *hold_, desktop, limits, raised_);
}

asio::awaitable<void> InputHoldScope::end() {
    if (!std::exchange(raised_, false)) co_return;
    co_await end_input_hold(*control_, *hold_);
}

}  // namespace velmora::daemon
