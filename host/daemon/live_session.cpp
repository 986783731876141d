#include "host/daemon/live_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;

session::host::PromptHoldLimits hold_limits(const HoldLimits& limits) {
    return {limits.take, limits.release, kHoldTimedOut, kReleaseTimedOut};
}

}  // namespace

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
    co_return co_await session::host::raise_prompt_hold(hold, control.open_prompts, &desktop, hold_limits(limits),
                                                        raised);
}

asio::awaitable<void> end_input_hold(SessionControl& control, InputHold& hold) {
    co_await session::host::lower_prompt_hold(hold, control.open_prompts);
}

InputHoldScope::~InputHoldScope() {
    if (!raised_) return;
    // Nobody holds the lock between waits on this thread but a waiter that is about to give it
    // back: end the hold at once when it is free, else as a task of its own once it is.
    if (!hold_->mutex.locked()) {
        session::host::lower_prompt_hold_now(*hold_, control_->open_prompts);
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
    co_return co_await session::host::raise_prompt_hold(*hold_, control_->open_prompts, &desktop, hold_limits(limits),
                                                        raised_);
}

asio::awaitable<void> InputHoldScope::end() {
    if (!std::exchange(raised_, false)) co_return;
    co_await end_input_hold(*control_, *hold_);
}

}  // namespace velmora::daemon
